// TLS on an outgoing instance's new connection.
//
// An address that asks for TLS never goes out in clear: without a client context it fails like a
// failed handshake (OZM error 13). A connector whose protocol negotiates TLS itself (TLS mode 1 or
// more) starts nothing here. After a failure the handle is detached at once: the owner's reference
// goes and is marked gone, so the disconnect that follows releases nothing a second time.
//
// Runs on the instance's own thread; the handshake ends early when the instance must terminate,
// and a handshake cut short so is no failure: the handle is detached, nothing else is done.
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/url.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/session/connect_int.h"
#include "connector/session/session.h"

namespace {

int stop_when_terminating(void *cc) {
  return connector_shouldterminate(static_cast<connectorchild_t *>(cc));
}

// Close the connection now: the owner's reference goes (once per connection, whoever asks) and
// the handle is marked closing, so no new user takes it; references held by others stay theirs.
void detach(FaxData *handle) { connector_release_owner_ref(handle); }

}  // namespace

bool connect_tls_asked(const connector_t *connector, const url_t *url, const url_t *connected) {
  if (connector == nullptr || connector->tls >= 1) return false;
  if (url == nullptr) return connector->sslinfo != nullptr;
  return url->ssl != 0 || (connected != nullptr && connected->ssl != 0);
}

bool connect_start_tls(connectorchild_t *cc, bool asked, const char *host, QE *qe,
                       vbuf_t *version, int url_from_message) {
  constexpr const char *kFunc = "cc_start_ssl";
  if (!asked || cc == nullptr || cc->connector == nullptr) return true;
  connector_t *c = cc->connector;
  bool ok = false;
  if (c->sslinfo == nullptr) {
    cc_log(cc, XLOG_ERROR, "%s: %s TLS is asked for %s, but there is no TLS client context\n",
           kFunc, connector_ccname(cc), host != nullptr ? host : "");
  } else {
    ok = fd_ssl_new(cc->FD, c->sslinfo, 1, host, version, stop_when_terminating, cc) == 1;
  }
  if (ok) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s TLS started: %s\n", kFunc, connector_ccname(cc),
           version != nullptr ? vbuf_notnull(version) : "");
    return true;
  }
  if (c->sslinfo != nullptr && connector_shouldterminate(cc)) {
    // Cut short because the instance must end (shutdown, reload, removal): not a failure of
    // the peer, so nothing is counted and the message stays where it is, as for a connect.
    cc_log(cc, XLOG_DEBUG, "%s: %s terminating, TLS abandoned\n", kFunc, connector_ccname(cc));
    detach(cc->FD);
    cc_unregister_instance(cc);
    return false;
  }
  mutex_lock(&cc->userlock);
  std::string port = vbuf_notnull(&cc->remoteport);
  mutex_unlock(&cc->userlock);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, host, nullptr, port.c_str(),
                              nullptr);
  detach(cc->FD);
  connector_update_and_fail(cc, qe, url_from_message, CONNECTOR_EVENT_CONNECT, 0, 13);
  cc_unregister_instance(cc);
  return false;
}

bool cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *version,
                  int url_from_message) {
  if (cc == nullptr) return false;
  return connect_start_tls(cc, connect_tls_asked(cc->connector, url, nullptr), host, qe, version,
                           url_from_message);
}
