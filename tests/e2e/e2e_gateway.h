// The gateway the end-to-end tests talk to: kivd on a private product directory with an incoming
// SMPP connector `in` on a loopback port (no users) whose ROUTE names `out`, an outgoing SMPP
// connector toward an SMSC; when nobody listens there, every accepted message stays queued on
// `out` and ends up in the message store. Helpers start it, stop it and read the store back through
// `kivd --exportxml`. Every wait is bounded.
#ifndef KIV_TESTS_E2E_E2E_GATEWAY_H
#define KIV_TESTS_E2E_E2E_GATEWAY_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/daemon/kivd_fixture.h"

namespace e2e {

using kivdtest::Product;

// server.cfg of the relay: the general keys, then `out` toward an SMSC on smsc_port with out_keys
// and `in` on port (ROUTE=out) with in_keys, both speaking protocol (SMPP, or SMPPS over TLS).
inline std::string RelayConfig(int port, int smsc_port, const std::string &globals,
                               const std::string &in_keys, const std::string &out_keys,
                               const std::string &protocol = "SMPP") {
  return globals + "CONNECTOR out <\nPROTOCOL=" + protocol +
         "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(smsc_port) + "\n" +
         out_keys + ">\nCONNECTOR in <\nPROTOCOL=" + protocol +
         "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nROUTE=out\n" +
         in_keys + ">\n";
}

// server.cfg for the gateway: the general keys, then the two connectors; in_keys go into `in`,
// and nobody listens where `out` connects.
inline std::string GatewayConfig(int port, const std::string &globals, const std::string &in_keys) {
  return RelayConfig(port, kivdtest::free_port(), globals, in_keys, "");
}

// kivd --fg on p, once it logged its start and accepts connections on port; -1 when it did not.
inline pid_t StartGateway(const Product &p, int port, int times_started = 1) {
  pid_t pid = kivdtest::spawn(p, {"--fg"});
  bool up = kivdtest::eventually([&] {
    return kivdtest::count_of(p.log(), "kivd started\n") >= times_started &&
           kivdtest::listening(port);
  });
  if (!up) {
    kill(pid, SIGKILL);
    kivdtest::wait_for(pid, 30);
    return -1;
  }
  return pid;
}

// `kivd --stop`, then the daemon's own exit; true when both ended with status 0.
inline bool StopGateway(const Product &p, pid_t pid) {
  kivdtest::KivdRun stop = kivdtest::kivd(p, {"--stop"}, 60);
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  int status = kivdtest::wait_for(pid, 60);
  EXPECT_EQ(status, 0) << p.log();
  return stop.status == 0 && status == 0;
}

// A started gateway that a failed assertion cannot leave running: killed with the object unless
// it was stopped or killed before.
class Gateway {
 public:
  Gateway(const Product &p, int port, int times_started = 1)
      : p_(p), pid_(StartGateway(p, port, times_started)) {}
  ~Gateway() { Kill(); }
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  bool up() const { return pid_ > 0; }
  // `kivd --stop` and the daemon's exit, both with status 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    const bool ok = StopGateway(p_, pid_);
    pid_ = -1;
    return ok;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    kivdtest::wait_for(pid_, 30);
    pid_ = -1;
  }

 private:
  const Product &p_;
  pid_t pid_;
};

// kiv.xml of `kivd --exportxml` run on p's stores; "" when the export failed.
inline std::string ExportXml(const Product &p) {
  const std::string work = p.path("work");
  std::filesystem::create_directories(work);
  std::filesystem::remove(work + "/kiv.xml");
  kivdtest::KivdRun run = kivdtest::kivd_in(p, work, {"--exportxml"}, 60);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.status == 0 ? kivdtest::read_file(work + "/kiv.xml") : "";
}

// The stored messages of an export, by their id: each <qe> element's text.
inline std::map<std::string, std::string> StoredMessages(const std::string &xml,
                                                         int *duplicates = nullptr) {
  std::map<std::string, std::string> by_id;
  if (duplicates != nullptr) *duplicates = 0;
  for (size_t at = xml.find("<qe>\n"); at != std::string::npos; at = xml.find("<qe>\n", at + 1)) {
    size_t end = xml.find("</qe>\n", at);
    if (end == std::string::npos) break;
    std::string qe = xml.substr(at, end - at);
    size_t id = qe.find(" <id>");
    size_t id_end = qe.find("</id>", id);
    if (id == std::string::npos || id_end == std::string::npos) continue;
    std::string key = qe.substr(id + 5, id_end - id - 5);
    if (by_id.count(key) != 0 && duplicates != nullptr) ++*duplicates;
    by_id[key] = qe;
  }
  return by_id;
}

// The bytes of text as the export writes a byte string: two upper-case hex digits each.
inline std::string Hex(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace e2e

#endif  // KIV_TESTS_E2E_E2E_GATEWAY_H
