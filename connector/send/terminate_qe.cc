// Finishing a message for good: the parts merged into it on the way in end quietly with it, a
// message split into separate entries ends part by part (charged as one message), any other ends
// as one part (connector_terminateqepart).
//
// Runs on the thread that saw the outcome; no lock is held here. Every part is finished once: the
// part lists are detached from the message before their parts are ended.
#include <vector>

#include "base/log.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/msgbody.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

#define KIV_WEAK __attribute__((weak))

namespace {

constexpr const char *kFunc = "connector_terminateqe2";

int always(void *, const void *) { return 1; }

// The items of *list, which is freed without freeing them.
std::vector<QE *> detach(pbuf_t **list) {
  std::vector<QE *> items;
  for (int i = 0; i < pbuf_size(*list); i++) {
    QE *part = static_cast<QE *>(pbuf_getat(*list, i));
    if (part != nullptr) items.push_back(part);
  }
  pbuf_removebyfunc2(*list, always, nullptr, PBUF_NOFREE, 1);
  pbuf_free_ptr(list);
  return items;
}

// The PDU counts the parts of a split message are charged by.
void charge_counts(connectorchild_t *cc, QE *qe, int nparts, int errorcode, int *refused,
                   int *accepted) {
  const bool by_sent =
      (connector_getflags(cc != nullptr ? cc->connector : nullptr, CONNECTOR_FLAGS_WORD2) &
       CONNECTOR_FLAG3_CHARGE_SENT_PDUS) != 0;
  if (by_sent) {
    *refused = qe->npdusnaked;
    *accepted = qe->npdusacked;
  } else {
    *refused = errorcode != 0 ? nparts : 0;
    *accepted = errorcode != 0 ? 0 : nparts;
  }
  cc_log(cc, XLOG_DEBUG2,
         "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d nacked\n", kFunc,
         connector_ccname(cc), by_sent ? "yes" : "no", *refused + *accepted, *refused);
}

}  // namespace

KIV_WEAK void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                                     int event_flags, ozm_status_t status, int errorcode,
                                     const char *errbuf) {
  if (qe == nullptr) return;
  const qe_more_t *ro = qe_more_ro(qe);
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n", kFunc,
         connector_ccname(cc), static_cast<void *>(qe), qe_id_s(qe), pbuf_size(ro->merged_parts),
         pbuf_size(ro->parts));

  if (pbuf_size(ro->merged_parts) > 0) {
    for (QE *part : detach(&qe->more->merged_parts))
      connector_terminateqe2(cc, part, event, CONNECTOR_TERMINATE_QUIET, status, errorcode, errbuf);
  }

  if (pbuf_size(qe_more_ro(qe)->parts) == 0) {
    connector_terminateqepart(cc, qe, event, event_flags, status, errorcode, errbuf);
    return;
  }

  std::vector<QE *> parts = detach(&qe->more->parts);
  int refused = 0, accepted = 0;
  charge_counts(cc, qe, static_cast<int>(parts.size()), errorcode, &refused, &accepted);
  QE *first = parts.front();
  qe_option_replaceint(first, OZM_KEY_PDUSEQMAX, refused + accepted);
  first->npdusnaked = static_cast<uint8_t>(refused);
  first->npdusacked = static_cast<uint8_t>(accepted);
  for (QE *part : parts)
    connector_terminateqe2(cc, part, event, event_flags, status, errorcode, errbuf);
  // The split message itself has no stored copy of its own: its parts had theirs. Its PDUs were
  // its own, so are any of its operations still listed.
  cc_clear_qe_ops(cc, qe);
  connector_clearcurrent(cc, qe);
  qe_free0(qe);
}

KIV_WEAK void connector_terminateqe(connectorchild_t *cc, QE *qe, connector_event_t event,
                                    int event_flags, ozm_status_t status, int errorcode) {
  connector_terminateqe2(cc, qe, event, event_flags, status, errorcode, nullptr);
}
