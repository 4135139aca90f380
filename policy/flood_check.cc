// Flood control: the check of one received message against its connector's filter.
//
// Every message to a destination is written into that destination's ring, a refused one too, so a
// client that keeps sending stays refused until it pauses for the interval. A slot still empty
// allows: on a host up for less than the interval the first messages pass. The check also trims,
// at most once per second: entries whose newest message lies more than interval + 1 seconds back
// are freed, walking from the least recent one and stopping at the first still in use, so a pass
// costs what it removes.
//
// A refusal fires the connector's FLOOD notifiers, ends the client's session and, for users kept
// in SQL, locks the user for 30 seconds; all of that after the filter's lock is released.
#include <string>

#include "base/log.h"
#include "base/log/profiling.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/notifiertype.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/access.h"
#include "policy/flood_int.h"

namespace {

constexpr char kFn[] = "flood_isok";
constexpr int kRefused = 8;
constexpr int kUserLockSeconds = 30;

void unlink_entry(flood_entry_t *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}

// To the most recent end of the list.
void append_entry(flood_entry_t *head, flood_entry_t *e) {
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}

// The slot exists, grown toward count as the destination's messages come (new slots empty).
void reach_slot(flood_entry_t *e, int ix, int count) {
  if (ix < e->slots) return;
  int slots = e->slots > 0 ? e->slots : 2;
  while (slots <= ix) slots *= 2;
  if (slots > count) slots = count;
  auto *times = new time_t[slots]();
  for (int i = 0; i < e->slots; i++) times[i] = e->times[i];
  delete[] e->times;
  e->times = times;
  e->slots = slots;
}

// Writes now into the ring; true when the message is allowed.
bool record(flood_entry_t *e, int count, int interval, time_t now) {
  reach_slot(e, e->next_ix, count);
  e->times[e->next_ix] = now;
  e->next_ix = (e->next_ix + 1) % count;
  if (e->next_ix >= e->slots || e->times[e->next_ix] == 0) return true;  // an empty slot
  return now - e->times[e->next_ix] >= interval;
}

time_t newest(const flood_entry_t *e, int count) {
  return e->times != nullptr ? e->times[(e->next_ix + count - 1) % count] : 0;
}

struct TrimPass {
  long before = -1;  // -1: no pass ran
  long removed = 0;
};

// REQUIRES: flood->lock held.
TrimPass trim(flood_t *flood, time_t now) {
  TrimPass pass;
  if (now == flood->last_trim) return pass;
  flood->last_trim = now;
  pass.before = static_cast<long>(flood->map->entries.size());
  flood_entry_t *head = flood->list;
  for (flood_entry_t *e = head->next; e != head;) {
    const time_t last = newest(e, flood->count);
    if (last == 0 || now - last <= static_cast<time_t>(flood->interval) + 1) break;
    flood_entry_t *next = e->next;
    unlink_entry(e);
    flood->map->entries.erase(std::string_view(vbuf_notnull(&e->key), vbuf_length(&e->key)));
    flood_entry_free(e);
    pass.removed++;
    e = next;
  }
  return pass;
}

void report(const TrimPass &pass, profiling_t *probe) {
  xlog(XLOG_DEBUG, "%s: examing flood filter with %ld entries\n", kFn, pass.before);
  if (!profiling_enabled) return;
  std::string what = "trimming flood filter, removed " + std::to_string(pass.removed) + " of " +
                     std::to_string(pass.before) + " entries";
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append2(&text, what.data(), static_cast<int>(what.size()));
  profiling_complete(probe, &text);
  vbuf_freeptr(&text);
}

// The framework's unbind flag: the session ends once the current exchange is answered.
void end_session(connectorchild_t *cc) {
  MutexGuard guard(&cc->threadlock);
  if (cc->unbindreceived == 0) cc->unbindreceived = -1;
}

}  // namespace

int flood_isok(connectorchild_t *cc, QE *qe, time_t now) {
  if (cc == nullptr || cc->connector == nullptr) return 0;
  flood_t *flood = static_cast<flood_t *>(cc->connector->flood_filter);
  if (flood == nullptr) return 0;
  const slice_t dest = qe != nullptr ? qe_option_get_slice(qe, OZM_KEY_DESTADDR) : slice_t{};
  if (dest.len == 0) return kRefused;
  cc_log(cc, XLOG_DEBUG2, "%s: %s ok to send qe `%s' to `%.*s'?\n", kFn, cc->nameno, qe_id_s(qe),
         static_cast<int>(dest.len), dest.ptr);

  profiling_t probe = {};
  profiling_init(&probe);
  if (profiling_enabled) profiling_start(&probe);
  bool allowed;
  TrimPass pass;
  {
    MutexGuard guard(&flood->lock);
    auto &entries = flood->map->entries;
    auto it = entries.find(std::string_view(dest.ptr, dest.len));
    flood_entry_t *e;
    if (it != entries.end()) {
      e = it->second;
      unlink_entry(e);
    } else {
      e = flood_entry_create(dest);
      entries.emplace(std::string_view(vbuf_notnull(&e->key), vbuf_length(&e->key)), e);
    }
    allowed = record(e, flood->count, flood->interval, now);
    append_entry(flood->list, e);
    pass = trim(flood, now);
  }
  if (pass.before >= 0) report(pass, &probe);
  profiling_release(&probe);
  if (allowed) return 0;

  cc_log(cc, XLOG_INFO, "%s: %s message %s to `%.*s' refused: over %d per %d seconds\n", kFn,
         cc->nameno, qe_id_s(qe), static_cast<int>(dest.len), dest.ptr, flood->count - 1,
         flood->interval);
  notify_flood(cc, static_cast<int>(dest.len), dest.ptr);
  end_session(cc);
  access_lock_user(cc, kUserLockSeconds);
  return kRefused;
}
