// The route workers: one thread per instance of a connector whose plug-ins route before routing
// (flags2 ROUTE_WORKERS). The receiving threads put received messages on the connector's
// `unrouted` list; a worker takes them one at a time, runs the before-route plug-ins and routes
// them, off the receiving thread.
//
// The unrouted list is a locked list shared by the receivers and every worker of the connector;
// each message is taken out under the list's lock, so exactly one worker routes it. A worker
// looks at its instance's terminate flag and the connector's removed bit at least every 100 ms.
#include <stdio.h>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/queuetype.h"

namespace {

constexpr const char *kFunc = "connector_routeworker";
constexpr int kWaitMsecs = 100;

// Event-log modes of the hand-off: a delivery report, any other message.
constexpr int kModeDlr = 5;
constexpr int kModeMessage = 1;

bool must_end(connectorchild_t *cc) {
  if (cc_getflags(cc) & CC_FLAG_TERMINATE) return true;
  return (connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

void route_one(connectorchild_t *cc, QE *qe) {
  qeid_t id;
  snprintf(id.s, sizeof id.s, "%s", qe_id_s(qe));
  cc_log(cc, XLOG_DEBUG2, "%s: %s Routing %s\n", kFunc, cc->nameno, id.s);
  connector_plugin(cc, CONNECTOR_PLUGIN_BEFORE_ROUTE, qe, nullptr);
  const int mode =
      qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_DLR ? kModeDlr
                                                                                 : kModeMessage;
  const int result = connector_doroute2(cc, qe, mode, nullptr);  // consumes the message
  if (result != 0)
    cc_log(cc, XLOG_DEBUG, "%s: %s Routing %s gave %d\n", kFunc, cc->nameno, id.s, result);
}

}  // namespace

int connector_routeworker(void *arg, void * /*thread*/) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(arg);
  if (cc == nullptr || cc->connector == nullptr) return 0;
  connector_t *c = cc->connector;
  thread_loglevel = connector_get_loglevels(c, nullptr);
  cc_log(cc, XLOG_DEBUG, "%s: %s Enter\n", kFunc, cc->nameno);
  connector_wait_startlock();
  while (!must_end(cc)) {
    QE *qe = static_cast<QE *>(list_extractfirst(c->unrouted));
    if (qe == nullptr) {
      if (c->unrouted != nullptr)
        list_timedwait(c->unrouted, kWaitMsecs);
      else
        xpause(kWaitMsecs);  // no list yet: nothing can arrive
      continue;
    }
    route_one(cc, qe);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s Exit\n", kFunc, cc->nameno);
  return 0;
}
