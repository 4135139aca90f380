// The exit points of an instance thread: a shutdown or terminate request, a connector removed by
// a reload, and instances beyond a lowered INSTANCES (an idle one leaves at once, a busy one once
// nothing is outstanding and its last operation is more than 5 seconds old).
//
// connector_early_exit reads the instance's flags (threadlock) and the connector's flag word
// directly; the thread-context forms work on the snapshot of the last ct_update2, except the
// reader's socket check. INSTANCES is read under the connector's flaglock.
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/session/session.h"

namespace {

constexpr int kIncoming = 1;
// Seconds a surplus instance with nothing outstanding must have been quiet before it leaves.
constexpr time_t kSurplusQuietSecs = 5;

// The configured INSTANCES, which a reload changes under the connector's flaglock (instances of
// incoming connectors keep running through it).
int configured_instances(connector_t *c) {
  mutex_lock(c->flaglock);
  const int n = c->instances;
  mutex_unlock(c->flaglock);
  return n;
}

int outstanding(const connectorthread_t *ct) {
  return ct->opssent + ct->pending_messages + ct->pending_replies;
}

}  // namespace

int connector_early_exit(connectorchild_t *cc, int isidle) {
  static const char fn[] = "connector_early_exit";
  if (cc == nullptr) return 1;
  const bool removed =
      (connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
  if ((cc_getflags(cc) & CC_FLAG_TERMINATE) || removed) {
    cc_log(cc, XLOG_DEBUG, "%s: %s terminating\n", fn, connector_ccname(cc));
    return 1;
  }
  if (!isidle || cc->connector == nullptr) return 0;
  const int instances = configured_instances(cc->connector);
  if (cc->instance < instances) return 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", fn, connector_ccname(cc),
         instances);
  return 1;
}

int ct_is_terminating(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 1;
  if ((ct->cc_flags & CC_FLAG_TERMINATE) ||
      (ct->connector_flags[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_REMOVED))
    return 1;
  const bool reader = (ct->flags & CT_FLAG_READER) != 0;
  cc_log(ct->cc, XLOG_DEBUG2, "%s: %s%s%s\n", "ct_is_terminating", connector_ccname(ct->cc),
         reader ? " is a reader" : "", (ct->flags & CT_FLAG_WRITER) ? " is a writer" : "");
  return reader && cc_socket_closed(ct->cc) ? 1 : 0;
}

int ct_early_exit(connectorthread_t *ct, int isidle) {
  static const char fn[] = "ct_early_exit";
  if (ct_is_terminating(ct)) return 1;
  connectorchild_t *cc = ct->cc;
  if (cc->connector == nullptr) return 1;
  const int instances = configured_instances(cc->connector);
  const bool surplus = cc->instance >= instances;
  if (surplus && outstanding(ct) == 0 &&
      ct->now.monotonic.tv_sec - cc_lastop(cc) > kSurplusQuietSecs) {
    cc_log(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down an idle instance\n", fn,
           connector_ccname(cc), instances);
    return 1;
  }
  if (!isidle) return 0;
  if (surplus) {
    cc_log(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", fn, connector_ccname(cc),
           instances);
    return 1;
  }
  if (cc->connector->type != kIncoming) return 0;
  return outstanding(ct) == 0 || ct->reader_state == ZRTTHREADSTATE_DEAD ? 1 : 0;
}
