// How failures close or pause an instance: unanswered operations past OPSENTEXPIRES close the
// session at the OPS_MAXEXPIRED-th expiry (at the first with 0 or less; never with
// NO_DISCONNECT_ON_EXPIRE), and an instance in ERROR sleeps off its failures until its
// maxfailedtime before it becomes IDLE again.
//
// Runs on the instance's thread. nexpired is counted under threadlock by the expiry; maxfailedtime
// is written by the retry handling on the same thread.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/send/send.h"
#include "connector/session/session.h"

namespace {

constexpr unsigned int kFailSleepMsecs = 1000;

}  // namespace

int connector_maxfailsleep(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  if (cc_getstate(cc) != ZRTTHREADSTATE_ERROR) return 0;
  const time_t now = ct->now.monotonic.tv_sec;
  cc_log(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n",
         "connector_maxfailsleep", connector_ccname(cc), static_cast<long>(cc->maxfailedtime),
         static_cast<long>(now), static_cast<long>(cc->maxfailedtime - now));
  if (now < cc->maxfailedtime) {
    xpause(kFailSleepMsecs);
    return 1;
  }
  cc_clear_error(cc);
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  return 0;
}

int connector_handle_expired(connectorthread_t *ct) {
  static const char fn[] = "connector_handle_expired";
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, connector_ccname(cc));
  if (connector_ccops_expired(ct) == 0) return 0;
  if (cc_getproxystate(cc) != PROXY_STATE_FREE) return 0;
  mutex_lock(&cc->threadlock);
  const int nexpired = cc->nexpired;
  mutex_unlock(&cc->threadlock);
  const bool keep = (connector_peekflags(c, CONNECTOR_FLAGS_WORD2) &
                     CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE) != 0;
  if (!keep && (c->opsmaxexpired <= 0 || nexpired >= c->opsmaxexpired)) {
    // Looked at before the close, which may end the connection's marks.
    const bool never_read = (cc_getflags(cc) & CC_FLAG_JUST_CONNECTED) != 0;
    connector_gentleclose(cc);
    if (never_read) {
      mutex_lock(&cc->threadlock);
      const int failedconnects = cc->failedconnects;
      mutex_unlock(&cc->threadlock);
      cc_log(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", fn, connector_ccname(cc),
             failedconnects);
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
    }
  }
  return 1;
}
