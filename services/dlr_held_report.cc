// Held receipts, the reporting side: a held receipt is reported as soon as a record gets its SMSC
// id (dlr_post_delayed_reponse, from re-keying) and passes the destination test a search applies
// (DLRMINMATCHLENGTH of the receipt's connector), and tried once more after kHoldSecs
// (dlr_trim_unmatched, from the expiry pass), with the SMSC's own status; one that still matches
// nothing takes the unmatched road and is answered as unknown. Matching and reports run with the
// held list's lock released; the answer follows the report.
#include <utility>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlr_held.h"
#include "services/dlr_held_list.h"
#include "services/dlr_match.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

using dlrheld::Held;
using dlrheld::HeldList;
using dlrheld::answer;
using dlrheld::held;
using dlrheld::kHoldSecs;
using dlrheld::zeroless;

namespace {

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

// The receipt's dates on the record it reports on (the caller holds the record).
void set_dates(dlr_t *dlr, const dlrinfo_t *info) {
  if (info->sdate > 0) dlr_setsubmitted2(dlr, info->sdate);
  if (info->ddate > 0) dlr_setdone2(dlr, info->ddate);
}

// DLRMINMATCHLENGTH of the connector a receipt came in on.
int minmatchlength(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr ? cc->connector->dlrminmatchlength : 0;
}

// The status the driver answers with after a report on a record: never "unknown".
int answered_status(const dlrinfo_t *info) {
  return info->status == OZM_STATUS_UNKNOWN ? 0 : static_cast<int>(info->status);
}

}  // namespace

void dlr_post_delayed_reponse(connectorchild_t *cc, dlr_t *dlr) {
  if (dlr == nullptr) return;
  const std::string_view key = zeroless(&dlr->keyword);
  if (key.empty()) return;
  const slice_t dest = slice_from_vbuf(&dlr->destaddr);
  HeldList &l = held();
  std::unique_ptr<Held> h;
  {
    std::lock_guard<std::mutex> lk(l.held_lock);
    // As a search would pick among records: an equal destination first, else the longest tail
    // DLRMINMATCHLENGTH allows, the earlier receipt among equal ones.
    auto it = l.unmatched_dlrs.end();
    int best = -1;
    for (auto r = l.unmatched_dlrs.begin(); r != l.unmatched_dlrs.end() && best != DLR_DEST_EXACT;
         ++r) {
      if (zeroless(&(*r)->info.keyword) != key) continue;
      const int d = dlr_destmatch(dest, slice_from_vbuf(&(*r)->info.destaddr),
                                  minmatchlength((*r)->info.cc != nullptr ? (*r)->info.cc : cc));
      if (d > best) {
        best = d;
        it = r;
      }
    }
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
  const time_t now = dlrheld::clock_now();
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
    answer(h.get(), status);  // a message the unmatched road left on the receipt goes with it
  }
}
