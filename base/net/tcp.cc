// TCP listeners and outgoing connections.
//
// Host names are resolved with getaddrinfo for stream sockets; ports may be numbers or service
// names. "localhost" always stands for both loopback addresses (::1 and 127.0.0.1), whatever the
// hosts file says. Address families are not filtered up front: an address whose family the host
// cannot use fails at socket() and the next one is tried.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/net/io_int.h"
#include "base/log.h"
#include "base/text/numparse.h"
#include "base/net/tcp.h"
#include "base/containers/xmalloc.h"

namespace {

using AddrList = std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)>;

// Resolve host (null or empty: any / all local addresses when passive) and port (null or empty:
// none) for stream sockets, with flags added to the hints. Returns the getaddrinfo result code.
int resolve(const char *host, const char *port, bool passive, AddrList *out, int flags = 0) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = (passive ? AI_PASSIVE : 0) | flags;
  // Empty strings become null, which getaddrinfo takes as not given. A null host with passive set
  // gives the wildcard addresses, as needed for a listener or a source port without a host.
  if (port && !*port) port = nullptr;
  if (host && !*host) host = nullptr;
  struct addrinfo *res = nullptr;
  int rc;
  if (host && strcasecmp(host, "localhost") == 0) {
    // Both loopback addresses, each resolved numerically, chained into one list. The loopback
    // interface is always there, so AI_ADDRCONFIG (which ignores it) must not drop either.
    struct addrinfo *v6 = nullptr, *v4 = nullptr;
    hints.ai_flags = (hints.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
    rc = getaddrinfo("::1", port, &hints, &v6);
    int rc4 = getaddrinfo("127.0.0.1", port, &hints, &v4);
    if (rc != 0 && rc4 != 0) {
      out->reset(nullptr);
      return rc4;
    }
    if (rc != 0) {
      res = v4;
    } else {
      struct addrinfo *tail = v6;
      while (tail->ai_next) tail = tail->ai_next;
      tail->ai_next = rc4 == 0 ? v4 : nullptr;
      res = v6;
    }
    rc = 0;
  } else {
    rc = getaddrinfo(host, port, &hints, &res);
  }
  out->reset(rc == 0 ? res : nullptr);
  return rc;
}

// The deleter is a function pointer, so an AddrList cannot be default-constructed. The pointer
// starts null, and unique_ptr does not run its deleter on null.
AddrList empty_list() {
  return AddrList(nullptr, freeaddrinfo);
}

std::string numeric_host(const struct sockaddr *sa, socklen_t len) {
  char host[NI_MAXHOST] = "";
  getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

std::string numeric_port(const struct sockaddr *sa, socklen_t len) {
  char port[NI_MAXSERV] = "";
  getnameinfo(sa, len, nullptr, 0, port, sizeof port, NI_NUMERICSERV);
  return port;
}

// Returns a bound, listening, non-blocking descriptor, or -1 with nothing left open. In the
// else-if chain a failed step skips the later ones and drops through to the close at the end.
int listening_socket(const struct addrinfo *ai, bool *inuse) {
  const char *fn = "tcp_listening_socket";
  int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) {
    xlog(XLOG_WARNING, "%s: socket() failed with errno=%d\n", fn, errno);
    return -1;
  }
  int on = 1;
  // SO_REUSEADDR must be set before bind to have any effect on it; it lets a restarted listener
  // take a port whose old connections are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    xlog(XLOG_WARNING, "%s: setsockopt SO_REUSEADDR on fd %d failed errno=%d\n", fn, fd, errno);
  } else if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
    xlog(XLOG_WARNING, "%s: setsockopt SO_KEEPALIVE on fd %d failed with errno=%d\n", fn, fd,
         errno);
  } else if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    xlog(XLOG_WARNING, "%s: setsockopt TCP_NODELAY on fd %d failed with errno=%d\n", fn, fd, errno);
  } else {
    // An IPv6 socket serves IPv6 only, so that the IPv4 wildcard can be bound beside it.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      // Saved at once, since the address conversions for the message can change errno.
      const int err = errno;
      // inuse is only set here, not cleared, so that tcp_make_listener can collect it over all
      // addresses and report the busy port once.
      if (err == EADDRINUSE)
        *inuse = true;
      else  // repeated while the caller retries: summarised
        net_log_repeated(XLOG_WARNING,
                         std::string(fn) + ": can't bind to address `" +
                             numeric_host(ai->ai_addr, ai->ai_addrlen) + "' port `" +
                             numeric_port(ai->ai_addr, ai->ai_addrlen) +
                             "', is it a local address? errno=" + std::to_string(err));
    } else if (listen(fd, 128) < 0) {
      xlog(XLOG_WARNING, "%s: listen on fd %d failed with errno=%d\n", fn, fd, errno);
    } else {
      // A caller may be gone between the poll that saw it and the accept: the accept must then
      // fail at once (EAGAIN) rather than wait for the next caller. Accepted sockets do not
      // inherit the mode: they are blocking, like the outgoing connections.
      if (tcp_set_nonblocking(fd, nullptr) < 0) return -1;  // closed and logged
      return fd;
    }
  }
  close(fd);
  return -1;
}

