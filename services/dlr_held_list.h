// The list of held receipts shared by the holding side (dlr_held.cc: hold, drop at disconnect)
// and the reporting side (dlr_held_report.cc: report once keyed, last try after kivDlrHoldSecs).
// Internal to the delivery-report store.
//
// `held_lock` guards the list, the set of receipts being reported and every receipt's
// `dropped`; the driver's answer is queued under it, so a disconnect (which drops the instance's
// receipts under it) is never followed by a stale answer. Matching and reports run without it.
#ifndef KIV_SERVICES_DLR_HELD_LIST_H
#define KIV_SERVICES_DLR_HELD_LIST_H

#include <stdlib.h>
#include <time.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "message/option/qeops.h"
#include "services/dlrtype.h"

namespace dlrheld {

constexpr time_t kHoldSecs = 5;  // a receipt waits at least this long for its message's SMSC id

// A held receipt: a heap copy that owns every text of the receipt, its attached message and the
// driver's answer data (the driver's buffers are gone once it returns).
struct Held {
  dlrinfo_t info;                    // owns keyword, sourceaddr, destaddr and its qe
  post_response_t answer = nullptr;  // the driver's answer, taken off info
  void *answer_data = nullptr;       // owned (plain free)
  bool dropped = false;              // its instance disconnected while it was being reported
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
  std::mutex held_lock;
  std::list<std::unique_ptr<Held>> unmatched_dlrs;  // arrival order
  std::vector<Held *> reporting;                    // taken off the list, not answered yet
};

// The one list (never destroyed, so receipts still held at exit stay reachable).
HeldList &held();
// The monotonic seconds that stamp and age held receipts.
time_t clock_now();
// Take h off the reporting set and queue the driver's answer, unless its instance went away.
void answer(Held *h, int status);

// The SMSC id past its leading '0's: the form under which the store indexes records.
inline std::string_view zeroless(const vbuf_t *keyword) {
  std::string_view kw(vbuf_notnull(keyword), vbuf_length(keyword));
  const size_t skip = kw.find_first_not_of('0');
  return skip == std::string_view::npos ? std::string_view() : kw.substr(skip);
}

}  // namespace dlrheld

#endif  // KIV_SERVICES_DLR_HELD_LIST_H
