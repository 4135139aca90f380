// Test helper: a connected TCP pair over the loopback address of one family, a free port, a
// listener on a port the kernel picks, and a plain connection to a port on 127.0.0.1.
#ifndef KIV_TESTS_BASE_LOOPBACK_H
#define KIV_TESTS_BASE_LOOPBACK_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP port on 127.0.0.1 that nothing uses right now; -1 when none. It is drawn at random below
// the kernel's range of ephemeral ports: a port the kernel picks is free only until a client
// socket of another test program (run beside this one) is given it, and the daemon a test starts
// binds its port a moment later.
inline int loopback_free_port(void) {
  int low = 32768;  // the ephemeral range's usual start
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 11000) low = lo;
    fclose(f);
  }
  static thread_local unsigned seed = 0;
  if (seed == 0)
    seed = (static_cast<unsigned>(getpid()) * 2654435761u) ^ static_cast<unsigned>(time(nullptr)) ^
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&seed));
  for (int attempt = 0; attempt < 200; attempt++) {
    seed = seed * 1103515245u + 12345u;
    const int port = 10000 + static_cast<int>((seed >> 8) % static_cast<unsigned>(low - 10000));
    // Not one this thread handed out lately: the caller may not have bound it yet.
    static thread_local int recent[64] = {};
    static thread_local unsigned next = 0;
    bool handed = false;
    for (int r : recent) handed = handed || r == port;
    if (handed) continue;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    if (bound) {
      recent[next++ % 64] = port;
      return port;
    }
  }
  return -1;
}

// A socket listening on 127.0.0.1 at a port the kernel picks (into *port); -1 when none could be
// made.
inline int loopback_listen(int backlog, int *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port (one try); -1 when it was refused.
inline int loopback_dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Connect *client to a one-shot listener on 127.0.0.1 or ::1 and accept it into *server.
// Returns 0, or -1 with both set to -1. Signal dispositions are left as they are.
inline int loopback_connect(int family, int *client, int *server) {
  *client = *server = -1;
  struct sockaddr_storage ss = {};
  socklen_t len;
  if (family == AF_INET) {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    len = sizeof *sin6;
  }
  int lfd = socket(family, SOCK_STREAM, 0);
  if (lfd < 0) return -1;
  auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
  if (bind(lfd, sa, len) == 0 && listen(lfd, 1) == 0 && getsockname(lfd, sa, &len) == 0) {
    *client = socket(family, SOCK_STREAM, 0);
    if (*client >= 0 && connect(*client, sa, len) == 0) *server = accept(lfd, nullptr, nullptr);
  }
  close(lfd);
  if (*server < 0) {
    if (*client >= 0) close(*client);
    *client = -1;
    return -1;
  }
  return 0;
}

// loopback_connect, with SIGPIPE ignored from then on, so a test can write to a peer that has
// gone.
inline int loopback_pair(int family, int *client, int *server) {
  signal(SIGPIPE, SIG_IGN);
  return loopback_connect(family, client, server);
}

#endif  // KIV_TESTS_BASE_LOOPBACK_H