// Wait for a non-blocking connect, one second at a time, asking stop after each second.
int connect_complete(int fd, const std::string &host, const std::string &port, int timeout,
                     io_stop_func_t stop, void *stoparg) {
  const char *fn = "tcp_connect_complete";
  // secs advances only when a poll has waited its full 1000 ms, so a timeout of 3 means three such
  // polls, with stop asked after each, before ETIMEDOUT. An interrupted poll goes round again
  // uncounted.
  for (int secs = 0; secs < timeout;) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    int rc = poll(&pfd, 1, 1000);
    if (rc < 0) {
      if (errno == EINTR || errno == EINPROGRESS) continue;
      return -1;
    }
    if (rc > 0) {
      // Writable means only that the attempt has ended; SO_ERROR tells how, with 0 for connected.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) {
        xlog(XLOG_WARNING, "%s: getsockopt failed, errno=%d\n", fn, errno);
        return -1;
      }
      if (soerr == 0) return 0;
      xlog(XLOG_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d\n", fn, host.c_str(),
           port.c_str(), soerr);
      // SO_ERROR hands the failure back as a value, so it is copied to errno for the caller, after
      // the log call that might disturb it.
      errno = soerr;
      return -1;
    }
    secs++;
    if (stop && stop(stoparg)) {
      xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", fn, host.c_str(), port.c_str());
      // ECANCELED is the mark that makes tcp_make_connection_unblocked give up instead of trying
      // the next address.
      errno = ECANCELED;
      return -1;
    }
    xlog(XLOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", fn, host.c_str(),
         port.c_str(), secs, timeout);
  }
  errno = ETIMEDOUT;
  xlog(XLOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", fn, host.c_str(), port.c_str(),
       errno);
  return -1;
}

