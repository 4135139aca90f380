// Held receipts: a receipt from an SMSC that finds no record yet (its message's SMSC id is not
// known, or the record is in use) waits here with its driver's answer delayed. It is reported as
// soon as a record gets its SMSC id (dlr_post_delayed_reponse, from re-keying), tried once more
// after kHoldSecs (dlr_trim_unmatched, from the expiry pass) and dropped when its instance
// disconnects (dlr_clear_unmatched).
//
// A held receipt is a heap copy that owns every text of the receipt, its attached message and the
// driver's answer data; the driver's buffers are gone once it returns. `held_lock` guards the list
// and the set of receipts being reported; the driver's answer is queued under it, so a disconnect
// (which drops the instance's receipts under it) is never followed by a stale answer. Matching and
// reports run with it released. Ages are on the monotonic seconds clock.
#include "services/dlr_held.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "message/qeops.h"
#include "services/dlr.h"
#include "services/dlr_match.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

namespace {

constexpr time_t kHoldSecs = 5;  // a receipt waits at least this long for its message's SMSC id

using held_clock_t = time_t (*)(struct timespec *ts);
std::atomic<held_clock_t> clock_fn{get_timing_secs};

time_t clock_now() { return clock_fn.load()(nullptr); }

struct Held {
  dlrinfo_t info;                  // owns keyword, sourceaddr, destaddr and its qe
  post_response_t answer = nullptr;  // the driver's answer, taken off info
  void *answer_data = nullptr;     // owned (plain free)
  bool dropped = false;            // its instance disconnected while it was being reported
  // The receipt's texts; info's slices point into them.
  std::string mess, err, infotext, mcc, mnc, msc, imsi, statustext, service_type, part_id;

