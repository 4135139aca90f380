// kivd against an independent ESME: esme.js, an SMPP client built on the `smpp` npm package,
// binds in each mode and version, submits, binds a second time, enquires and unbinds; the
// messages it got acknowledged are then read back from the message store with `kivd --exportxml`
// after a `--stop`. The package comes from the committed lock file: the first test that needs it
// runs `npm ci` in tests/e2e (under a lock, so parallel test programs install it once).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"

namespace fs = std::filesystem;
using namespace kivdtest;

namespace {

// The source tree's tests/e2e (esme.js, the lock file, node_modules); ctest sets KIV_TEST_SRCDIR.
std::string E2eDir() {
  const char *src = getenv("KIV_TEST_SRCDIR");
  return std::string(src != nullptr ? src : ".") + "/tests/e2e";
}

// Run argv (searched on PATH) in dir with stdout and stderr into log; its exit status, -1 when it
// did not end within secs.
int RunIn(const std::string &dir, const std::vector<std::string> &args, const std::string &log,
          int secs) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid > 0 ? wait_for(pid, secs) : -1;
}

bool PackageThere() { return fs::exists(E2eDir() + "/node_modules/smpp/lib/smpp.js"); }

// node_modules from the lock file, installed once; "" when it is there, else why not.
std::string EnsurePackage() {
  if (PackageThere()) return "";
  const std::string lock = E2eDir() + "/.npm-ci.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return "cannot lock " + lock;
  std::string why;
  if (!PackageThere()) {
    const std::string log = E2eDir() + "/.npm-ci.log";
    int rc = RunIn(E2eDir(), {"npm", "ci", "--no-audit", "--no-fund"}, log, 240);
    if (rc != 0 || !PackageThere())
      why = "npm ci in " + E2eDir() + " failed (" + std::to_string(rc) + "):\n" + read_file(log);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return why;
}

// One run of the ESME on port with steps: its output lines.
std::vector<std::string> Esme(const Product &p, int port, const std::vector<std::string> &steps) {
  std::vector<std::string> args = {"node", E2eDir() + "/esme.js", std::to_string(port)};
  args.insert(args.end(), steps.begin(), steps.end());
  const std::string log = p.path("esme.out");
  int rc = RunIn(p.path(""), args, log, 60);
  std::string text = read_file(log);
  EXPECT_EQ(rc, 0) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of name=... in an ESME line; "?" when the line has no such field.
std::string Field(const std::string &line, const std::string &name) {
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "?";
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

std::string Pdu(const std::string &line) { return line.substr(0, line.find(' ')); }

class SmppEsme : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(E2eDir() + "/esme.js")) << "run through ctest (KIV_TEST_SRCDIR)";
    std::string why = EnsurePackage();
    ASSERT_EQ(why, "") << "the smpp npm package is needed (node and npm on PATH)";
  }
};

}  // namespace

// Each bind mode and version: the bind is answered 0 with the connector's SYSTEM_ID, and with the
// sc_interface_version TLV 0x34 only on a 3.4 bind; a submit is taken from a transmitter or a
// transceiver and refused 0x04 to a receiver; a second bind gets 0x05 and enquire_link 0 on the
// bound session; unbind is answered and the gateway then ends the session.
TEST_F(SmppEsme, BindsInEveryModeAndVersionThenUnbinds) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "", "INSTANCES=2\nSYSTEM_ID=kivgw\n"));
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));

  struct Case {
    const char *mode;
    const char *version;
    const char *tlv;     // sc_interface_version in the bind response, "none" when absent
    const char *submit;  // status of a submit_sm on the session
  };
  const Case cases[] = {
      {"transmitter", "34", "52", "0"}, {"receiver", "34", "52", "4"},
      {"transceiver", "34", "52", "0"}, {"transmitter", "33", "none", "0"},
      {"receiver", "33", "none", "4"},  {"transceiver", "50", "52", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.version);
    std::vector<std::string> out =
        Esme(p, port,
             {std::string("bind:") + c.mode + ":" + c.version, "submit:4912345:49151000:Hi:0",
              "bind:transmitter:34", "enquire", "unbind", "closed"});
    ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
    EXPECT_EQ(Pdu(out[0]), std::string("bind_") + c.mode + "_resp") << out[0];
    EXPECT_EQ(Field(out[0], "status"), "0") << out[0];
    EXPECT_EQ(Field(out[0], "system_id"), "kivgw") << out[0];
    EXPECT_EQ(Field(out[0], "sc_interface_version"), c.tlv) << out[0];
    EXPECT_EQ(Pdu(out[1]), "submit_sm_resp") << out[1];
    EXPECT_EQ(Field(out[1], "status"), c.submit) << out[1];
    if (std::string(c.submit) == "0") {
      EXPECT_NE(Field(out[1], "message_id"), "") << out[1];
    }
    EXPECT_EQ(out[2], "bind_transmitter_resp status=5 system_id=none sc_interface_version=none");
    EXPECT_EQ(out[3], "enquire_link_resp status=0");
    EXPECT_EQ(out[4], "unbind_resp status=0");
    EXPECT_EQ(out[5], "closed yes");
  }
  // Before any bind: enquire_link and submit_sm are answered 0x04, and nothing was accepted.
  std::vector<std::string> unbound = Esme(p, port, {"enquire", "submit:4912345:49151000:Hi:0"});
  EXPECT_EQ(unbound, (std::vector<std::string>{"enquire_link_resp status=4",
                                               "submit_sm_resp status=4 message_id=none"}));
  EXPECT_TRUE(gateway.Stop());
}

