// SCTS store: per destination address the last time stamp handed out, in an in-memory map and a
// trim list ordered by time stamp, then address.
//
// `lock` guards the map and the list together (the list also takes its own lock per operation).
// Entries are owned by the trim list; the map holds pointers to them.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <tcutil.h>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/mutex.h"
#include "message/store/scts.h"

namespace {

// One allocation: the time stamp, then the address and its terminator.
struct SctsEntry {
  int64_t scts;
  // Only a placeholder for the first byte: entry_create allocates room for the real length, so
  // sizeof must not be used to size or copy an entry.
  char address[1];
};

// Any entry may be null: the scts_db_ wrappers then do nothing, return 0 from init, or return now
// unchanged as the time stamp.
struct SctsBackend {
  int (*init)(void);
  void (*shutdown)(void);
  time_t (*for_address)(const char *address, time_t now);
  void (*trim)(void);
};

const SctsBackend memory_table = {scts_tc_init, scts_tc_shutdown, scts_tc_for, scts_tc_trim};
SctsBackend table = memory_table;

mutex_t *lock = nullptr;
TCMAP *map = nullptr;
list_t *trim_list = nullptr;

// Time stamp first puts the oldest entry at the front for trimming; the address keeps entries of
// the same second apart. Neither field may change while the entry is in the list.
int entry_compare(void *item, const void *arg) {
  const SctsEntry *a = static_cast<const SctsEntry *>(item);
  const SctsEntry *b = static_cast<const SctsEntry *>(arg);
  if (a->scts != b->scts) return a->scts < b->scts ? -1 : 1;
  return strcmp(a->address, b->address);
}

SctsEntry *entry_create(int64_t scts, const char *address, size_t len) {
  // With address at offset 8, "4912" takes 8 + 4 + 1 = 13 bytes.
  SctsEntry *e = static_cast<SctsEntry *>(malloc(offsetof(SctsEntry, address) + len + 1));
  e->scts = scts;
  memcpy(e->address, address, len);
  e->address[len] = 0;
  return e;
}

SctsEntry *map_get(const char *address, size_t len) {
  int vlen = 0;
  const void *v = tcmapget(map, address, (int)len, &vlen);
  if (!v || vlen != (int)sizeof(SctsEntry *)) return nullptr;
  SctsEntry *e;
  // The map value is the bytes of a pointer, copied out so that no alignment is assumed.
  memcpy(&e, v, sizeof e);
  return e;
}

}  // namespace

void scts_db_setbackend(int backend) {
  if (backend == BACKEND_TC || backend == BACKEND_LEVELDB) {
    table = memory_table;
    return;
  }
  xlog(XLOG_INFO, "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n",
       __func__);
}

int scts_db_init(void) { return table.init ? table.init() : 0; }

void scts_db_shutdown(void) {
  if (table.shutdown) table.shutdown();
}

time_t scts_db_for(const char *address, time_t now) {
  return table.for_address ? table.for_address(address, now) : now;
}

void scts_db_trim(void) {
  if (table.trim) table.trim();
}

int scts_tc_init(void) {
  // A non-null lock also marks the store as initialised, so a second call keeps the existing
  // entries.
  if (lock) return 0;
  lock = mutex_create();
  map = tcmapnew();
  trim_list = list_create(LISTTYPE_AVL_VELBRIN, entry_compare, free);
  return 0;
}

void scts_tc_shutdown(void) {
  xlog(XLOG_DEBUG2, "%s: enter scts_map at %p\n", __func__, (void *)map);
  if (!lock) return;
  mutex_lock(lock);
  mutex_unlock(lock);
  mutex_free(lock);
  lock = nullptr;
  // Frees the entries too, through the free passed to list_create. The map's pointers dangle from
  // here, but tcmapdel does not follow them.
  kivlist_free(trim_list);
  trim_list = nullptr;
  tcmapdel(map);
  map = nullptr;
}

time_t scts_tc_for(const char *address, time_t now) {
  if (!lock || !address) return now;
  size_t len = strlen(address);
  MutexGuard g(lock);
  int64_t candidate = now;
  if (SctsEntry *old = map_get(address, len)) {
    int64_t previous = old->scts;
    // The entry is replaced, not edited, because its time stamp is its sort key. It is freed here,
    // so previous was read beforehand.
    SctsEntry *taken = static_cast<SctsEntry *>(list_extract(trim_list, old));
    free(taken);
    // With 105 given last, a call at 103 or 105 gets 106, and a call at 106 gets 106 unchanged.
    if (previous >= now) {
      candidate = previous + 1;
      xlog(XLOG_DEBUG2, "%s: moving to scts %ld for %s\n", __func__, (long)candidate, address);
    }
  }
  xlog(XLOG_DEBUG, "%s: destaddr %s gets scts %ld\n", __func__, address, (long)candidate);
  SctsEntry *e = entry_create(candidate, address, len);
  // Overwrites the pointer to the entry freed above; the lock is held throughout, so no other call
  // sees the stale one.
  tcmapput(map, address, (int)len, &e, (int)sizeof e);
  list_insert(trim_list, e);
  return (time_t)candidate;
}

void scts_db_trim_at(time_t now) {
  if (!lock || list_size(trim_list) == 0) return;
  xlog(XLOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", "scts_tc_trim",
       list_size(trim_list), (long)now);
  MutexGuard g(lock);
  while (SctsEntry *e = static_cast<SctsEntry *>(list_extractfirst(trim_list))) {
    // At now = 100 an entry of 98 is dropped, while one of 99 goes back and ends the loop, as all
    // later ones are at least as new. Stamps ahead of the clock stay as well.
    if (e->scts > now - 2) {
      list_insert(trim_list, e);
      break;
    }
    // Must come before the free, since the key is read from the entry itself.
    tcmapout(map, e->address, (int)strlen(e->address));
    free(e);
  }
}

void scts_tc_trim(void) { scts_db_trim_at(xgetsecs2("scts_tc_trim")); }

int scts_db_size(void) {
  if (!lock) return 0;
  MutexGuard g(lock);
  return (int)tcmaprnum(map);
}
