// Durable acknowledgements: with PERSISTFILES on, a submit_sm_resp 0 leaves kivd only once the
// message is on disk. Raw-socket ESMEs keep a window of submits open on several sessions while
// kivd is killed with SIGKILL; every message_id that came back must be in the store after a
// restart, once, and the ids handed out after the restart must not repeat those of before (a
// repeated id would overwrite a stored message). Two rounds of load and kill, then a stop and
// `kivd --exportxml`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_gateway.h"

using namespace kivdtest;

namespace {

constexpr uint32_t kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kResp = 0x80000000;

void Put32(std::string *out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

uint32_t Get32(const std::string &in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string Pdu(uint32_t id, uint32_t seq, const std::string &body) {
  std::string pdu;
  Put32(&pdu, static_cast<uint32_t>(16 + body.size()));
  Put32(&pdu, id);
  Put32(&pdu, 0);
  Put32(&pdu, seq);
  return pdu + body;
}

std::string CString(const std::string &s) { return s + '\0'; }

std::string BindBody() {
  return CString("loadesme") + CString("secret") + CString("") + '\x34' + '\0' + '\0' + CString("");
}

// submit_sm from 4912345 to a destination of the message's own, text "load <n>".
std::string SubmitBody(int session, int n) {
  const std::string text = "load " + std::to_string(session) + "/" + std::to_string(n);
  std::string body = CString("") + '\x01' + '\x01' + CString("4912345") + '\x01' + '\x01' +
                     CString("4917" + std::to_string(1000000 + session * 100000 + n));
  body += std::string("\0\0\0", 3);  // esm_class, protocol_id, priority_flag
  body += CString("") + CString("");  // schedule_delivery_time, validity_period
  body += std::string("\0\0\0\0", 4);  // registered_delivery, replace, data_coding, default msg
  body += static_cast<char>(text.size());
  return body + text;
}

// One ESME session on a raw loopback socket; every wait is bounded by the deadline given.
class Session {
 public:
  explicit Session(int port) : client_(port) {}
  bool ok() const { return client_.fd >= 0; }

  bool Write(const std::string &bytes, int ms) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd pfd = {client_.fd, POLLOUT, 0};
      if (poll(&pfd, 1, ms) <= 0) return false;
      ssize_t n = send(client_.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole PDU, or "" when the connection ended or nothing came within ms.
  std::string Read(int ms) {
    for (;;) {
      if (buf_.size() >= 16) {
        uint32_t len = Get32(buf_, 0);
        if (len < 16 || len > 100016) return "";
        if (buf_.size() >= len) {
          std::string pdu = buf_.substr(0, len);
          buf_.erase(0, len);
          return pdu;
        }
      }
      pollfd pfd = {client_.fd, POLLIN, 0};
      if (poll(&pfd, 1, ms) <= 0) return "";
      char chunk[16384];
      ssize_t n = recv(client_.fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  Client client_;
  std::string buf_;
};

// What the sessions of one round got back.
struct Round {
  std::mutex lock;
  std::vector<std::string> acked;  // message ids of submit_sm_resp 0
  std::atomic<int> acks{0};
  std::atomic<int> refused{0};     // submit_sm_resp with another status
  std::atomic<int> in_flight{0};   // submits left unanswered when the sessions ended
  std::atomic<bool> bound_failed{false};
};

// Submit with a window of `window` until the connection ends or `secs` pass.
void Load(int port, int session, int window, int secs, Round *round) {
  Session s(port);
  if (!s.ok() || !s.Write(Pdu(kBindTransmitter, 1, BindBody()), 5000)) {
    round->bound_failed = true;
    return;
  }
  std::string resp = s.Read(10000);
  if (resp.size() < 16 || Get32(resp, 4) != (kBindTransmitter | kResp) || Get32(resp, 8) != 0) {
    round->bound_failed = true;
    return;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  uint32_t seq = 2;
  int sent = 0, open = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string batch;
    for (; open < window; open++) batch += Pdu(kSubmitSm, seq++, SubmitBody(session, sent++));
    if (!batch.empty() && !s.Write(batch, 5000)) break;
    std::string pdu = s.Read(5000);
    if (pdu.empty()) break;
    if (Get32(pdu, 4) != (kSubmitSm | kResp)) continue;
    open--;
    if (Get32(pdu, 8) == 0 && pdu.size() > 16) {
      std::string id = pdu.substr(16);
      id = id.substr(0, id.find('\0'));
      std::lock_guard<std::mutex> hold(round->lock);
      round->acked.push_back(id);
      round->acks++;
    } else {
      round->refused++;
    }
  }
  round->in_flight += open;
}

}  // namespace

TEST(SmppKill, EveryAcknowledgedSubmitOutlivesASigkill) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "PERSISTFILES=1\n", "INSTANCES=4\n"));
  const int kSessions = 4, kWindow = 50;
  const int kill_after[] = {300, 1000};  // acknowledgements before the kill, per round

  std::set<std::string> acked;  // over both rounds
  int started = 0;
  for (int r = 0; r < 2; r++) {
    SCOPED_TRACE("round " + std::to_string(r + 1));
    e2e::Gateway gateway(p, port, ++started);
    ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
    Round round;
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; s++)
      sessions.emplace_back(Load, port, r * kSessions + s, kWindow, 60, &round);
    const auto from = std::chrono::steady_clock::now();
    bool loaded = eventually([&] { return round.acks >= kill_after[r] || round.bound_failed; }, 60);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    gateway.Kill();
    for (auto &t : sessions) t.join();
    ASSERT_FALSE(round.bound_failed) << p.log();
    ASSERT_TRUE(loaded) << "only " << round.acks << " submits acknowledged";
    printf("round %d: %d submits acknowledged in %.1f s, then SIGKILL with %d open\n", r + 1,
           round.acks.load(), secs, round.in_flight.load());
    fflush(stdout);  // before the next fork
    EXPECT_EQ(round.refused, 0);
    // Killed under load: submits were still open on the sessions when kivd went.
    EXPECT_GT(round.in_flight, 0);
    for (const std::string &id : round.acked) {
      EXPECT_FALSE(id.empty());
      EXPECT_TRUE(acked.insert(id).second) << "message id " << id << " handed out twice";
    }
  }

  e2e::Gateway gateway(p, port, ++started);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  ASSERT_TRUE(gateway.Stop());
  int duplicates = 0;
  std::map<std::string, std::string> stored = e2e::StoredMessages(e2e::ExportXml(p), &duplicates);
  EXPECT_EQ(duplicates, 0);
  int missing = 0;
  std::string some;
  for (const std::string &id : acked) {
    if (stored.count(id) != 0) continue;
    if (missing++ < 20) some += " " + id;
  }
  EXPECT_EQ(missing, 0) << "of " << acked.size() << " acknowledged messages, not stored:" << some;
  EXPECT_GE(stored.size(), acked.size());
}
