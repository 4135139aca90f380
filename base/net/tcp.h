// TCP listeners, connections and socket address records.
//
// Incoming connectors listen on every address that their host resolves to (IPv4 and IPv6);
// outgoing connectors connect to a host and port, optionally from a source address and port,
// trying each resolved address in turn, with a connect time-out that the caller can cut short
// through a stop function. Ports are numbers or service names, in listening and connecting alike.
//
// All functions work on the caller's descriptors and records; nothing here is shared or locked.
// No descriptor is left open on failure.
#ifndef KIV_BASE_TCP_H
#define KIV_BASE_TCP_H

#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include "base/io.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

// A socket address record, shared by access checks, logs and the DNS layer.
typedef struct kiv_ipaddr_s {
  socklen_t addrlen;             // 0 when empty
  struct sockaddr_storage addr;  // IPv4 or IPv6 address
  vbuf_t name;                   // host name it belongs to (DNS layer)
  uint16_t prio;                 // MX preference of its record (DNS layer)
} kiv_ipaddr_t;

// The listening sockets of an incoming connector.
typedef struct fdinfo_s {
  int nfd;   // number of sockets
  int *fds;  // owned array of nfd descriptors
} fdinfo_t;

// Initialise / release a record's name (the record itself is the caller's).
void ipaddr_init(kiv_ipaddr_t *addr);
void ipaddr_free(kiv_ipaddr_t *addr);

// The addresses of host for stream sockets (getaddrinfo with flags added to the hints, such as
// AI_ADDRCONFIG or AI_NUMERICHOST; "localhost" is both loopback addresses). Returns the
// getaddrinfo code; on 0 the caller frees *res with freeaddrinfo. An empty host is EAI_NONAME.
int tcp_resolve(const char *host, int flags, struct addrinfo **res);

// One listening socket per address of host (null: all local addresses) and port; 0 when at least
// one listens, -1 otherwise.
int tcp_make_listener(const char *host, const vbuf_t *port, fdinfo_t *info);

// Connect to host:port (or to *address with the given port when address is not null), from the
// source address/port when given, with a time-out in seconds (<= 0: blocking connect). Returns the
// connected descriptor (blocking mode, TCP_NODELAY) or -1 with errno set (ETIMEDOUT after the
// time-out, ECANCELED when stop said so); *actual gets the address
// that answered.
int tcp_make_connection_unblocked(slice_t host, const vbuf_t *port, slice_t source, int sourceport,
                                  kiv_ipaddr_t *address, kiv_ipaddr_t *actual, int timeout,
                                  io_stop_func_t stop, void *stoparg);
int tcp_make_connection3(slice_t host, const vbuf_t *port, slice_t source, int sourceport,
                         kiv_ipaddr_t *address);
int tcp_make_connection2(slice_t host, const vbuf_t *port, slice_t source, int sourceport);
int tcp_make_connection(slice_t host, const vbuf_t *port);

// Add O_NONBLOCK; 0 with the previous flags in *oldflags. On failure the descriptor is closed, -1.
int tcp_set_nonblocking(int fd, int *oldflags);

// Accept one connection: the numeric peer address into remote, the numeric port into portbuf
// (portsize bytes, terminated), the record into *addr. The new descriptor or -1.
int fd_accept(int listenfd, vbuf_t *remote, kiv_ipaddr_t *addr, char *portbuf, int portsize);

void fdinfo_clear(fdinfo_t *info);
int fdinfo_isopen(const fdinfo_t *info);
// Append the descriptors as decimal numbers separated by "/".
void fdinfo_print(const fdinfo_t *info, vbuf_t *out);
// One entry per socket polling for input; returns nfd. REQUIRES: room for nfd entries.
int fdinfo_set_pollfds(const fdinfo_t *info, struct pollfd *pfds);

// Store an address (null clears the address bytes).
void ipaddr_set(kiv_ipaddr_t *rec, const struct sockaddr *sa, socklen_t len);
void ipaddr_copy(kiv_ipaddr_t *dst, const kiv_ipaddr_t *src);
// 1 when lengths and address bytes are equal.
int ipaddr_compare(const kiv_ipaddr_t *a, const kiv_ipaddr_t *b);
// Host name (reverse lookup) or numeric text when asked or when the lookup fails; "?, rc N" when
// even that fails. Always terminated within size.
void ipaddr_name(const kiv_ipaddr_t *rec, char *buf, int size, int numeric);
// Numeric text of an IPv4 or IPv6 address; other families leave buf untouched.
void xinet_ntoa(const struct sockaddr *sa, char *buf, int size);
void tcp_freeaddrinfo_ptr(struct addrinfo **aip);

#endif  // KIV_BASE_TCP_H