// Makes one attempt at one address. A positive timeout makes the socket non-blocking first, so
// that connect returns EINPROGRESS and connect_complete does the waiting; otherwise connect itself
// blocks and neither timeout nor stop comes into play. The descriptor is closed on each failing
// path.
int connect_to_address(int family, int type, int protocol, const struct sockaddr *addr,
                       socklen_t addrlen, const struct addrinfo *sources, int timeout,
                       io_stop_func_t stop, void *stoparg) {
  const char *fn = "tcp_connect_to_address";
  xlog(XLOG_DEBUG2, "%s: try connecting address with family %d type %d protocol %d addrlen %d\n",
       fn, family, type, protocol, static_cast<int>(addrlen));
  int fd = socket(family, type, protocol);
  if (fd < 0) {
    xlog(XLOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", fn, errno);
    return -1;
  }
  int oldflags = fcntl(fd, F_GETFL);
  if (timeout > 0 && tcp_set_nonblocking(fd, &oldflags) < 0) return -1;
  if (sources) {
    // The first source address of the target's family that binds is used. An IPv4 source with an
    // IPv6 target matches nothing, so this attempt fails and a caller with further addresses moves
    // on to the next.
    bool bound = false;
    for (const struct addrinfo *s = sources; s && !bound; s = s->ai_next) {
      xlog(XLOG_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n", fn,
           s->ai_family, s->ai_socktype, s->ai_protocol);
      bound = s->ai_family == family && bind(fd, s->ai_addr, s->ai_addrlen) == 0;
    }
    if (!bound) {
      xlog(XLOG_WARNING, "%s: bind failed for fd %d, errno=%d\n", fn, fd, errno);
      close(fd);
      return -1;
    }
  }
  std::string host = numeric_host(addr, addrlen);
  std::string port = numeric_port(addr, addrlen);
  xlog(XLOG_DEBUG2,
       "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n", fn,
       host.c_str(), port.c_str(), timeout, 0);
  int rc;
  for (;;) {
    rc = connect(fd, addr, addrlen);
    xlog(XLOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", "tcp_connect", fd, port.c_str(), rc,
         rc == 0 ? 0 : errno);
    if (rc == 0 || errno == EINPROGRESS || (errno != EINTR && errno != EALREADY)) break;
    xpause(100);
  }
  if (rc < 0) {
    if (errno == EINPROGRESS) {
      rc = connect_complete(fd, host, port, timeout, stop, stoparg);
    } else {
      xlog(XLOG_WARNING, "%s: connect failed fd=%d, errno=%d host=%s, port=%s\n",
           "tcp_connect_complete", fd, errno, host.c_str(), port.c_str());
    }
  }
  if (rc < 0) {
    // Logging and close may overwrite errno, and the caller has to see the connect's own code,
    // ECANCELED above all.
    int err = errno;
    xlog(XLOG_DEBUG, "%s: connection to host %s port %s on fd %d failed with %d, errno %d\n", fn,
         host.c_str(), port.c_str(), fd, rc, err);
    close(fd);
    errno = err;
    return -1;
  }
  // Clears O_NONBLOCK so that the caller's reads and writes wait as usual. If the flags could not
  // be read (-1), there is nothing to write back.
  if (oldflags >= 0 && fcntl(fd, F_SETFL, oldflags & ~O_NONBLOCK) < 0) {
    xlog(XLOG_WARNING, "%s: second fcntl(%d, SETFL) failed, errno=%d\n", fn, fd, errno);
    close(fd);
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    xlog(XLOG_WARNING, "%s: setsockopt on fd %d failed with errno=%d\n", fn, fd, errno);
    close(fd);
    return -1;
  }
  return fd;
}

// The port as a number: decimal text or a TCP service name; -1 when neither.
int port_number(const char *port) {
  if (!port || !*port) return -1;
  int64_t n = 0;
  // A number is final: "25" gives 25, and "70000" ends in the range case with -1 instead of being
  // tried as a service name. Other text, such as "smtp", goes on to the lookup.
  switch (num_parse(port, strlen(port), 10, 0, 65535, &n, nullptr)) {
    case NUM_OK: return static_cast<int>(n);
    case NUM_RANGE: return -1;
    default: break;  // not a number: a service name
  }
  struct servent result, *se = nullptr;
  char buf[1024];
  // A return of 0 with a null se means the name was not found. s_port is in network byte order,
  // hence the ntohs.
  if (getservbyname_r(port, "tcp", &result, buf, sizeof buf, &se) == 0 && se)
    return ntohs(static_cast<uint16_t>(se->s_port));
  return -1;
}

}  // namespace

int tcp_resolve(const char *host, int flags, struct addrinfo **res) {
  if (res == nullptr) return EAI_FAIL;
  *res = nullptr;
  if (host == nullptr || *host == '\0') return EAI_NONAME;
  AddrList list = empty_list();
  // release gives up ownership, so the destructor of list does not free what *res then points to.
  // On failure resolve leaves the list empty and *res stays null.
  const int rc = resolve(host, nullptr, false, &list, flags);
  *res = list.release();
  return rc;
}

// Each address is tried by itself, so one that cannot be bound does not stop the rest. When
// resolving fails, info is left as it was; when no address listens, fdinfo_clear empties it.
int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *info) {
  const char *fn = "tcp_make_listener";
  if (!info) return -1;
  const char *portstr = vbuf_notnull(port);
  AddrList list = empty_list();
  int rc = resolve(host, portstr, true, &list);
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n", fn,
         host ? host : "", portstr, errno, rc, gai_strerror(rc));
    return -1;
  }
  int count = 0;
  for (struct addrinfo *ai = list.get(); ai; ai = ai->ai_next) count++;
  xlog(XLOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", fn, host ? host : "", portstr,
       count);
  // Sized for a socket on each address, while nfd counts those that really opened: with 3
  // addresses and 1 failure the array has 3 slots and nfd is 2.
  info->fds = static_cast<int *>(log_calloc(count > 0 ? count : 1, sizeof(int), fn));
  info->nfd = 0;
  bool inuse = false;
  for (struct addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
    int fd = listening_socket(ai, &inuse);
    if (fd >= 0) info->fds[info->nfd++] = fd;
  }
  if (info->nfd > 0) {
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(info, &fds);
    xlog(XLOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", fn, info->nfd,
         host ? host : "", portstr, info->nfd == 1 ? "" : "s", vbuf_notnull(&fds));
    vbuf_freeptr(&fds);
    return 0;
  }
  // A caller may try again every second while the port stays in use: one line, then summaries.
  if (inuse)
    net_log_repeated(XLOG_WARNING, std::string(fn) + ": bind to [" + (host ? host : "") + "]:" +
                                       portstr + " failed errno=" + std::to_string(EADDRINUSE));
  fdinfo_clear(info);
  return -1;
}

