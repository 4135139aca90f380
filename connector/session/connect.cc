// The connect sequence of an outgoing instance and its entry points: for the sending loop and the
// drivers (the connector's address), for a message with its own URL, for a given URL, and for the
// state machine (without the login, which the machine sends itself).
//
// The instance moves from IDLE (or ERROR once its pause is over) to CONNECTED, then to what the
// driver's login sets. A failure is handled once where it happens, with the instance's current
// message; the state machine's message is made the current one for the sequence, so that it is
// handed back through that same path and the machine finds nothing left to give back.
//
// Runs on the instance's own thread. The machine's message moves under the machine's lock, the
// current message under the instance's queuelock (cc_swap_qe).
#include <errno.h>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/session/connect_int.h"
#include "connector/csm.h"
#include "connector/queue/queue.h"
#include "connector/session/session.h"
#include "message/queuetype.h"
#include "policy/oauth.h"
#include "protocol/modem.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "connector_connect2";
constexpr int kWaitForTenths = 300;

// The connection's own steps once there is a socket: bind it to the handle, TLS, the PDU-log
// line, the pauses and the greeting text. 0, or -1 with the failure handled.
int open_session(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  vbuf_t host, port, version;
  vbuf_init0(&host);
  vbuf_init0(&port);
  vbuf_init0(&version);
  url_t *connected = nullptr;
  int rc = -1;
  const int fd = ct_make_connection2(ct, url, &host, &port, url_from_message, &connected);
  if (fd < 0) {
    cc_unregister_instance(cc);
  } else {
    if (c->conntype != 2) cc_new_connection(cc, fd);
    if (connect_start_tls(cc, connect_tls_asked(c, url, connected), vbuf_notnull(&host), qe,
                          &version, url_from_message)) {
      connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, vbuf_notnull(&host),
                                  &cc->inaddr, vbuf_notnull(&port),
                                  vbuf_length(&version) > 0 ? vbuf_tostring(&version) : nullptr);
      if (c->waitdelay > 0) xpause((unsigned)c->waitdelay * 100);
      rc = 0;
      if (vbuf_length(&c->waitfor) > 0) {
        const char *text = vbuf_tostring(&c->waitfor);
        cc_log(cc, XLOG_DEBUG, "%s: %s Waiting for `%s'\n", kFunc, connector_ccname(cc), text);
        deadline_t deadline;
        deadline_init(kWaitForTenths, &deadline);
        KIVSocket *ref = fd_fb_get(cc->FD);
        errno = 0;
        const int seen = ref != nullptr ? mwait_for_message(ref, text, &deadline) : -1;
        const int err = errno != 0 ? errno : ETIMEDOUT;
        fd_fb_release(ref);
        if (seen != 0) {
          connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, vbuf_notnull(&host),
                                      &cc->inaddr, vbuf_notnull(&port), nullptr);
          connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
          cc_log(cc, XLOG_ERROR, "%s: %s wait for `%s' failed\n", kFunc, connector_ccname(cc),
                 text);
          rc = -1;
        }
      }
    }
  }
  vbuf_freeptr(&host);
  vbuf_freeptr(&port);
  vbuf_freeptr(&version);
  return rc;
}

// The message's own URL, or null.
url_t *own_url(const QE *qe) { return qe != nullptr ? qe_more_ro(qe)->url : nullptr; }

QE *current_qe(connectorchild_t *cc) {
  mutex_lock(&cc->queuelock);
  QE *qe = cc->qe;
  mutex_unlock(&cc->queuelock);
  return qe;
}

void release_domain(connectorchild_t *cc) {
  if (cc->domaininfo == nullptr) return;
  dns_domainrelease(cc->domaininfo);
  cc->domaininfo = nullptr;
}

}  // namespace

