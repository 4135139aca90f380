// Test helper: the two SMPP peers of a gateway on loopback, shared by the session tests and the
// end-to-end tests of kivd. EsmeClient connects to an incoming connector (from a chosen loopback
// source if asked), writes raw PDUs and reads the answers, or sends a request and waits for its
// answer; SmscPeer listens for an outgoing connector, answers its binds, submits, enquire_links
// and unbinds as told, and records every PDU it reads. SmscPeer runs one poll thread; what it
// records and its answer settings are guarded by its mutex. Every wait is bounded.
#ifndef KIV_TESTS_PROTOCOL_SMPP_SMPP_PEERS_H
#define KIV_TESTS_PROTOCOL_SMPP_SMPP_PEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/smpp/smpp_pdu.h"
#include "tests/support/waiting.h"

namespace smpppeer {

using testwait::Clock;
using testwait::MsecsSince;
using testwait::WaitUntil;

constexpr uint32_t kResp = 0x80000000u;
constexpr uint32_t kBindReceiver = 0x1, kBindTransmitter = 0x2, kBindTransceiver = 0x9;
constexpr uint32_t kSubmitSm = 0x4, kDeliverSm = 0x5, kUnbind = 0x6, kEnquireLink = 0x15,
                   kDataSm = 0x103;

inline uint32_t Be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// One PDU as a peer read it.
struct Got {
  int conn = 0;
  uint32_t id = 0, status = 0, trn = 0;
  std::string body;
  long at_ms = 0;
};

// A client of an incoming connector on loopback.
class EsmeClient {
 public:
  // To 127.0.0.1:port, retried for up to 5 s while nobody listens yet.
  explicit EsmeClient(int port) {
    WaitUntil(
        [&] {
          fd_ = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a = {};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
          close(fd_);
          fd_ = -1;
          return false;
        },
        5000);
  }
  // From the loopback source address given (IPv4 or IPv6) to the loopback of its family, once.
  EsmeClient(const char *source, int port) {
    sockaddr_storage src = {}, dst = {};
    socklen_t len = 0;
    auto *s4 = reinterpret_cast<sockaddr_in *>(&src);
    auto *d4 = reinterpret_cast<sockaddr_in *>(&dst);
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&src);
    auto *d6 = reinterpret_cast<sockaddr_in6 *>(&dst);
    if (inet_pton(AF_INET, source, &s4->sin_addr) == 1) {
      s4->sin_family = d4->sin_family = AF_INET;
      d4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      d4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, source, &s6->sin6_addr) == 1) {
      s6->sin6_family = d6->sin6_family = AF_INET6;
      d6->sin6_addr = in6addr_loopback;
      d6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
    }
    fd_ = socket(src.ss_family, SOCK_STREAM, 0);
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr *>(&src), len) != 0 ||
                     connect(fd_, reinterpret_cast<sockaddr *>(&dst), len) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~EsmeClient() {
    if (fd_ >= 0) close(fd_);
  }
  EsmeClient(const EsmeClient &) = delete;
  EsmeClient &operator=(const EsmeClient &) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string &bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next PDU within timeout_ms; false when none came whole (a close sets closed).
  bool Read(Got *r, int timeout_ms = 3000) {
    std::string head;
    if (!ReadN(16, &head, timeout_ms)) return false;
    const uint32_t len = Be32(head, 0);
    r->id = Be32(head, 4);
    r->status = Be32(head, 8);
    r->trn = Be32(head, 12);
    r->body.clear();
    return len < 16 || len > 4096 || ReadN(len - 16, &r->body, timeout_ms);
  }
  // Whether the gateway closed the link within timeout_ms (bytes before the close are dropped).
  bool ClosedWithin(int timeout_ms) {
    std::string junk;
    for (const Clock::time_point start = Clock::now(); MsecsSince(start) < timeout_ms;) {
      if (closed_) return true;
      ReadN(1, &junk, 100);
    }
    return closed_;
  }
  // Whether the gateway closed the link within timeout_ms without writing a byte first.
  bool ClosedSilently(int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    if (recv(fd_, &c, 1, 0) > 0) return false;
    closed_ = true;
    return true;
  }
  // Nothing arrives within ms (and the link stays).
  bool Silent(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  // Requests with the next sequence number, each answering the status of its response or -1
  // when none came within 10 s (other PDUs on the way, such as deliveries, are skipped).
  long Bind(const std::string &user, const std::string &password,
            uint32_t id = kBindTransmitter) {
    Pdu p(id, ++trn_);
    p.str(user).str(password).str("").oct(0x34).oct(0).oct(0).str("");
    return Request(p.bytes());
  }
  long Submit(const std::string &source, const std::string &dest, const std::string &text) {
    Pdu p(kSubmitSm, ++trn_);
    p.str("").oct(1).oct(1).str(source).oct(1).oct(1).str(dest);
    p.oct(0).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0);
    p.oct(static_cast<int>(text.size())).raw(text);
    return Request(p.bytes());
  }
  long Enquire() { return Request(Pdu(kEnquireLink, ++trn_).bytes()); }
  long Unbind() { return Request(Pdu(kUnbind, ++trn_).bytes()); }

 private:
  long Request(const std::string &bytes) {
    if (fd_ < 0 || !Send(bytes)) return -1;
    const Clock::time_point start = Clock::now();
    for (;;) {
      const long left = 10000 - MsecsSince(start);
      Got r;
      if (left <= 0 || !Read(&r, static_cast<int>(left))) return -1;
      if ((r.id & kResp) != 0 && r.trn == trn_) return static_cast<long>(r.status);
    }
  }
  bool ReadN(size_t n, std::string *out, int timeout_ms) {
    const Clock::time_point start = Clock::now();
    while (out->size() < n) {
      const long left = timeout_ms - MsecsSince(start);
      if (left <= 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
      if (got <= 0) {
        closed_ = true;
        return false;
      }
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
  uint32_t trn_ = 0;
};

// The SMSC side. Binds are answered with the bind statuses queued (then 0); submits with the
// submit statuses queued (then 0) and the message id set, or held back until Release while
// holding.
class SmscPeer {
 public:
  explicit SmscPeer(int port) : start_(Clock::now()) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          listen(listener_, 8) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~SmscPeer() {
    stop_ = true;
    thread_.join();
    for (Conn &c : conns_)
      if (c.fd >= 0) close(c.fd);
    close(listener_);
  }
  SmscPeer(const SmscPeer &) = delete;
  SmscPeer &operator=(const SmscPeer &) = delete;
  bool ok() const { return ok_; }
  void QueueBindStatus(uint32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    bind_statuses_.push_back(status);
  }
  void QueueSubmitStatus(uint32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    submit_statuses_.push_back(status);
  }
  void SetMessageId(const std::string &id) {
    std::lock_guard<std::mutex> g(mu_);
    message_id_ = id;
  }
  // Hold the answers to submits back (true) until Release.
  void HoldSubmits(bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = hold;
  }
  // Answer the submits held so far, with status.
  void Release(uint32_t status = 0) {
    std::lock_guard<std::mutex> g(mu_);
    for (const Got &p : held_) Write(p.conn, Answer(p.id, status, p.trn));
    held_.clear();
  }
  // Write bytes on the latest connection.
  void SendRaw(const std::string &bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (!conns_.empty()) Write(static_cast<int>(conns_.size()) - 1, bytes);
  }
  std::vector<Got> Of(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Got> out;
    for (const Got &p : got_)
      if (p.id == id) out.push_back(p);
    return out;
  }
  bool WaitFor(uint32_t id, size_t n, int timeout_ms) {
    return WaitUntil([&] { return Of(id).size() >= n; }, timeout_ms);
  }
  // The submit_sm PDUs read so far.
  int submits() { return static_cast<int>(Of(kSubmitSm).size()); }
  // Whether every connection seen so far is closed.
  bool AllClosed() {
    std::lock_guard<std::mutex> g(mu_);
    for (const Conn &c : conns_)
      if (c.fd >= 0) return false;
    return !conns_.empty();
  }

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  std::string Answer(uint32_t id, uint32_t status, uint32_t trn) const {
    const bool message = id == kSubmitSm || id == kDataSm;
    std::string body = status == 0 && message ? message_id_ + '\0' : "";
    return Pdu(id | kResp, trn, status).raw(body).bytes();
  }
  void Write(int conn, const std::string &bytes) {
    if (conn >= 0 && conn < static_cast<int>(conns_.size()) && conns_[conn].fd >= 0)
      (void)!send(conns_[conn].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Answer one PDU (under mu_); false when the connection closes after it.
  bool Respond(int conn, const Got &p) {
    switch (p.id) {
      case kBindReceiver:
      case kBindTransmitter:
      case kBindTransceiver: {
        uint32_t status = 0;
        if (!bind_statuses_.empty()) {
          status = bind_statuses_.front();
          bind_statuses_.pop_front();
        }
        Write(conn, Pdu(p.id | kResp, p.trn, status).raw(status == 0 ? B("smsc\0") : "").bytes());
        return true;
      }
      case kSubmitSm:
      case kDataSm: {
        if (hold_) {
          held_.push_back(p);
          return true;
        }
        uint32_t status = 0;
        if (!submit_statuses_.empty()) {
          status = submit_statuses_.front();
          submit_statuses_.pop_front();
        }
        Write(conn, Answer(p.id, status, p.trn));
        return true;
      }
      case kEnquireLink:
        Write(conn, Pdu(kEnquireLink | kResp, p.trn).bytes());
        return true;
      case kUnbind:
        Write(conn, Pdu(kUnbind | kResp, p.trn).bytes());
        return false;
      default:
        return true;
    }
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const Conn &c : conns_)
          fds.push_back({c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      if (fds[0].revents & POLLIN) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0) conns_.push_back(Conn{fd, {}});
      }
      for (size_t k = 1; k < fds.size(); k++) {
        Conn &c = conns_[k - 1];
        if (fds[k].revents == 0 || c.fd < 0) continue;
        char buf[4096];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        while (c.in.size() >= 16 && c.in.size() >= Be32(c.in, 0)) {
          const uint32_t len = std::max<uint32_t>(Be32(c.in, 0), 16);
          Got p;
          p.conn = static_cast<int>(k - 1);
          p.id = Be32(c.in, 4);
          p.status = Be32(c.in, 8);
          p.trn = Be32(c.in, 12);
          p.body = c.in.substr(16, len - 16);
          p.at_ms = MsecsSince(start_);
          c.in.erase(0, len);
          got_.push_back(p);
          if (!Respond(p.conn, p)) {
            close(c.fd);
            c.fd = -1;
            break;
          }
        }
      }
    }
  }

  Clock::time_point start_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<Got> got_, held_;
  std::deque<uint32_t> bind_statuses_, submit_statuses_;
  std::string message_id_ = "m1";
  bool hold_ = false;
  std::thread thread_;
};

}  // namespace smpppeer

#endif  // KIV_TESTS_PROTOCOL_SMPP_SMPP_PEERS_H
