// The keyword batches: messages of connectors that send several per request, collected by their
// KEYWORD until a batch is full or old enough to go out.
//
// Owns the process-wide list of pending batches and its lock. Invariants, all under the lock:
//   - each keyword has at most one pending batch; batches stay in the order they were created;
//   - a batch is taken (KQ_FLAG_TAKEN) by at most one sending thread, from the kq_add or
//     kq_extractold that handed it out until its kq_release; others may add to it meanwhile;
//   - a batch's message list never frees its messages: the sender frees what it took, and
//     kq_cleanup frees what nobody will send any more.
// The lock is a static mutex, usable before kq_setup and after kq_cleanup; the pending list is
// made by kq_setup or on first use.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/text/slice.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "message/record/messagetype.h"
#include "web/httpclient.h"

namespace {

constexpr time_t kMaxAgeSecs = 3;  // a batch older than this goes out unfilled

std::mutex batch_lock;
std::vector<keywordqueue_t *> *pending = nullptr;  // under batch_lock

std::vector<keywordqueue_t *> &pending_list() {
  if (pending == nullptr) pending = new std::vector<keywordqueue_t *>();
  return *pending;
}

// The KEYWORD option the message came with; the empty text when it has none.
slice_t keyword_of(const message_t *message) {
  if (message->qe != nullptr) {
    slice_t kw = qe_option_get_slice(message->qe, OZM_KEY_KEYWORD);
    return kw.ptr != nullptr ? kw : slice_t{0, ""};
  }
  return slice_from_vbuf(&message->keyword);
}

keywordqueue_t *kq_create(slice_t keyword, time_t now) {
  auto *kq = new keywordqueue_t{};
  kq->first = now;
  kq->keyword = new char[keyword.len + 1];
  if (keyword.len > 0) memcpy(kq->keyword, keyword.ptr, keyword.len);
  kq->keyword[keyword.len] = 0;
  kq->messages = pbuf_create(0, 0, PBUF_NOFREE);
  return kq;
}

void kq_free(keywordqueue_t *kq, bool with_messages) {
  if (kq == nullptr) return;
  if (with_messages) {
    for (int i = 0; i < pbuf_size(kq->messages); ++i)
      message_free(static_cast<message_t *>(pbuf_getat(kq->messages, i)));
  }
  pbuf_free(kq->messages);
  delete[] kq->keyword;
  delete kq;
}

bool kq_cmpname(const keywordqueue_t *kq, slice_t keyword) {
  return strlen(kq->keyword) == keyword.len && memcmp(kq->keyword, keyword.ptr, keyword.len) == 0;
}

keywordqueue_t *kq_findorcreate(slice_t keyword, time_t now) {
  std::vector<keywordqueue_t *> &list = pending_list();
  for (keywordqueue_t *kq : list) {
    if (!kq_cmpname(kq, keyword)) continue;
    xlog(XLOG_DEBUG, "%s: found batch for keyword '%s' with %d messages\n", "kq_add", kq->keyword,
         pbuf_size(kq->messages));
    return kq;
  }
  keywordqueue_t *kq = kq_create(keyword, now);
  list.push_back(kq);
  xlog(XLOG_DEBUG, "%s: new batch for keyword '%s', %d pending\n", "kq_add", kq->keyword,
       static_cast<int>(list.size()));
  return kq;
}

}  // namespace

void kq_setup(void) {
  std::lock_guard<std::mutex> guard(batch_lock);
  pending_list();
}

void kq_cleanup(void) {
  std::lock_guard<std::mutex> guard(batch_lock);
  if (pending == nullptr) return;
  for (keywordqueue_t *kq : *pending) kq_free(kq, true);
  delete pending;
  pending = nullptr;
}

keywordqueue_t *kq_add(message_t *message, int maxcount, time_t now) {
  if (message == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(batch_lock);
  keywordqueue_t *kq = kq_findorcreate(keyword_of(message), now);
  if (pbuf_size(kq->messages) == 0) kq->first = now;
  pbuf_append(kq->messages, message);
  if (pbuf_size(kq->messages) < maxcount || (kq->flags & KQ_FLAG_TAKEN) != 0) return nullptr;
  kq->flags |= KQ_FLAG_TAKEN;
  return kq;
}

keywordqueue_t *kq_extractold(time_t now) {
  std::lock_guard<std::mutex> guard(batch_lock);
  if (pending == nullptr || pending->empty()) return nullptr;
  keywordqueue_t *kq = pending->front();
  xlog(XLOG_DEBUG, "%s: first batch '%s' is %ld seconds old\n", "kq_extractold", kq->keyword,
       static_cast<long>(now - kq->first));
  if (kq->first == 0 || kq->first + kMaxAgeSecs >= now || (kq->flags & KQ_FLAG_TAKEN) != 0)
    return nullptr;
  kq->flags |= KQ_FLAG_TAKEN;
  return kq;
}

int kq_extractfirst(keywordqueue_t *kq, pbuf_t *list, int count) {
  if (kq == nullptr || list == nullptr) return 0;
  std::lock_guard<std::mutex> guard(batch_lock);
  int moved = 0;
  while (moved < count && pbuf_size(kq->messages) > 0) {
    void *message = pbuf_extractfirst(kq->messages);
    if (message == nullptr) break;
    pbuf_append(list, message);
    ++moved;
  }
  return moved;
}

void kq_release(keywordqueue_t *kq) {
  if (kq == nullptr) return;
  std::lock_guard<std::mutex> guard(batch_lock);
  if (pbuf_size(kq->messages) > 0) {
    kq->flags &= ~KQ_FLAG_TAKEN;
    return;
  }
  if (pending != nullptr) pending->erase(std::remove(pending->begin(), pending->end(), kq),
                                         pending->end());
  kq_free(kq, false);
}
