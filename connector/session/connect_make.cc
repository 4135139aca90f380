// Opening an outgoing instance's connection: TCP to the alternatives of a URL (url_perform) or to
// the addresses of the instance's mail domain, from the connector's source address and port (the
// port plus the instance number, so that every instance binds its own), or dialling the modem.
//
// Every attempt is bounded (60 s to an address of a URL, 15 s to a mail host) and ends early when
// the instance must terminate. A failure is handled here once, with the instance's current
// message; a termination leaves that message where it is. The remote address texts are written
// under the instance's userlock, the mail domain is walked under its own lock, released while an
// address is tried.
#include <errno.h>
#include <string.h>

#include <string>

#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/net/tcp.h"
#include "base/url.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/session/connect_int.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/logdata.h"
#include "connector/queue/queue.h"
#include "connector/send/windowsize.h"
#include "connector/session/session.h"
#include "message/option/ozmkeys.h"
#include "protocol/modem.h"

namespace {

constexpr int kUrlTimeout = 60;     // seconds per address of a URL
constexpr int kDomainTimeout = 15;  // seconds per address of a mail domain

int stop_when_terminating(void *cc) {
  return connector_shouldterminate(static_cast<connectorchild_t *>(cc));
}

bool is_mx(const connector_t *c) {
  return (connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX) != 0;
}

void set_text(vbuf_t *out, const char *text) {
  if (out != nullptr) vbuf_set_slice(out, slice_from_str(text != nullptr ? text : ""));
}

// The peer's numeric address and port as the instance's remote texts, the address (with its
// name) as the one connected to.
void set_remote(connectorchild_t *cc, const kiv_ipaddr_t *actual, const char *port) {
  char numeric[64] = "";
  if (actual->addrlen > 0)
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&actual->addr), numeric,
               (int)sizeof numeric);
  mutex_lock(&cc->userlock);
  vbuf_set_slice(&cc->remoteip_buf, slice_from_str(numeric));
  cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
  vbuf_set_slice(&cc->remoteport, slice_from_str(port != nullptr ? port : ""));
  mutex_unlock(&cc->userlock);
  ipaddr_copy(&cc->inaddr, actual);
  ipaddr_copy(&cc->remoteaddr, actual);
}

// The mail domain's addresses in turn: the descriptor, -1 with *terminated when the instance
// must end, else -1 after every address failed.
int walk_domain(connectorthread_t *ct, domaininfo_t *d, slice_t source, int sourceport,
                kiv_ipaddr_t *actual, std::string *port, bool *terminated) {
  connectorchild_t *cc = ct->cc;
  kiv_ipaddr_t addr;
  ipaddr_init(&addr);
  dns_domainlock(d);
  *port = vbuf_notnull(&d->port);
  vbuf_t portbuf;
  vbuf_init0(&portbuf);
  vbuf_append(&portbuf, port->c_str());
  int fd = -1;
  for (bool more = domain_get_first(d, &addr); more; more = domain_get_next(d, &addr)) {
    dns_domainunlock(d);
    if (connector_shouldterminate(cc)) {
      *terminated = true;
      dns_domainlock(d);
      break;
    }
    fd = tcp_make_connection_unblocked(slice_from_vbuf(&addr.name), &portbuf, source, sourceport,
                                       &addr, actual, kDomainTimeout, stop_when_terminating, cc);
    const int err = errno;
    dns_domainlock(d);
    if (fd >= 0) break;
    if (err == ECANCELED || connector_shouldterminate(cc)) {
      *terminated = true;
      break;
    }
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, vbuf_notnull(&addr.name),
                                &addr, port->c_str(), nullptr);
  }
  dns_domainunlock(d);
  vbuf_freeptr(&portbuf);
  ipaddr_free(&addr);
  return fd;
}

