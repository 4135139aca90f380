// Socket address records, accepting connections and the listening-socket sets.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"
#include "base/net/tcp.h"

// Holds socket addresses as raw bytes with a length, turns them into text, and manages sets of
// listening sockets. A record is set up by ipaddr_init, filled by ipaddr_set or ipaddr_copy, and
// has its name released by ipaddr_free; fd_accept fills one from the peer of a new connection. A
// set of descriptors is turned into poll entries by fdinfo_set_pollfds and ends in fdinfo_clear,
// which closes them.
void ipaddr_init(kiv_ipaddr_t *rec) {
  if (!rec) return;
  memset(rec, 0, sizeof *rec);
  vbuf_init0(&rec->name);
}

void ipaddr_free(kiv_ipaddr_t *rec) {
  if (rec) vbuf_freeptr(&rec->name);
}

void xinet_ntoa(const struct sockaddr *sa, char *buf, int size) {
  if (!sa || !buf || size <= 0) return;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, buf, size);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, buf, size);
}

void ipaddr_set(kiv_ipaddr_t *rec, const struct sockaddr *sa, socklen_t len) {
  if (!rec) return;
  // Clamped so that the copy below stays within the storage. Bytes past len keep their old
  // content, which ipaddr_compare does not look at.
  if (len > sizeof rec->addr) len = sizeof rec->addr;
  rec->addrlen = len;
  if (!sa) {
    memset(&rec->addr, 0, sizeof rec->addr);
    return;
  }
  memcpy(&rec->addr, sa, len);
  char text[INET6_ADDRSTRLEN] = "";
  xinet_ntoa(sa, text, sizeof text);
  xlog(XLOG_DEBUG2, "%s: saved address %s\n", "ipaddr_set", text);
}

void ipaddr_copy(kiv_ipaddr_t *dst, const kiv_ipaddr_t *src) {
  if (!dst || !src || dst == src) return;
  dst->addrlen = src->addrlen;
  memcpy(&dst->addr, &src->addr, sizeof dst->addr);
  vbuf_init(&dst->name);
  vbuf_appendbuf(&dst->name, &src->name);
  dst->prio = src->prio;
}

int ipaddr_compare(const kiv_ipaddr_t *a, const kiv_ipaddr_t *b) {
  if (!a || !b) return 0;
  return a->addrlen == b->addrlen && memcmp(&a->addr, &b->addr, a->addrlen) == 0 ? 1 : 0;
}

void ipaddr_name(const kiv_ipaddr_t *rec, char *buf, int size, int numeric) {
  if (!buf || size <= 0) return;
  buf[0] = 0;
  if (!rec) return;
  const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&rec->addr);
  int rc = EAI_NONAME;
  // NI_NAMEREQD turns a missing reverse name into an error, which leads to the numeric call below.
  // rc starts out as a failure so that a numeric request goes straight there.
  if (!numeric) rc = getnameinfo(sa, rec->addrlen, buf, size, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) rc = getnameinfo(sa, rec->addrlen, buf, size, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) snprintf(buf, size, "?, rc %d", rc);
}

int fd_accept(int listenfd, vbuf_t *remote, kiv_ipaddr_t *addr, char *portbuf, int portsize) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int fd = accept(listenfd, reinterpret_cast<struct sockaddr *>(&ss), &len);
  const int err = errno;  // the caller tells a gone caller (EAGAIN) from a real failure by it
  xlog(XLOG_DEBUG2, "%s: accept(%d) returned new fd %d with remote address size %d\n", "fd_accept",
       listenfd, fd, static_cast<int>(len));
  if (fd < 0) {
    errno = err;
    return -1;
  }
  const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&ss);
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  if (remote) {
    vbuf_init(remote);
    vbuf_append(remote, host);
  }
  if (portbuf && portsize > 0) snprintf(portbuf, portsize, "%s", port);
  if (addr) ipaddr_set(addr, sa, len);
  return fd;
}

// Leaving fds null and nfd 0 means that a second call closes nothing and fdinfo_isopen returns 0.
void fdinfo_clear(fdinfo_t *info) {
  if (!info) return;
  for (int i = 0; i < info->nfd; i++) {
    xlog(XLOG_DEBUG2, "%s: close socket %d\n", "fdinfo_clear", info->fds[i]);
    close(info->fds[i]);
  }
  free(info->fds);
  info->fds = nullptr;
  info->nfd = 0;
}

int fdinfo_isopen(const fdinfo_t *info) {
  return info && info->nfd > 0 ? 1 : 0;
}

void fdinfo_print(const fdinfo_t *info, vbuf_t *out) {
  if (!info || !out) return;
  for (int i = 0; i < info->nfd; i++) {
    char num[16];
    // The separator goes before each entry but the first: descriptors 5 and 6 print as 5/6.
    snprintf(num, sizeof num, "%s%d", i ? "/" : "", info->fds[i]);
    vbuf_append(out, num);
  }
}

int fdinfo_set_pollfds(const fdinfo_t *info, struct pollfd *pfds) {
  if (!info || !pfds) return 0;
  for (int i = 0; i < info->nfd; i++) {
    pfds[i].fd = info->fds[i];
    pfds[i].events = POLLIN;
    pfds[i].revents = 0;
  }
  return info->nfd;
}

void tcp_freeaddrinfo_ptr(struct addrinfo **aip) {
  if (!aip || !*aip) return;
  freeaddrinfo(*aip);
  *aip = nullptr;
}
