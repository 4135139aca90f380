// Whether an instance may take entries from its queue now (a selection that empties a queue
// passes over the connector's hold, not over a forced close), and the update of the one-message and
// all-messages requests of a client (instance flags ONE and ALL) after a selection.
//
// The connector's flag words are read under its flaglock, the instance flags under threadlock,
// the logged-in access user under userlock; each lock is taken alone.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/proxy.h"

namespace {

int instance_flags(connectorchild_t *cc) {
  mutex_lock(&cc->threadlock);
  const int flags = cc->flags;
  mutex_unlock(&cc->threadlock);
  return flags;
}

}  // namespace

int connectorchild_can_send(connectorchild_t *cc) { return connectorchild_can_send2(cc, 0); }

int connectorchild_can_send2(connectorchild_t *cc, int flags) {
  static const char kFunc[] = "connectorchild_can_send";
  if (cc == nullptr || cc->connector == nullptr) return 0;
  connector_t *c = cc->connector;
  int words[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(c, words);
  if (words[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_FORCED_CLOSED) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s FORCED_CLOSE is set, not sending anything\n", kFunc,
           cc->nameno);
    return 0;
  }
  if ((words[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_HOLD) && !(flags & QE_MATCH_IGNORE_HOLD)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s HOLD is set, not sending anything\n", kFunc, cc->nameno);
    return 0;
  }
  const int ccflags = instance_flags(cc);
  mutex_lock(&cc->userlock);
  if (cc->au != nullptr) {
    int ok = 1;
    if (ccflags & (CC_FLAG_ONE | CC_FLAG_ALL)) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s ONE flag is %s, ALL flag is %s, send is ok\n", kFunc,
             cc->nameno, (ccflags & CC_FLAG_ONE) ? "set" : "cleared",
             (ccflags & CC_FLAG_ALL) ? "set" : "cleared");
    } else if (cc->au->flags & ACCESSUSER_FLAG_RECEIVEONLY) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s user %s is RX, send prohibited\n", kFunc, cc->nameno,
             vbuf_notnull(&cc->username_buf));
      ok = 0;
    } else {
      cc_log(cc, XLOG_DEBUG2, "%s: %s yes, we can send\n", kFunc, cc->nameno);
    }
    mutex_unlock(&cc->userlock);
    return ok;
  }
  mutex_unlock(&cc->userlock);
  const proxy_state_t state = cc_getproxystate(cc);
  const int pflags = cc_getproxyflags(cc);
  const bool outgoing = c->type == 2;
  cc_log(cc, XLOG_DEBUG2, "%s: %s proxy state %d, proxy flags 0x%02x, no user and type %s\n", kFunc,
         cc->nameno, static_cast<int>(state), pflags, outgoing ? "outgoing" : "incoming");
  if (outgoing) return 1;
  return state == PROXY_STATE_CONNECTED && (pflags & PROXY_FLAG_TAKES_QUEUE) &&
         !(pflags & PROXY_FLAG_DISCONNECTING);
}

void connectorchild_found(connectorchild_t *cc, const QE *qe) {
  static const char kFunc[] = "connectorchild_found";
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  const int flags = cc->flags;
  bool one = false, all = false;
  if (qe != nullptr && (flags & CC_FLAG_ONE)) {
    cc->flags &= ~CC_FLAG_ONE;
    one = true;
  } else if (qe == nullptr && (flags & CC_FLAG_ALL)) {
    cc->flags &= ~CC_FLAG_ALL;
    all = true;
  }
  mutex_unlock(&cc->threadlock);
  if (one)
    cc_log(cc, XLOG_DEBUG2, "%s: %s one message sent, clearing the ONE flag\n", kFunc, cc->nameno);
  if (all)
    cc_log(cc, XLOG_DEBUG2, "%s: %s all messages sent, clearing the ALL flag\n", kFunc, cc->nameno);
}
