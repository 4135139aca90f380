// Held receipts, the holding side: a receipt from an SMSC that finds no record yet (its message's
// SMSC id is not known, or the record is in use) is copied here with its driver's answer delayed,
// and dropped, unanswered, when its instance disconnects. The reporting side is
// dlr_held_report.cc; the list and its lock are described in dlr_held_list.h. Ages are on the
// monotonic seconds clock.
#include <algorithm>
#include <atomic>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlr.h"
#include "services/dlr_held.h"
#include "services/dlr_held_list.h"

using dlrheld::Held;

namespace {

using held_clock_t = time_t (*)(struct timespec *ts);
std::atomic<held_clock_t> clock_fn{get_timing_secs};

slice_t keep(std::string &to, slice_t from) {
  to.assign(from.ptr != nullptr ? from.ptr : "", from.len);
  return slice_t{static_cast<uint32_t>(to.size()), to.data()};
}

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

}  // namespace

namespace dlrheld {

HeldList &held() {
  static HeldList *h = new HeldList;
  return *h;
}

time_t clock_now() { return clock_fn.load()(nullptr); }

void answer(Held *h, int status) {
  HeldList &l = held();
  std::lock_guard<std::mutex> lk(l.held_lock);
  l.reporting.erase(std::remove(l.reporting.begin(), l.reporting.end(), h), l.reporting.end());
  if (h->dropped || h->answer == nullptr) return;
  h->answer(h->info.cc, h->answer_data, status);
}

}  // namespace dlrheld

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
  c.received_at = dlrheld::clock_now();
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
  dlrheld::HeldList &l = dlrheld::held();
  std::lock_guard<std::mutex> lk(l.held_lock);
  l.unmatched_dlrs.push_back(std::move(h));
  return 1;
}

void dlr_clear_unmatched(connectorchild_t *cc) {
  if (cc == nullptr) return;
  dlrheld::HeldList &l = dlrheld::held();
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
  dlrheld::HeldList &l = dlrheld::held();
  std::lock_guard<std::mutex> lk(l.held_lock);
  return static_cast<int>(l.unmatched_dlrs.size());
}

void dlr_held_set_clock(time_t (*clock)(struct timespec *ts)) {
  clock_fn.store(clock != nullptr ? clock : get_timing_secs);
}