  Held() { dlrinfo_init(&info); }
  ~Held() {
    qe_free(info.qe);
    info.qe = nullptr;
    dlrinfo_destroy(&info);
    free(answer_data);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
};

struct HeldList {
  std::mutex held_lock;  // guards both containers and every receipt's `dropped`
  std::list<std::unique_ptr<Held>> unmatched_dlrs;  // arrival order
  std::vector<Held *> reporting;  // taken off the list, not answered yet
};

// Never destroyed, so receipts still held at exit stay reachable.
HeldList &held() {
  static HeldList *h = new HeldList;
  return *h;
}

slice_t keep(std::string &to, slice_t from) {
  to.assign(from.ptr != nullptr ? from.ptr : "", from.len);
  return slice_t{static_cast<uint32_t>(to.size()), to.data()};
}

// The SMSC id past its leading '0's: the form under which the store indexes records.
std::string_view zeroless(const vbuf_t *keyword) {
  std::string_view kw(vbuf_notnull(keyword), vbuf_length(keyword));
  const size_t skip = kw.find_first_not_of('0');
  return skip == std::string_view::npos ? std::string_view() : kw.substr(skip);
}

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

// Take h off the reporting set and queue the driver's answer, unless its instance went away.
void answer(Held *h, int status) {
  HeldList &l = held();
  std::lock_guard<std::mutex> lk(l.held_lock);
  l.reporting.erase(std::remove(l.reporting.begin(), l.reporting.end(), h), l.reporting.end());
  if (h->dropped || h->answer == nullptr) return;
  h->answer(h->info.cc, h->answer_data, status);
}

// The receipt's dates on the record it reports on (the caller holds the record).
void set_dates(dlr_t *dlr, const dlrinfo_t *info) {
  if (info->sdate > 0) dlr_setsubmitted2(dlr, info->sdate);
  if (info->ddate > 0) dlr_setdone2(dlr, info->ddate);
}

// The status the driver answers with after a report on a record: never "unknown".
int answered_status(const dlrinfo_t *info) {
  return info->status == OZM_STATUS_UNKNOWN ? 0 : static_cast<int>(info->status);
}

}  // namespace

int dlr_hold(connectorchild_t *cc, dlrinfo_t *info) {
  if (info == nullptr || vbuf_length(&info->keyword) == 0 || info->post_response == nullptr)
    return 0;
  auto h = std::make_unique<Held>();
  dlrinfo_t &c = h->info;
  c.status = info->status;
  c.bufferedstatus = info->bufferedstatus;
  c.message_error = info->message_error;
  c.network_error = info->network_error;
  c.npdus = info->npdus;
  c.sdate = info->sdate;
  c.ddate = info->ddate;
  c.received_at = clock_now();
  c.mess = keep(h->mess, info->mess);
  c.err = keep(h->err, info->err);
  c.infotext = keep(h->infotext, info->infotext);
  c.mcc = keep(h->mcc, info->mcc);
  c.mnc = keep(h->mnc, info->mnc);
  c.msc = keep(h->msc, info->msc);
  c.imsi = keep(h->imsi, info->imsi);
  c.statustext = keep(h->statustext, info->statustext);
  c.service_type = keep(h->service_type, info->service_type);
  c.part_id = keep(h->part_id, info->part_id);
  c.cc = info->cc != nullptr ? info->cc : cc;
  vbuf_set_slice(&c.keyword, slice_from_vbuf(&info->keyword));
  vbuf_set_slice(&c.sourceaddr, slice_from_vbuf(&info->sourceaddr));
  vbuf_set_slice(&c.destaddr, slice_from_vbuf(&info->destaddr));
  // Taken over: the attached message and the answer data. The driver's option set and delayed
  // flag live only as long as its call.
  c.qe = info->qe;
  info->qe = nullptr;
  h->answer = info->post_response;
  h->answer_data = info->proxydata;
  info->proxydata = nullptr;
  if (info->delayed != nullptr) *info->delayed = 1;
  cc_log(c.cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s receipt `%s' status %d held for its message\n",
         "dlr_hold", name_of(c.cc), vbuf_notnull(&c.keyword), static_cast<int>(c.status));
  HeldList &l = held();
  std::lock_guard<std::mutex> lk(l.held_lock);
  l.unmatched_dlrs.push_back(std::move(h));
  return 1;
}

void dlr_post_delayed_reponse(connectorchild_t *cc, dlr_t *dlr) {
  if (dlr == nullptr) return;
  const std::string_view key = zeroless(&dlr->keyword);
  if (key.empty()) return;
  HeldList &l = held();
  std::unique_ptr<Held> h;
  {
    std::lock_guard<std::mutex> lk(l.held_lock);
    auto it = std::find_if(l.unmatched_dlrs.begin(), l.unmatched_dlrs.end(),
                           [&](const std::unique_ptr<Held> &r) {
                             return zeroless(&r->info.keyword) == key;
                           });
    if (it == l.unmatched_dlrs.end()) return;
    h = std::move(*it);
    l.unmatched_dlrs.erase(it);
    l.reporting.push_back(h.get());
  }
  dlrinfo_t *info = &h->info;
  connectorchild_t *from = info->cc != nullptr ? info->cc : cc;
  cc_log(from, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s held receipt `%s' reported on %s\n",
         "dlr_post_delayed_reponse", name_of(from), vbuf_notnull(&info->keyword),
         vbuf_notnull(&dlr->id));
  dlr_retain(dlr);  // the report ends this use; the caller's stays
  set_dates(dlr, info);
  qe_free(info->qe);  // a matched receipt's own message goes nowhere
  info->qe = nullptr;
  dlr_send2(from, dlr, slice_from_vbuf(&info->sourceaddr), slice_from_vbuf(&info->destaddr), info,
            nullptr);
  answer(h.get(), answered_status(info));
}

void dlr_trim_unmatched(void) {
  HeldList &l = held();
  const time_t now = clock_now();
  std::vector<std::unique_ptr<Held>> aged;
  {
    std::lock_guard<std::mutex> lk(l.held_lock);
    while (!l.unmatched_dlrs.empty() &&
           now - l.unmatched_dlrs.front()->info.received_at >= kHoldSecs) {
      aged.push_back(std::move(l.unmatched_dlrs.front()));
      l.unmatched_dlrs.pop_front();
      l.reporting.push_back(aged.back().get());
    }
  }
  for (std::unique_ptr<Held> &h : aged) {
    dlrinfo_t *info = &h->info;
    connectorchild_t *cc = info->cc;
    const slice_t source = slice_from_vbuf(&info->sourceaddr);
    const slice_t dest = slice_from_vbuf(&info->destaddr);
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s receipt `%s' held %lld s, matched once more\n",
           "dlr_trim_unmatched", name_of(cc), vbuf_notnull(&info->keyword),
           static_cast<long long>(now - info->received_at));
    // Tried with the SMSC's own status: a record keyed meanwhile reports what the SMSC said.
    dlr_t *dlr = dlr_extract(cc, vbuf_notnull(&info->keyword),
                             static_cast<int>(vbuf_length(&info->keyword)), info);
    int status = answered_status(info);
    if (dlr != nullptr) {
      set_dates(dlr, info);
      qe_free(info->qe);
      info->qe = nullptr;
      dlr_send2(cc, dlr, source, dest, info, nullptr);
    } else if (dlr_receipt_unmatched(cc, source, dest, info, nullptr) == 0) {
      cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s receipt `%s' matches no message\n",
             "dlr_trim_unmatched", name_of(cc), vbuf_notnull(&info->keyword));
      status = OZM_STATUS_UNKNOWN;
    }
    info->qe = nullptr;  // consumed on the unmatched road
    answer(h.get(), status);
  }
}

void dlr_clear_unmatched(connectorchild_t *cc) {
  if (cc == nullptr) return;
  HeldList &l = held();
  std::vector<std::unique_ptr<Held>> gone;
  {
    std::lock_guard<std::mutex> lk(l.held_lock);
    for (auto it = l.unmatched_dlrs.begin(); it != l.unmatched_dlrs.end();) {
      if (dlrinfo_match_cc(&(*it)->info, cc)) {
        gone.push_back(std::move(*it));
        it = l.unmatched_dlrs.erase(it);
      } else {
        ++it;
      }
    }
    for (Held *h : l.reporting)
      if (dlrinfo_match_cc(&h->info, cc)) h->dropped = true;
  }
  for (const std::unique_ptr<Held> &h : gone)
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s held receipt `%s' ignored (disconnected)\n",
           "dlr_clear_unmatched", name_of(cc), vbuf_notnull(&h->info.keyword));
}

int dlr_held_count(void) {
  HeldList &l = held();
  std::lock_guard<std::mutex> lk(l.held_lock);
  return static_cast<int>(l.unmatched_dlrs.size());
}

void dlr_held_set_clock(time_t (*clock)(struct timespec *ts)) {
  clock_fn.store(clock != nullptr ? clock : get_timing_secs);
}
