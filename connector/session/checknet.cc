// Accepting a connection on an incoming connector and the peer's address check.
//
// Runs on the instance thread that holds the connector's accept lock (connector_t.lock) until the
// peer is admitted; then the lock is released, so that another instance listens while this one
// prepares and serves the session. A refused peer is closed before anything is written to it.
// The peer fields of the instance (remoteaddr, remoteip, remoteport) are written by its own
// thread only.
//
// The check runs in this order: the general deny list, the general allow list, the connector's
// ACCESS list, then the user database's address rules. A connector with neither users nor an
// ACCESS list admits loopback peers only: anyone else would submit without any authentication.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/thread/deadline.h"
#include "base/log/repeat.h"
#include "base/net/tcp.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/session/session.h"
#include "policy/access.h"
#include "policy/ipaccess.h"
#include "protocol/modem.h"

namespace {

constexpr int kConntypeModem = 2;
constexpr int kErrorNoAccess = 10;

const struct sockaddr *peer_sockaddr(const connectorchild_t *cc) {
  if (cc->remoteaddr.addrlen == 0) return nullptr;
  return reinterpret_cast<const struct sockaddr *>(&cc->remoteaddr.addr);
}

// The peer's address and port texts (under userlock, where others read them).
void set_peer_texts(connectorchild_t *cc, slice_t address, const char *port) {
  mutex_lock(&cc->userlock);
  vbuf_set_slice(&cc->remoteip_buf, address);
  cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
  vbuf_set_slice(&cc->remoteport, slice_from_str(port));
  mutex_unlock(&cc->userlock);
}

void clear_peer(connectorchild_t *cc) {
  set_peer_texts(cc, slice_from_str(""), "");
  ipaddr_set(&cc->remoteaddr, nullptr, 0);
  cc->remoteaddr.addrlen = 0;
}

// 127.0.0.0/8 and ::1 (also as an IPv4 address seen through an IPv6 socket).
bool is_loopback(const struct sockaddr *sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
    return (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
  if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127;
}

// The abort test of the TLS handshake: the instance is to end.
int stop_handshake(void *cc) {
  return connector_shouldterminate(static_cast<connectorchild_t *>(cc));
}

// The peer on newfd checked and kept in the instance: newfd, or -1 when it was refused (closed
// and logged).
int admit_peer(int newfd, connectorchild_t *cc, vbuf_t *remote, const char *port) {
  // The texts are there during the check (an AUTHIP lookup reads them) and gone after a refusal.
  set_peer_texts(cc, slice_from_vbuf(remote), port);
  int level = XLOG_WARNING;
  const bool ok = cc_is_remote_address_ok(cc, &level);
  if (!ok) {
    close(newfd);
    cc_log_no_access(cc, level, slice_from_vbuf(remote), port);
    clear_peer(cc);
  }
  return ok ? newfd : -1;
}

// The new descriptor of a TCP connector's peer (its texts kept in the instance), or -1 when the
// accept failed or the peer was refused (closed and logged).
int accept_peer(int fd, connectorchild_t *cc) {
  static const char fn[] = "connector_checknet";
  char port[256] = "";
  vbuf_t remote;
  vbuf_init0(&remote);
  const int newfd = fd_accept(fd, &remote, &cc->remoteaddr, port, (int)sizeof port);
  if (newfd < 0) {
    const int e = errno;
    vbuf_freeptr(&remote);
    clear_peer(cc);
    // The caller seen by the poll is gone (reset, or taken by another process): no connection
    // this pass, and nothing wrong with the listener.
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) return -1;
    // Every caller fails the same way while it lasts: one line, then the repeat summaries.
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, fn);
    vbuf_append(&text, ": ");
    vbuf_append(&text, connector_ccname(cc));
    vbuf_append(&text, " accept() failed errno=");
    vbuf_appendint(&text, e);
    periodic_entry(cc, XLOG_ERROR, &text);
    vbuf_freeptr(&text);
    // Out of descriptors: another attempt at once would fail the same way.
    if (e == EMFILE) sleep(1);
    return -1;
  }
  const int kept = admit_peer(newfd, cc, &remote, port);
  vbuf_freeptr(&remote);
  return kept;
}

// A connection accepted before (handed back by the busy answerer), as accept_peer takes one.
int adopt_peer(int newfd, connectorchild_t *cc) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(newfd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    close(newfd);
    clear_peer(cc);
    return -1;
  }
  const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&ss);
  char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
  getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  ipaddr_set(&cc->remoteaddr, sa, len);
  vbuf_t remote;
  vbuf_init0(&remote);
  vbuf_append(&remote, host);
  const int kept = admit_peer(newfd, cc, &remote, port);
  vbuf_freeptr(&remote);
  return kept;
}

// A modem connector's line: the caller's CONNECT, or -1.
int answer_line(connectorchild_t *cc) {
  if (cc->FD != nullptr && cc->FD->fd != -1 && modem_answer(cc) == 0) return cc->FD->fd;
  cc_log(cc, XLOG_ERROR, "%s: %s modem answer failed\n", "connector_checknet",
         connector_ccname(cc));
  return -1;
}

}  // namespace