// TCP to the mail domain or the URL: the descriptor or -1 (handled, unless *terminated).
int connect_tcp(connectorthread_t *ct, url_t *url, int url_from_message, std::string *host,
                std::string *port, url_t **connected, bool *terminated) {
  constexpr const char *kFunc = "ct_make_connection";
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const slice_t source = connector_option_get_slice(c, OZM_KEY_TCPSOURCEIP);
  int sourceport = connector_option_getint(c, OZM_KEY_TCPSOURCEPORT, 0);
  if (sourceport == CONNECTOR_UNSET || sourceport < 0) sourceport = 0;
  if (sourceport > 0) sourceport += cc->instance;

  ct_connect_attempt_t a = {};
  a.ct = ct;
  a.source = source;
  a.sourceport = sourceport;
  a.timeout = kUrlTimeout;
  a.fd = -1;
  ipaddr_init(&a.actual);

  if (is_mx(c)) {
    domaininfo_t *d = cc->domaininfo;
    if (d == nullptr) {
      cc_log(cc, XLOG_DEBUG, "%s: %s no mail domain to connect to\n", kFunc, connector_ccname(cc));
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
      ipaddr_free(&a.actual);
      return -1;
    }
    a.fd = walk_domain(ct, d, source, sourceport, &a.actual, port, terminated);
    if (a.fd < 0) {
      if (!*terminated) {
        dns_domainlock(d);
        const std::string name = vbuf_notnull(&d->domainname);
        const int retrytime = d->retrytime;
        dns_domainunlock(d);
        cc_log(cc, XLOG_DEBUG, "%s: %s Domain %s is dead, disabling for %d seconds\n", kFunc,
               connector_ccname(cc), name.c_str(), retrytime);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
      }
      ipaddr_free(&a.actual);
      return -1;
    }
    *host = vbuf_notnull(&a.actual.name);
  } else {
    *connected = url_perform(url, ct_make_connection_url, &a);
    if (*connected == nullptr || a.fd < 0) {
      if (a.err == ECANCELED || connector_shouldterminate(cc)) {
        *terminated = true;
      } else {
        const int err = a.err != 0 ? a.err : EHOSTUNREACH;
        connector_clear_connect_qe(cc);
        connector_update_and_fail(cc, nullptr, url_from_message, CONNECTOR_EVENT_CONNECT, 0, err);
      }
      ipaddr_free(&a.actual);
      return -1;
    }
    *host = vbuf_notnull(&(*connected)->host);
    *port = vbuf_notnull(&(*connected)->port);
  }
  set_remote(cc, &a.actual, port->c_str());
  ipaddr_free(&a.actual);
  cc_log(cc, XLOG_DEBUG2, "%s: %s Connected with fd %d to %s:%s\n", kFunc, connector_ccname(cc),
         a.fd, host->c_str(), port->c_str());
  return a.fd;
}

// Dial the modem: 0 when it answered CONNECT, else -1 (handled).
int connect_modem(connectorthread_t *ct) {
  constexpr const char *kFunc = "ct_make_connection";
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG2, "%s: %s before connect\n", kFunc, connector_ccname(cc));
  // Where a dial-up connector takes its number from is not settled: nothing is passed.
  errno = 0;
  modem_connect(cc, "");
  const int answer = cc->FD != nullptr ? cc->FD->message : 0;
  const int err = errno != 0 ? errno : EIO;
  cc_log(cc, XLOG_ERROR, "%s: %s modem %d\n", kFunc, connector_ccname(cc), answer);
  if (answer == 1) return 0;
  connector_clear_connect_qe(cc);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, nullptr, nullptr, nullptr,
                              nullptr);
  connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, err);
  return -1;
}

}  // namespace

int ct_make_connection_url(url_t *url, void *arg) {
  ct_connect_attempt_t *a = static_cast<ct_connect_attempt_t *>(arg);
  if (url == nullptr || a == nullptr || a->ct == nullptr) return -1;
  connectorchild_t *cc = a->ct->cc;
  if (connector_shouldterminate(cc)) {
    a->err = ECANCELED;
    return -1;
  }
  const char *host = vbuf_notnull(&url->host);
  const int fd =
      tcp_make_connection_unblocked(slice_from_vbuf(&url->host), &url->port, a->source,
                                    a->sourceport, nullptr, &a->actual, a->timeout,
                                    stop_when_terminating, cc);
  if (fd >= 0) {
    a->fd = fd;
    a->err = 0;
    return 0;
  }
  a->err = errno != 0 ? errno : EHOSTUNREACH;
  if (a->err == ECANCELED) return -1;
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -a->err, host, nullptr,
                              vbuf_notnull(&url->port), nullptr);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, -a->err, host));
  return -1;
}

int ct_make_connection2(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                        int url_from_message, url_t **connected) {
  set_text(host, "");
  set_text(port, "");
  if (connected != nullptr) *connected = nullptr;
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;

  std::string peer, peerport;
  url_t *answered = nullptr;
  int fd;
  if (c->conntype == 2) {
    fd = connect_modem(ct);
    if (fd < 0) return -1;
  } else {
    bool terminated = false;
    fd = connect_tcp(ct, url, url_from_message, &peer, &peerport, &answered, &terminated);
    if (fd < 0) {
      if (terminated)
        cc_log(cc, XLOG_DEBUG, "%s: %s terminating, connect abandoned\n", "ct_make_connection",
               connector_ccname(cc));
      return -1;
    }
  }
  set_text(host, peer.c_str());
  set_text(port, peerport.c_str());
  if (connected != nullptr) *connected = answered;
  cc_setflags(cc, CC_FLAG_JUST_CONNECTED);
  const char *reason = peer.c_str();
  std::string domain;
  if (cc->domaininfo != nullptr) {
    dns_domainlock(cc->domaininfo);
    domain = vbuf_notnull(&cc->domaininfo->domainname);
    dns_domainunlock(cc->domaininfo);
    if (!domain.empty()) reason = domain.c_str();
  }
  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0x1, 0, reason));
  // Only a connector whose window is adaptive keeps a search state.
  cc_windowsize_init(cc, cc_windowsize_flags(c));
  return fd;
}

int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                       int url_from_message) {
  return ct_make_connection2(ct, url, host, port, url_from_message, nullptr);
}