int connect_sequence(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message, bool login) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const char *host = url != nullptr ? vbuf_notnull(&url->host) : "";
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x\n", kFunc, connector_ccname(cc),
         (int)cc_getstate(cc));

  if (*host == 0 && cc->domaininfo == nullptr) {
    cc_log(cc, XLOG_DEBUG, "%s: %s no host defined, returning ok anyway\n", kFunc,
           connector_ccname(cc));
  } else {
    if (cc_getstate(cc) == ZRTTHREADSTATE_ERROR) {
      if (ct->now.monotonic.tv_sec < cc->maxfailedtime) {
        // Still within the pause after failures: no attempt, and none counted.
        xpause(1000);
        return -1;
      }
      cc_setstate(cc, ZRTTHREADSTATE_IDLE);
      ct->state = ZRTTHREADSTATE_IDLE;
    }
    cc_set_lastop(cc, ct->now.monotonic.tv_sec);
    cc->nopssentsession = 0;
    cc_register_instance(cc);
    if (c->simulate == 2) {
      mutex_lock(&cc->threadlock);
      cc->failedconnects = 0;
      mutex_unlock(&cc->threadlock);
      cc_setstate(cc, ZRTTHREADSTATE_BOUND);
      ct->state = ZRTTHREADSTATE_BOUND;
      return 0;
    }
    if (cc->FD != nullptr && cc->FD->fd != -1) {
      // The old connection goes, the message in hand stays.
      QE *keep = cc_swap_qe(cc, nullptr);
      connector_disconnect(cc);
      QE *other = cc_swap_qe(cc, keep);
      if (other != nullptr) retryornotbusy(other, cc);
    }
    cc_clearflags(cc, CC_FLAG_ABORT);
    if (c->waitbeforeconnect > 0) {
      cc_log(cc, XLOG_DEBUG, "%s: %s pausing before connect %d ms\n", kFunc, connector_ccname(cc),
             c->waitbeforeconnect * 100);
      xpause((unsigned)c->waitbeforeconnect * 100);
    }
    if (open_session(ct, url, qe, url_from_message) != 0) return -1;
  }

  cc_log(cc, XLOG_DEBUG2, "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n", kFunc,
         connector_ccname(cc), (int)cc_getproxystate(cc), cc_getproxyflags(cc));
  ct->state = ZRTTHREADSTATE_CONNECTED;
  cc_setstate(cc, ZRTTHREADSTATE_CONNECTED);
  if (cc_getproxystate(cc) == PROXY_STATE_CONNECTING) cc_setproxystate(cc, PROXY_STATE_CONNECTED);
  ct_reset(ct);
  oauth_load_access_token(cc);
  if (!login) return 0;

  if (c->func_login != nullptr && cc_getproxystate(cc) == PROXY_STATE_FREE) {
    const int rc = c->func_login(ct, qe);
    connector_clear_connect_qe(cc);
    if (rc != 0) {
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
      return -1;
    }
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s done\n", kFunc, connector_ccname(cc));
  return 0;
}

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message) {
  return connect_sequence(ct, url, qe, url_from_message, true);
}

int connector_connect_ct(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  const int rc = connector_connect2(ct, cc->connector->full_url, current_qe(cc), 0);
  if (rc != 0) release_domain(cc);
  return rc;
}

int connector_connect(connectorchild_t *cc) {
  if (cc == nullptr) return -1;
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_WRITER);
  ct_update(&ct);
  const int rc = connector_connect_ct(&ct);
  ct_destroy(&ct);
  return rc;
}

int connector_connectqe(connectorthread_t *ct, QE *qe) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
  if (url_t *url = own_url(qe)) return connector_connect2(ct, url, qe, 1);
  return connector_connect2(ct, ct->cc->connector->full_url, qe, 0);
}

int connector_connecturl(connectorthread_t *ct, url_t *url) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
  if (url != nullptr) return connector_connect2(ct, url, nullptr, 1);
  return connector_connect2(ct, ct->cc->connector->full_url, nullptr, 0);
}

bool ct_should_connect(connectorthread_t *ct) {
  return ct != nullptr &&
         (ct->state == ZRTTHREADSTATE_IDLE || ct->state == ZRTTHREADSTATE_ERROR);
}

int ct_csm_connect(csm_t *csm, connectorthread_t *ct) {
  if (csm == nullptr || ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr)
    return -1;
  connectorchild_t *cc = ct->cc;
  // The machine's message is the instance's current one while connecting: a failure hands it
  // back once, through the failure path. The session goes to the connector's address, never to
  // the message's own URL: the machine sends every later entry over it too.
  QE *qe = csm_take_qe(csm);
  QE *before = cc_swap_qe(cc, qe);
  const int rc = connect_sequence(ct, cc->connector->full_url, qe, 0, false);
  if (rc != 0) release_domain(cc);
  QE *left = cc_swap_qe(cc, before);
  if (left != nullptr) {
    zrtcond_lock(csm->cond);
    QE *held = csm->qe;
    if (held == nullptr) csm->qe = left;
    zrtcond_unlock(csm->cond);
    if (held != nullptr) csm->hooks.putback(csm->owner != nullptr ? csm->owner : cc, left);
  }
  return rc;
}
