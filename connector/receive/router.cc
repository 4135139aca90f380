// The loop of a ROUTE connector instance: every message queued for the connector goes back into
// routing as if it had been received on the instance.
//
// A message taken from the queue is re-injected as a duplicate, so that the original (and its
// stored copy) ends only once the outcome is known: accepted, the original is released with its
// stored copy; refused, the original ends REJECTED with the refusal's code, which gives its sender
// a final status and the report it asked for. A message is never dropped without one of the two.
//
// Runs on the instance thread alone; the instance's state changes under its threadlock.
#include <stdio.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

constexpr const char *kFunc = "router_serve";
constexpr int kTakeOne = 1;

// Hand one message back to routing; the QE is consumed.
void reinject(connectorchild_t *cc, QE *qe) {
  qeid_t original;
  snprintf(original.s, sizeof original.s, "%s", qe_id_s(qe));
  QE *dup = qe_duplicate(qe);
  if (dup == nullptr) {
    retryornotbusy(qe, cc);
    return;
  }
  qeid_t routed;
  int rc = connector_handle_received(cc, dup, &routed, nullptr);
  if (rc == 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s %s routed again as %s\n", kFunc, cc->nameno, original.s,
           routed.s);
    qe_free(qe);
    return;
  }
  cc_log(cc, XLOG_INFO, "%s: %s %s refused by routing with %d\n", kFunc, cc->nameno, original.s,
         rc);
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_REJECT, 0, OZM_STATUS_REJECTED, rc, nullptr);
}

}  // namespace

void router_serve(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter\n", kFunc, cc->nameno);
  connector_wait_startlock();
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_WRITER);
  bool in_use = false;
  for (;;) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(&ct, &dobreak, &docontinue);
    if (dobreak) break;
    if (docontinue) continue;
    QE *qe = ct_getqeorwait(&ct, kTakeOne, nullptr);
    if (qe == nullptr) {
      if (in_use) {
        cc_setstate(cc, ZRTTHREADSTATE_IDLE);
        cc_unregister_instance(cc);
        in_use = false;
      }
      continue;
    }
    if (!in_use) {
      cc_setstate(cc, ZRTTHREADSTATE_BOUND);
      cc_register_instance(cc);
      in_use = true;
    }
    qe_option_delete(qe, OZM_KEY_ROUTE);
    if (connector_plugin_before_send2(cc, qe) != 0) continue;  // already failed
    connector_queue_delete(cc, qe);
    reinject(cc, qe);
    if (cc->connector->msgdelay > 0) xpause((unsigned)cc->connector->msgdelay);
  }
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  cc_unregister_instance(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s exit\n", kFunc, cc->nameno);
  ct_destroy(&ct);
}
