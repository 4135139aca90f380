// A busy incoming SMPP connector. Each session holds its instance for as long as it is open, and
// the instances take turns at the listening sockets only between sessions: with every one of them
// serving, nobody accepts, and a new client would hang in the kernel's backlog until one is free.
// So the instances serving a session are counted per connector (connector_busy_enter,
// connector_busy_leave); the one whose session makes the count reach INSTANCES starts an answerer
// thread. The answerer takes the connector's accept lock in steps (free then: only an instance
// waiting for a connection holds it), accepts each new caller, waits for its first PDU for at
// most FIRSTREQUESTTIMEOUT seconds, and, once the caller has been held kHoldMs (an instance
// notices a peer that went only at its next read: a client that closed and comes again at once
// is to be served by the instance it left), answers a bind with the bind's response and
// ESME_RBINDFAIL (any other request with generic_nack and the same status) and closes it. A
// WARNING goes through the repeat suppression: the log says the connector is busy once a period,
// not once a caller.
//
// The first instance to leave stops the answerer and joins it before it goes back to the accept
// lock: the answerer never outlives the sessions that started it (the instance whose log it
// writes to is still serving), and a freed instance finds the lock again within one step. Callers
// not refused yet then are handed to the next accept (connector_busy_take_handed) with their
// bytes unread: the answerer only peeks.
//
// A caller is checked as the accept checks it (the general deny list, the general allow list,
// ACCESS; loopback only when the connector has neither users nor ACCESS) and a refused one is
// closed without a word, and logged as the accept logs a refusal; on a TLS connector, where a clear-text answer would mean nothing, every
// caller is closed unanswered.
//
// The serving sets are process-wide, per connector, under one lock of their own, taken alone; a
// join happens outside it. Entering and leaving are idempotent per instance.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/net/tcp.h"
#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"

