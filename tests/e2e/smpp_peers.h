// Loopback SMPP peers for the end-to-end tests, written on raw sockets with the PDUs spelled out
// byte by byte (tests/protocol/smpp/smpp_pdu.h): an ESME that keeps its session open as long as
// the test wants (bind, submit, each answered or timed out), and an SMSC on a fixed port that
// answers binds, submits (with the statuses queued, or held back until released), enquire_links
// and unbinds and counts the submits it took. Every wait is bounded.
#ifndef KIV_TESTS_E2E_SMPP_PEERS_H
#define KIV_TESTS_E2E_SMPP_PEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/protocol/smpp/smpp_pdu.h"

namespace e2e {

constexpr uint32_t kSmppResp = 0x80000000u;
constexpr uint32_t kSmppBindTransmitter = 0x2, kSmppBindTransceiver = 0x9,
                   kSmppBindReceiver = 0x1, kSmppSubmitSm = 0x4, kSmppUnbind = 0x6,
                   kSmppEnquireLink = 0x15, kSmppDeliverSm = 0x5;

inline uint32_t SmppBe32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// One PDU read: its command id, status and sequence number.
struct SmppHeader {
  uint32_t id = 0, status = 0, trn = 0;
};

// A blocking ESME on 127.0.0.1:port.
class Esme {
 public:
  explicit Esme(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Esme() {
    if (fd_ >= 0) close(fd_);
  }
  Esme(const Esme &) = delete;
  Esme &operator=(const Esme &) = delete;

  bool connected() const { return fd_ >= 0; }
  // bind_transmitter: the status answered, or -1 when none came.
  long Bind(const std::string &user, const std::string &password) {
    Pdu p(kSmppBindTransmitter, ++trn_);
    p.str(user).str(password).str("").oct(0x34).oct(0).oct(0).str("");
    return Request(p.bytes());
  }
  // submit_sm from 4912345 to dest: the status answered, or -1 when none came.
  long Submit(const std::string &dest, const std::string &text) {
    Pdu p(kSmppSubmitSm, ++trn_);
    p.str("").oct(1).oct(1).str("4912345").oct(1).oct(1).str(dest);
    p.oct(0).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0);
    p.oct(static_cast<int>(text.size())).raw(text);
    return Request(p.bytes());
  }
  long Unbind() { return Request(Pdu(kSmppUnbind, ++trn_).bytes()); }

 private:
  // Send and wait up to 10 s for the answer of the same sequence number (other PDUs, such as
  // deliveries, are skipped).
  long Request(const std::string &bytes) {
    if (fd_ < 0 || send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return -1;
    const uint32_t trn = trn_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      while (in_.size() >= 16 && in_.size() >= SmppBe32(in_, 0)) {
        const uint32_t len = SmppBe32(in_, 0);
        SmppHeader h{SmppBe32(in_, 4), SmppBe32(in_, 8), SmppBe32(in_, 12)};
        in_.erase(0, len < 16 ? in_.size() : len);
        if ((h.id & kSmppResp) != 0 && h.trn == trn) return static_cast<long>(h.status);
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in_.append(buf, static_cast<size_t>(n));
    }
    return -1;
  }

  int fd_ = -1;
  uint32_t trn_ = 0;
  std::string in_;
};

// An SMSC listening on 127.0.0.1:port from construction until destruction.
class Smsc {
 public:
  explicit Smsc(int port) {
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
  ~Smsc() {
    stop_ = true;
    thread_.join();
    for (Conn &c : conns_)
      if (c.fd >= 0) close(c.fd);
    close(listener_);
  }
  Smsc(const Smsc &) = delete;
  Smsc &operator=(const Smsc &) = delete;

  bool ok() const { return ok_; }
  // The next submits are answered with these statuses (then 0).
  void QueueSubmitStatus(uint32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    statuses_.push_back(status);
  }
  int submits() const { return submits_; }
  // While held, submits are counted but not answered; releasing answers them all in order.
  void Hold() { hold_ = true; }
  void Release() { hold_ = false; }

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  bool Answer(Conn &c, const SmppHeader &h) {
    std::string out;
    bool keep = true;
    switch (h.id) {
      case kSmppBindTransmitter:
      case kSmppBindTransceiver:
      case kSmppBindReceiver:
        out = Pdu(h.id | kSmppResp, h.trn).str("smsc").bytes();
        break;
      case kSmppSubmitSm: {
        uint32_t status = 0;
        if (!statuses_.empty()) {
          status = statuses_.front();
          statuses_.pop_front();
        }
        Pdu r(kSmppSubmitSm | kSmppResp, h.trn, status);
        if (status == 0) r.str("m" + std::to_string(++ids_));
        submits_++;
        if (hold_) {
          held_.push_back({c.fd, r.bytes()});
          return true;
        }
        out = r.bytes();
        break;
      }
      case kSmppEnquireLink:
        out = Pdu(kSmppEnquireLink | kSmppResp, h.trn).bytes();
        break;
      case kSmppUnbind:
        out = Pdu(kSmppUnbind | kSmppResp, h.trn).bytes();
        keep = false;
        break;
      default:
        if ((h.id & kSmppResp) == 0) out = Pdu(h.id | kSmppResp, h.trn).bytes();
        break;
    }
    if (!out.empty()) (void)!send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    return keep;
  }

  void Run() {
    while (!stop_) {
      if (!hold_) {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &[fd, bytes] : held_)
          (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        held_.clear();
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Conn &c : conns_) fds.push_back({c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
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
        while (c.in.size() >= 16 && c.in.size() >= SmppBe32(c.in, 0)) {
          const uint32_t len = SmppBe32(c.in, 0);
          SmppHeader h{SmppBe32(c.in, 4), SmppBe32(c.in, 8), SmppBe32(c.in, 12)};
          c.in.erase(0, len < 16 ? c.in.size() : len);
          std::lock_guard<std::mutex> g(mu_);
          if (!Answer(c, h)) {
            close(c.fd);
            c.fd = -1;
            break;
          }
        }
      }
    }
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> submits_{0};
  std::atomic<bool> hold_{false};
  std::vector<std::pair<int, std::string>> held_;  // answers kept while held
  std::thread thread_;
  std::mutex mu_;
  std::deque<uint32_t> statuses_;
  int ids_ = 0;
  std::vector<Conn> conns_;
};

}  // namespace e2e

#endif  // KIV_TESTS_E2E_SMPP_PEERS_H
