// What the busy answerers of incoming connectors (SMPP in session/busy.cc, HTTP in web/) share:
// a caller taken from a listening socket and checked as the accept checks it, and the answer
// written before the close.
//
// The check is the accept's (the general deny list, the general allow list, ACCESS; loopback only
// when the connector has neither users nor ACCESS), and so is the log of a refusal: the failed
// CONNECT event and the "rejected" line, at DEBUG for a globally denied address, ERROR when only
// loopback may connect, WARNING otherwise.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/net/tcp.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "policy/ipaccess.h"

namespace {

bool is_loopback(const kiv_ipaddr_t *peer) {
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&peer->addr);
  if (peer->addrlen == 0) return false;
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family != AF_INET6) return false;
  const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// Whether the accept would admit the caller at this address; when not, *level is the level of
// the refusal's line.
bool admitted(const connector_t *c, const kiv_ipaddr_t *peer, int *level) {
  *level = XLOG_WARNING;
  if (ipaccess_globally_denied(peer)) {
    *level = XLOG_DEBUG;  // a blocked address must not fill the logs
    return false;
  }
  if (ipaccess_globally_allowed(peer)) return true;
  if (c->aah != nullptr) return ipaccess_isok(c->aah, peer);
  if (c->auh != nullptr || is_loopback(peer)) return true;
  *level = XLOG_ERROR;
  return false;
}

void log_refused(connectorchild_t *cc, const kiv_ipaddr_t *peer, int level) {
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&peer->addr);
  char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
  getnameinfo(sa, peer->addrlen, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  cc_log_no_access(cc, level, slice_t{static_cast<uint32_t>(strlen(host)), host}, port);
}

}  // namespace

int connector_busy_accept(connectorchild_t *cc, int fd) {
  if (cc == nullptr || cc->connector == nullptr) return -1;
  kiv_ipaddr_t peer{};
  const int newfd = fd_accept(fd, nullptr, &peer, nullptr, 0);
  if (newfd < 0) return -1;  // gone already, or out of descriptors: nothing to answer
  int level = XLOG_WARNING;
  const bool ok = admitted(cc->connector, &peer, &level);
  if (!ok) {
    close(newfd);
    log_refused(cc, &peer, level);
  }
  vbuf_freeptr(&peer.name);
  return ok ? newfd : -1;
}

void connector_busy_answer(int fd, const void *bytes, size_t len) {
  if (fd < 0) return;
  if (bytes != nullptr && len > 0) (void)send(fd, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // What the caller sent already is read away, so that the close does not reset the answer away.
  char drain[4096];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  close(fd);
}