namespace {

constexpr int kTypeIncoming = 1;
constexpr int kConntypeModem = 2;
constexpr int kStepMs = 100;
// How long a caller is held before it is refused: an instance notices a peer that went away only
// at its next read, and a client that closed and comes again at once is to be handed to it.
constexpr long kHoldMs = 1500;
constexpr size_t kMaxWaiting = 64;     // callers waiting for their first PDU at once
constexpr int kDefaultWaitSecs = 5;    // FIRSTREQUESTTIMEOUT 0: the wait is still bounded
constexpr uint32_t kResp = 0x80000000u, kGenericNack = 0x80000000u;
constexpr uint32_t kBindFail = 0x0D;   // ESME_RBINDFAIL
constexpr size_t kHeader = 16;

struct answerer_t {
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct busy_t {
  std::set<const connectorchild_t *> serving;
  std::unique_ptr<answerer_t> answerer;  // running while every instance serves
};

std::mutex busy_lock;
std::map<const connector_t *, busy_t> busy;  // guarded by busy_lock

// A caller accepted by the answerer, until its first PDU header arrived or its time ran out.
struct caller_t {
  int fd;
  long accepted_ms, deadline_ms;
  bool whole = false;  // its first header is there (peeked): no longer polled, refused when held
};

// Callers the answerer accepted but had not refused when it stopped, for the next accept.
std::map<const connector_t *, std::vector<int>> handed;  // guarded by busy_lock

bool answered_here(const connector_t *c) {
  return c != nullptr && c->type == kTypeIncoming && c->protocol == PROTOCOL_SMPP &&
         c->conntype != kConntypeModem;
}

long now_ms() {
  struct timespec now;
  get_timing_secs(&now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

void put32(std::string *s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>(v >> shift & 0xff));
}

bool is_bind(uint32_t id) { return id == 0x1 || id == 0x2 || id == 0x9; }

// The refusal of the request whose header is head: the bind's response without a body, or a
// generic_nack, with ESME_RBINDFAIL and the request's sequence number; then the close. What the
// caller sent beyond the header is read away first, so that the close does not reset the answer
// away.
void refuse(int fd, const std::string &head) {
  const uint32_t id = be32(head, 4);
  std::string pdu;
  put32(&pdu, kHeader);
  put32(&pdu, is_bind(id) ? id | kResp : kGenericNack);
  put32(&pdu, kBindFail);
  put32(&pdu, be32(head, 12));
  connector_busy_answer(fd, pdu.data(), pdu.size());
}

void warn(connectorchild_t *cc) {
  // The same text for every refusal on the connector: the repeat suppression counts them as one.
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "connector_busy: connector ");
  vbuf_append(&text, cc->connector->name != nullptr ? cc->connector->name : "");
  vbuf_append_s_i_s(&text, ": all ", cc->connector->instances,
                    " instances are busy, further binds are refused with ESME_RBINDFAIL");
  periodic_entry(cc, XLOG_WARNING, &text);
  vbuf_freeptr(&text);
}

// One caller on the listening socket fd, added to the waiting ones. REQUIRES: the accept lock.
void take_caller(connectorchild_t *cc, int fd, std::vector<caller_t> *waiting) {
  const connector_t *c = cc->connector;
  const int newfd = connector_busy_accept(cc, fd);
  if (newfd < 0) return;
  if (c->sslinfo != nullptr || waiting->size() >= kMaxWaiting) {
    close(newfd);
    return;
  }
  const int secs = c->firstrequesttimeout > 0 ? c->firstrequesttimeout : kDefaultWaitSecs;
  const long now = now_ms();
  waiting->push_back(caller_t{newfd, now, now + secs * 1000L});
}

// Looks at what a waiting caller sent (peeked: a caller handed on is read from its start); true
// when it is done with (refused, or gone).
bool look_at_caller(connectorchild_t *cc, caller_t *w, long now) {
  char buf[kHeader];
  const ssize_t got = recv(w->fd, buf, kHeader, MSG_DONTWAIT | MSG_PEEK);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    close(w->fd);
    return true;
  }
  w->whole = got == static_cast<ssize_t>(kHeader);
  if (!w->whole || now - w->accepted_ms < kHoldMs) return false;
  warn(cc);
  refuse(w->fd, std::string(buf, kHeader));
  return true;
}

// One step: up to kStepMs for callers at the listening sockets (when the accept lock could be
// had) and for the first PDUs of the waiting ones.
void answer_step(connectorchild_t *cc, std::vector<caller_t> *waiting) {
  connector_t *c = cc->connector;
  const bool locked = pthread_mutex_trylock(&c->lock->mutex) == 0;
  std::vector<struct pollfd> pfds;
  if (locked && fdinfo_isopen(&c->fd)) {
    pfds.resize(c->fd.nfd);
    pfds.resize(fdinfo_set_pollfds(&c->fd, pfds.data()));
  }
  const size_t listeners = pfds.size();
  constexpr size_t kNotPolled = static_cast<size_t>(-1);
  std::vector<size_t> polled(waiting->size(), kNotPolled);  // index in pfds
  for (size_t i = 0; i < waiting->size(); i++) {
    if ((*waiting)[i].whole) continue;
    polled[i] = pfds.size();
    pfds.push_back(pollfd{(*waiting)[i].fd, POLLIN, 0});
  }
  const int n = poll(pfds.empty() ? nullptr : pfds.data(), pfds.size(), kStepMs);
  const size_t before = waiting->size();
  if (n > 0) {
    for (size_t i = 0; i < listeners; i++) {
      const short ev = pfds[i].revents;
      if ((ev & POLLIN) != 0 && (ev & (POLLERR | POLLHUP | POLLNVAL)) == 0)
        take_caller(cc, pfds[i].fd, waiting);
    }
  }
  if (locked) mutex_unlock(c->lock);
  const long now = now_ms();
  std::vector<caller_t> left;
  for (size_t i = 0; i < waiting->size(); i++) {
    caller_t &w = (*waiting)[i];
    const bool ready = i < before && polled[i] != kNotPolled && pfds[polled[i]].revents != 0;
    const bool held_long = i < before && w.whole && now - w.accepted_ms >= kHoldMs;
    if ((ready || held_long) && look_at_caller(cc, &w, now)) continue;
    if (!w.whole && now >= w.deadline_ms) {  // a whole header is answered once held
      close(w.fd);
      continue;
    }
    left.push_back(w);
  }
  waiting->swap(left);
}

// The answerer's thread: in steps, while it is not stopped. cc is the instance that started it
// (serving until the answerer stops).
void answer(connectorchild_t *cc, answerer_t *self) {
  thread_loglevel = connector_get_loglevels(cc->connector, nullptr);
  std::vector<caller_t> waiting;
  while (!self->stop.load(std::memory_order_acquire)) answer_step(cc, &waiting);
  // Not refused yet: handed to the instance that freed, their bytes still unread.
  std::lock_guard<std::mutex> hold(busy_lock);
  for (const caller_t &w : waiting) handed[cc->connector].push_back(w.fd);
}

}  // namespace

void connector_busy_enter(connectorchild_t *cc) {
  if (cc == nullptr || !answered_here(cc->connector)) return;
  std::lock_guard<std::mutex> hold(busy_lock);
  busy_t &b = busy[cc->connector];
  b.serving.insert(cc);
  if (static_cast<int>(b.serving.size()) < cc->connector->instances || b.answerer != nullptr)
    return;
  cc_log(cc, XLOG_DEBUG, "%s: %s every instance serves, new binds are refused\n",
         "connector_busy_enter", cc->nameno);
  b.answerer = std::make_unique<answerer_t>();
  b.answerer->thread = std::thread(answer, cc, b.answerer.get());
}

void connector_busy_leave(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  std::unique_ptr<answerer_t> stopped;
  {
    std::lock_guard<std::mutex> hold(busy_lock);
    auto it = busy.find(cc->connector);
    if (it == busy.end() || it->second.serving.erase(cc) == 0) return;
    stopped = std::move(it->second.answerer);
    if (it->second.serving.empty()) busy.erase(it);
  }
  if (stopped == nullptr) return;
  stopped->stop.store(true, std::memory_order_release);
  stopped->thread.join();
}

int connector_busy_take_handed(const connector_t *c) {
  std::lock_guard<std::mutex> hold(busy_lock);
  auto it = handed.find(c);
  if (it == handed.end()) return -1;
  const int fd = it->second.front();
  it->second.erase(it->second.begin());
  if (it->second.empty()) handed.erase(it);
  return fd;
}
