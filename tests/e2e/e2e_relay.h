// What the relay tests share beside the gateway and its peers: the fixture that picks the two
// loopback ports (kivd's incoming connector and the SMSC simulator), the daemon's log files read
// back, and the decoders of the fields esme.js prints.
#ifndef KIV_TESTS_E2E_E2E_RELAY_H
#define KIV_TESTS_E2E_E2E_RELAY_H

#include <ctype.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"

namespace e2e {

// Every log file of the product directory, one after the other.
inline std::string Logs(const kivdtest::Product &p) {
  std::string all;
  for (const auto &f : std::filesystem::directory_iterator(p.path("log")))
    if (f.is_regular_file()) all += kivdtest::read_file(f.path().string());
  return all;
}

// A field of an ESME line as text: its %XX escapes decoded.
inline std::string Decoded(const std::string &field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '%' && i + 2 < field.size()) {
      text += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += field[i];
    }
  }
  return text;
}

// The bytes of text in the lower-case hex digits esme.js shows TLV values in.
inline std::string LowerHex(const std::string &text) {
  std::string hex = Hex(text);
  for (char &c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return hex;
}

// The fixture of a relay test: node peers, and two distinct free loopback ports, port_ for `in`
// and smsc_port_ for the SMSC simulator.
class RelayPeers : public NodePeers {
 protected:
  void SetUp() override {
    NodePeers::SetUp();
    port_ = kivdtest::free_port();
    smsc_port_ = kivdtest::free_port();
    while (smsc_port_ == port_) smsc_port_ = kivdtest::free_port();
  }
  int port_ = 0, smsc_port_ = 0;
};

}  // namespace e2e

#endif  // KIV_TESTS_E2E_E2E_RELAY_H
