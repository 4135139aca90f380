// A busy HTTP connector. Each connection holds its instance thread for as long as it is open, and
// the instances take turns at the listening sockets only between connections: with every one of
// them serving, nobody accepts, and a new client would wait in the kernel's backlog until one is
// free. So the instances in the serving loop are counted per connector (http_busy_enter,
// http_busy_leave); the one whose connection makes the count reach INSTANCES starts an answerer
// thread. The answerer takes the connector's accept lock (free then: only an instance waiting for
// a connection holds it, and it holds it only in steps), and answers each new caller 503 with
// Connection: close and closes it; a WARNING goes through the repeat suppression (one line, then
// summaries), so the log says the connector is busy once a period, not once a connection.
//
// The first instance to leave stops the answerer and joins it before it goes back to the accept
// lock: the answerer never outlives the state that started it (the instance whose log it writes
// to is still serving), and a freed instance finds the lock again within one step.
//
// While a serving connection has been hung up on by its peer, its instance is about to be free:
// the answerer leaves new callers to it (in the backlog) rather than refusing them.
//
// A caller is checked as the accept checks it (the general deny list, the general allow list,
// ACCESS; loopback only when the connector has neither users nor ACCESS) and a refused one is
// closed without a word and logged as the accept logs a refusal; on a TLS connector, where a clear-text reply would mean nothing, every
// caller is closed unanswered.
//
// The counts are process-wide, per connector, under one lock of their own, taken alone; a join
// happens outside it.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/net/tcp.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "web/httpserver.h"

namespace {

constexpr int kStepMs = 100;

struct answerer_t {
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct busy_t {
  std::vector<connectorchild_t *> serving;
  std::unique_ptr<answerer_t> answerer;  // running while every instance serves
};

std::mutex busy_lock;
std::map<const connector_t *, busy_t> busy;  // guarded by busy_lock

// 503 and close.
void refuse(int fd) {
  static const char kBody[] = "All instances are busy, try again later.\r\n";
  const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
  connector_busy_answer(fd, reply.data(), reply.size());
}

void warn(connectorchild_t *cc) {
  // The same text for every refusal on the connector: the repeat suppression counts them as one.
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "http_server: connector ");
  vbuf_append(&text, cc->connector->name != nullptr ? cc->connector->name : "");
  vbuf_append_s_i_s(&text, ": all ", cc->connector->instances, " instances are busy, ");
  vbuf_append(&text, "further connections are refused with 503");
  periodic_entry(cc, XLOG_WARNING, &text);
  vbuf_freeptr(&text);
}

// One caller on the listening socket fd. REQUIRES: the accept lock held.
void take_caller(connectorchild_t *cc, int fd) {
  const int newfd = connector_busy_accept(cc, fd);
  if (newfd < 0) return;
  if (cc->connector->sslinfo != nullptr) {
    close(newfd);
    return;
  }
  warn(cc);
  refuse(newfd);
}

// Whether the answerer self is being stopped (an instance has left), or a serving connection of
// the connector has been hung up on (its instance is about to be free): either way the caller is
// left to the instance.
bool one_ending(const connector_t *c, const answerer_t *self) {
  std::lock_guard<std::mutex> hold(busy_lock);
  auto it = busy.find(c);
  if (it == busy.end() || it->second.answerer.get() != self) return true;
  for (connectorchild_t *serving : it->second.serving)
    if (http_peer_hung_up(serving)) return true;
  return false;
}

// One step at the listening sockets: waits up to kStepMs for callers and refuses each.
// REQUIRES: the accept lock held.
void listen_step(connectorchild_t *cc, const answerer_t *self) {
  const connector_t *c = cc->connector;
  std::vector<struct pollfd> pfds;
  if (fdinfo_isopen(&c->fd)) {
    pfds.resize(c->fd.nfd);
    const int n = fdinfo_set_pollfds(&c->fd, pfds.data());
    pfds.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (pfds.empty() || poll(pfds.data(), pfds.size(), kStepMs) <= 0) {
    if (pfds.empty()) poll(nullptr, 0, kStepMs);
    return;
  }
  if (one_ending(c, self)) {
    poll(nullptr, 0, kStepMs);
    return;
  }
  for (const pollfd &p : pfds)
    if ((p.revents & POLLIN) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
      take_caller(cc, p.fd);
}

// The answerer's thread: in steps, while it is not stopped, holds the accept lock and refuses the
// callers that arrive. cc is the instance that started it (serving until the answerer stops).
void answer(connectorchild_t *cc, answerer_t *self) {
  connector_t *c = cc->connector;
  thread_loglevel = connector_get_loglevels(c, nullptr);
  while (!self->stop.load(std::memory_order_acquire)) {
    if (pthread_mutex_trylock(&c->lock->mutex) != 0) {
      poll(nullptr, 0, kStepMs);  // someone else is at the listeners (a registration)
      continue;
    }
    listen_step(cc, self);
    mutex_unlock(c->lock);
  }
}

}  // namespace

void http_busy_enter(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  std::lock_guard<std::mutex> hold(busy_lock);
  busy_t &b = busy[cc->connector];
  b.serving.push_back(cc);
  if (static_cast<int>(b.serving.size()) < cc->connector->instances || b.answerer != nullptr)
    return;
  cc_log(cc, XLOG_DEBUG, "http_server: %s every instance serves, new callers are refused\n",
         cc->nameno);
  b.answerer = std::make_unique<answerer_t>();
  b.answerer->thread = std::thread(answer, cc, b.answerer.get());
}

void http_busy_leave(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  std::unique_ptr<answerer_t> stopped;
  {
    std::lock_guard<std::mutex> hold(busy_lock);
    auto it = busy.find(cc->connector);
    if (it == busy.end()) return;
    std::vector<connectorchild_t *> &serving = it->second.serving;
    serving.erase(std::remove(serving.begin(), serving.end(), cc), serving.end());
    stopped = std::move(it->second.answerer);
    if (serving.empty()) busy.erase(it);
  }
  if (stopped == nullptr) return;
  stopped->stop.store(true, std::memory_order_release);
  stopped->thread.join();
}