// With address given, only that record is tried and host is not resolved; without it, the
// addresses of host are tried in list order until one connects. The source list is built once and
// shared by the attempts. The timeout applies to each attempt: three silent addresses with a
// timeout of 10 can take 30 seconds.
int tcp_make_connection_unblocked(slice_t host, const vbuf_t *port, slice_t source, int sourceport,
                                  kiv_ipaddr_t *address, kiv_ipaddr_t *actual, int timeout,
                                  io_stop_func_t stop, void *stoparg) {
  const char *fn = "tcp_make_connection_unblocked";
  std::string hoststr(host.ptr ? host.ptr : "", host.len);
  std::string portstr = vbuf_notnull(port);
  AddrList sources = empty_list();
  // Without a source address or port the list stays empty and the kernel picks the local end at
  // connect. With only a port, resolve gets an empty host and gives wildcard addresses to bind.
  if (sourceport > 0 || source.len > 0) {
    std::string src(source.ptr ? source.ptr : "", source.len);
    std::string sport = sourceport > 0 ? std::to_string(sourceport) : "";
    int rc = resolve(src.c_str(), sport.c_str(), true, &sources);
    if (rc != 0) {
      std::string text = "getaddrinfo for " + (src.empty() ? std::string("0.0.0.0") : src);
      if (sourceport > 0) text += ":" + sport;
      net_log_repeated(XLOG_INFO, text + " failed: " + gai_strerror(rc));
      errno = EINVAL;
      return -1;
    }
  }
  if (address) {
    int pn = port_number(portstr.c_str());
    if (pn < 0) {
      errno = EINVAL;
      return -1;
    }
    // The port is written into the caller's own record and stays there whether or not the connect
    // works.
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&address->addr);
    if (sa->sa_family == AF_INET)
      reinterpret_cast<struct sockaddr_in *>(sa)->sin_port = htons(static_cast<uint16_t>(pn));
    else if (sa->sa_family == AF_INET6)
      reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_port = htons(static_cast<uint16_t>(pn));
    int fd = connect_to_address(sa->sa_family, SOCK_STREAM, 0, sa, address->addrlen, sources.get(),
                                timeout, stop, stoparg);
    // Copies the whole record, name and prio included, while the resolved path below sets only the
    // address.
    if (fd >= 0 && actual) ipaddr_copy(actual, address);
    return fd;
  }
  AddrList list = empty_list();
  int rc = resolve(hoststr.c_str(), portstr.c_str(), false, &list);
  if (rc != 0) {
    net_log_repeated(XLOG_INFO,
                     "getaddrinfo for " + hoststr + ":" + portstr + " failed: " + gai_strerror(rc));
    errno = EINVAL;
    return -1;
  }
  int count = 0;
  for (struct addrinfo *ai = list.get(); ai; ai = ai->ai_next) count++;
  xlog(XLOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", fn, hoststr.c_str(),
       portstr.c_str(), count);
  for (struct addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
    int fd = connect_to_address(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                                ai->ai_addrlen, sources.get(), timeout, stop, stoparg);
    if (fd < 0) {
      if (errno == ECANCELED) return -1;  // asked to stop: no next address
      continue;
    }
    if (actual) ipaddr_set(actual, ai->ai_addr, ai->ai_addrlen);
    return fd;
  }
  return -1;
}

// Passes a timeout of 0 and no stop function, so the connect blocks until the system itself gives
// up.
int tcp_make_connection3(slice_t host, const vbuf_t *port, slice_t source, int sourceport,
                         kiv_ipaddr_t *address) {
  return tcp_make_connection_unblocked(host, port, source, sourceport, address, nullptr, 0, nullptr,
                                       nullptr);
}

int tcp_make_connection2(slice_t host, const vbuf_t *port, slice_t source, int sourceport) {
  return tcp_make_connection3(host, port, source, sourceport, nullptr);
}

int tcp_make_connection(slice_t host, const vbuf_t *port) {
  slice_t none = {0, nullptr};
  return tcp_make_connection2(host, port, none, 0);
}

// On failure fd is already closed here, so a caller must not close or use it again. oldflags is
// filled before the mode changes, and F_SETFL is skipped when O_NONBLOCK is already on.
int tcp_set_nonblocking(int fd, int *oldflags) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    xlog(XLOG_WARNING, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", "tcp_set_nonblocking", fd,
         errno);
    close(fd);
    return -1;
  }
  if (oldflags) *oldflags = flags;
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    xlog(XLOG_WARNING, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", "tcp_set_nonblocking", fd,
         errno);
    close(fd);
    return -1;
  }
  return 0;
}