// Messages acknowledged on a HEXID connector are answered with their store id in upper-case
// hexadecimal (ids 10 to 15 show the letters), and each is in the message store after the stop
// with its addresses, its text and the delivery-report wish of registered_delivery 0x11: with
// PERSISTFILES on, and with it left out (on by default).
TEST_F(SmppEsme, AcknowledgedSubmitsAreStoredUnderTheirHexIds) {
  for (const char *globals : {"PERSISTFILES=1\n", ""}) {
    SCOPED_TRACE(*globals != 0 ? globals : "PERSISTFILES not set");
    const int port = free_port();
    Product p(e2e::GatewayConfig(port, globals, "INSTANCES=1\nHEXID=1\n"));
    e2e::Gateway gateway(p, port);
    ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));

    const int kMessages = 16;
    std::vector<std::string> steps = {"bind:transmitter:34"};
    for (int i = 0; i < kMessages; i++)
      steps.push_back("submit:4912345:4915100" + std::to_string(1000 + i) + ":Hello%20" +
                      std::to_string(i) + "%20%26%20bye:17");
    steps.push_back("unbind");
    std::vector<std::string> out = Esme(p, port, steps);
    ASSERT_EQ(out.size(), static_cast<size_t>(kMessages + 2)) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(out[0], "status"), "0") << out[0];

    std::map<std::string, int> acked;  // store id (decimal) -> message number
    for (int i = 0; i < kMessages; i++) {
      const std::string &line = out[1 + i];
      ASSERT_EQ(Field(line, "status"), "0") << line;
      const std::string id = Field(line, "message_id");
      ASSERT_FALSE(id.empty()) << line;
      EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
      EXPECT_NE(id[0], '0') << "no leading zeros: " << line;
      acked[std::to_string(std::strtoull(id.c_str(), nullptr, 16))] = i;
    }
    EXPECT_EQ(acked.size(), static_cast<size_t>(kMessages)) << "message ids repeat";
    ASSERT_TRUE(gateway.Stop());

    int duplicates = 0;
    std::map<std::string, std::string> stored =
        e2e::StoredMessages(e2e::ExportXml(p), &duplicates);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(stored.size(), acked.size());
    std::string missing;
    for (const auto &[id, i] : acked) {
      SCOPED_TRACE("message " + std::to_string(i) + ", id " + id);
      auto it = stored.find(id);
      if (it == stored.end()) {
        missing += " " + id;
        continue;
      }
      const std::string &qe = it->second;
      EXPECT_NE(qe.find(" <sourceaddr>4912345</sourceaddr>\n"), std::string::npos) << qe;
      EXPECT_NE(qe.find(" <destaddr>4915100" + std::to_string(1000 + i) + "</destaddr>\n"),
                std::string::npos)
          << qe;
      EXPECT_NE(qe.find(" <message encoding='hex'>" +
                        e2e::Hex("Hello " + std::to_string(i) + " & bye") + "</message>\n"),
                std::string::npos)
          << qe;
      EXPECT_NE(qe.find(" <dlr>3</dlr>\n"), std::string::npos) << qe;
    }
    EXPECT_EQ(missing, "") << "acknowledged but not in the store";
  }
}
