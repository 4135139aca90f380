// The three flag words of a connector. Every change takes the connector's flaglock, so a reader
// that takes it too never sees half of a change made by a configuration run or an operator
// command; the changes are also atomic stores, so that connector_peekflags may read one word
// without the lock.
#include "connector/connector.h"
#include "connector/core/options.h"

namespace {

// The word of that index, or null for an index outside 0..2.
int *flag_word(connector_t *connector, int index) {
  switch (index) {
    case CONNECTOR_FLAGS_WORD0: return &connector->flags;
    case CONNECTOR_FLAGS_WORD1: return &connector->flags2;
    case CONNECTOR_FLAGS_WORD2: return &connector->flags3;
    default: return nullptr;
  }
}

}  // namespace

int connector_getflags(const connector_t *connector, int index) {
  if (connector == nullptr) return 0;
  connector_t *c = const_cast<connector_t *>(connector);  // the lock, not the words, changes
  const int *word = flag_word(c, index);
  if (word == nullptr) return 0;
  mutex_lock(c->flaglock);
  int value = *word;
  mutex_unlock(c->flaglock);
  return value;
}

int connector_peekflags(const connector_t *connector, int index) {
  if (connector == nullptr) return 0;
  const int *word = flag_word(const_cast<connector_t *>(connector), index);
  return word != nullptr ? __atomic_load_n(word, __ATOMIC_RELAXED) : 0;
}

void connector_get_all_flags(const connector_t *connector, int out[CONNECTOR_FLAGS_NWORDS]) {
  if (out == nullptr) return;
  if (connector == nullptr) {
    for (int i = 0; i < CONNECTOR_FLAGS_NWORDS; i++) out[i] = 0;
    return;
  }
  connector_t *c = const_cast<connector_t *>(connector);
  mutex_lock(c->flaglock);
  out[0] = c->flags;
  out[1] = c->flags2;
  out[2] = c->flags3;
  mutex_unlock(c->flaglock);
}

void connector_setflags(connector_t *connector, int index, int bits) {
  if (connector == nullptr) return;
  int *word = flag_word(connector, index);
  if (word == nullptr) return;
  mutex_lock(connector->flaglock);
  __atomic_fetch_or(word, bits, __ATOMIC_RELAXED);
  mutex_unlock(connector->flaglock);
}

void connector_clearflags(connector_t *connector, int index, int bits) {
  if (connector == nullptr) return;
  int *word = flag_word(connector, index);
  if (word == nullptr) return;
  mutex_lock(connector->flaglock);
  __atomic_fetch_and(word, ~bits, __ATOMIC_RELAXED);
  mutex_unlock(connector->flaglock);
}