int cc_is_remote_address_ok(connectorchild_t *cc, int *level_p) {
  static const char fn[] = "cc_is_remote_address_ok";
  if (cc == nullptr || cc->connector == nullptr) return 0;
  connector_t *c = cc->connector;
  const struct sockaddr *sa = peer_sockaddr(cc);
  const kiv_ipaddr_t *peer = &cc->remoteaddr;
  if (ipaccess_globally_denied(peer)) {
    // A blocked address must not fill the logs.
    if (level_p != nullptr) *level_p = XLOG_DEBUG;
    return 0;
  }
  if (ipaccess_globally_allowed(peer)) {
    char text[64] = "";
    if (sa != nullptr) xinet_ntoa(sa, text, (int)sizeof text);
    cc_log(cc, XLOG_DEBUG2, "%s: %s remote address %s is globally allowed\n", fn,
           connector_ccname(cc), text);
    cc_setflags(cc, CC_FLAG_GLOBALLY_ALLOWED);
    return 1;
  }
  if (c->aah != nullptr) {
    if (!ipaccess_isok(c->aah, peer)) return 0;
  } else if (c->auh == nullptr && !is_loopback(sa)) {
    cc_log(cc, XLOG_ERROR,
           "%s: %s has neither USERS, USERDB nor ACCESS set, only loopback peers may connect\n",
           fn, connector_ccname(cc));
    if (level_p != nullptr) *level_p = XLOG_ERROR;
    return 0;
  }
  // access_ok_for_anybody itself answers 1 unless the users come from a database, and leaves
  // peers bound to an account by address to their automatic login.
  if (c->auh != nullptr && !access_ok_for_anybody(cc)) return 0;
  return 1;
}

void cc_log_no_access(connectorchild_t *cc, int severity_level, slice_t remoteip,
                      const char *remoteport) {
  if (cc == nullptr) return;
  std::string address(remoteip.ptr != nullptr ? remoteip.ptr : "", remoteip.len);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, kErrorNoAccess, address.c_str(),
                              nullptr, remoteport, nullptr);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc,
                logdata_create2(0, kErrorNoAccess, address.c_str()));
  cc_log(cc, severity_level, "%s: %s Connection from %s rejected.\n", "cc_log_no_access",
         connector_ccname(cc), address.c_str());
}

namespace {

// The session's start on newfd, admitted: the accept lock is released here.
int start_session(int newfd, connectorchild_t *cc, int *unlocked);

}  // namespace

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked) {
  if (cc == nullptr || cc->connector == nullptr) return 0;
  connector_t *c = cc->connector;
  clear_peer(cc);
  cc_clearflags(cc, CC_FLAG_GLOBALLY_ALLOWED);
  const bool modem = c->conntype == kConntypeModem;
  const int newfd = modem ? answer_line(cc) : accept_peer(fd, cc);
  return newfd < 0 ? 0 : start_session(newfd, cc, unlocked);
}

int connector_checknet_handed(int newfd, connectorchild_t *cc, int *unlocked) {
  if (cc == nullptr || cc->connector == nullptr) {
    if (newfd >= 0) close(newfd);
    return 0;
  }
  clear_peer(cc);
  cc_clearflags(cc, CC_FLAG_GLOBALLY_ALLOWED);
  const int kept = adopt_peer(newfd, cc);
  return kept < 0 ? 0 : start_session(kept, cc, unlocked);
}

namespace {

int start_session(int newfd, connectorchild_t *cc, int *unlocked) {
  static const char fn[] = "connector_checknet";
  connector_t *c = cc->connector;

  const int aborted = (cc_clearflags(cc, CC_FLAG_ABORT) & CC_FLAG_ABORT) != 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s Got new fd %d abortrequested=%d\n", fn, connector_ccname(cc),
         newfd, aborted);
  cc_register_instance(cc);
  // The first-request deadline runs from now, until the first read (connector_readok).
  cc_set_lastop(cc, get_timing_secs(nullptr));
  cc_setflags(cc, CC_FLAG_AWAITING_REQUEST);
  if (unlocked != nullptr) *unlocked = 1;
  mutex_unlock(c->lock);

  cc_new_connection(cc, newfd);
  vbuf_t version;
  vbuf_init0(&version);
  // tls 1 and 2 start in clear and switch later (STARTTLS); 0 is TLS from the first byte.
  if (c->sslinfo != nullptr && c->tls == 0 &&
      fd_ssl_new(cc->FD, c->sslinfo, 0, cc->remoteip, &version, stop_handshake, cc) != 1) {
    cc_log_no_access(cc, XLOG_WARNING, slice_from_vbuf(&cc->remoteip_buf),
                     vbuf_tostring(&cc->remoteport));
    // Uncounted first: a session that never started logs no disconnect. The disconnect is the
    // one place that gives up the connection's owner reference; it also clears the peer texts.
    cc_unregister_instance(cc);
    connector_disconnect(cc);
    vbuf_freeptr(&version);
    return 0;
  }

  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(1, 0, cc->remoteip));
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, cc->remoteip, nullptr,
                              vbuf_tostring(&cc->remoteport),
                              vbuf_length(&version) > 0 ? vbuf_tostring(&version) : nullptr);
  vbuf_freeptr(&version);
  // With users, or a driver whose clients bind, a login must follow; otherwise the peer is
  // admitted as it stands.
  const bool login_follows = c->auh != nullptr || c->bind_required != 0;
  cc_setstate(cc, login_follows ? ZRTTHREADSTATE_CONNECTED : ZRTTHREADSTATE_BOUND);
  access_autologin(cc);
  if (vbuf_length(&c->prompt) > 0) fd_write_vbuf(cc->FD, &c->prompt);
  return 1;
}

}  // namespace
