// The connector check program (connector-verify) on its two sample product directories: in the
// good one every protocol name in every direction it allows is created without a line at ERROR or
// worse and without a secret in the output; in the bad one, a mistake per section, the check fails
// and names each mistake before its closing texts. Outside the check the bad directory is accepted
// with its values corrected.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"

#include "tests/support/serving_loops.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string kTool = KIV_CONNECTOR_VERIFY;
const std::string kSamples = KIV_VERIFY_SAMPLES;
const std::string kDrivers = KIV_TESTDRIVER_DIR;

// The password of the good sample's TLS key, and every other secret the good sample holds: none may
// reach the output.
const char *const kKeyPassword = "tls-key-secret";
const char *const kSecrets[] = {kKeyPassword,   "http-url-secret", "xauth-secret", "mobileway-secret",
                                "smtp-secret",  "smtps-secret",    "ucp-secret",   "ucps-secret",
                                "cimd2-secret", "smpp-secret",     "smpps-secret", "Oi5Pw9",
                                "cmgpap-secret", "Qz7Kp"};

// A scratch copy of a sample product directory with its own log directory.
class ProductDir {
 public:
  explicit ProductDir(const std::string &sample) {
    char tmpl[] = "/tmp/kivverify.XXXXXX";
    const char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made != nullptr ? made : "/tmp";
    fs::copy(kSamples + "/" + sample, dir_, fs::copy_options::recursive);
    fs::create_directory(dir_ + "/log");
  }
  ~ProductDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ProductDir(const ProductDir &) = delete;
  ProductDir &operator=(const ProductDir &) = delete;

  const std::string &path() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // tls/server.pem (a key encrypted with kKeyPassword, then its certificate) and tls/cert.pem.
  void make_certificate() const {
    fs::create_directory(path("tls"));
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2"
                      " -subj /CN=localhost -passout pass:" + std::string(kKeyPassword) +
                      " -keyout " + path("tls/key.pem") + " -out " + path("tls/cert.pem") +
                      " >/dev/null 2>&1 && cat " + path("tls/key.pem") + " " +
                      path("tls/cert.pem") + " > " + path("tls/server.pem");
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }

 private:
  std::string dir_;
};

std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

typedef std::vector<std::pair<std::string, std::string>> Env;

// Run the check on the directory with these extra environment entries, bounded in time.
ToolRun run_verify(const ProductDir &dir, const Env &env) {
  std::string cmd = "env KIVLOGDIR=" + dir.path("log");
  for (const auto &[name, value] : env) cmd += " " + name + "=" + value;
  cmd += " timeout 120 " + kTool + " " + dir.path() + " >" + dir.path("stdout") + " 2>" +
         dir.path("stderr");
  int rc = system(cmd.c_str());
  ToolRun run;
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  run.out = read_file(dir.path("stdout"));
  run.err = read_file(dir.path("stderr"));
  return run;
}

// Lines that carry a level name of ERROR or worse.
std::vector<std::string> error_lines(const std::string &out) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The level name follows the time stamp and, on most lines, the thread id.
    std::string prefix = line.substr(0, 64);
    for (int level = XLOG_FATAL; level <= XLOG_ERROR; level++) {
      if (prefix.find(std::string(" ") + levelnames[level]) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// CONNECTOR sections of a server.cfg: name -> (PROTOCOL, TYPE).
std::map<std::string, std::pair<std::string, std::string>> connector_sections(
    const std::string &file) {
  std::map<std::string, std::pair<std::string, std::string>> sections;
  std::istringstream lines(read_file(file));
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("CONNECTOR ", 0) == 0 && line.size() > 12 && line.back() == '<') {
      current = line.substr(10, line.size() - 12);
      sections[current];
    } else if (line == ">") {
      current.clear();
    } else if (!current.empty() && line.rfind("PROTOCOL=", 0) == 0) {
      sections[current].first = line.substr(9);
    } else if (!current.empty() && line.rfind("TYPE=", 0) == 0) {
      sections[current].second = line.substr(5);
    }
  }
  return sections;
}

// Every PROTOCOL name a connector may have, with the directions it allows ("" for ROUTE, which
// has no TYPE).
const std::map<std::string, std::vector<std::string>> &protocol_directions() {
  static const std::vector<std::string> both = {"INCOMING", "OUTGOING"};
  static const std::vector<std::string> in = {"INCOMING"};
  static const std::vector<std::string> out = {"OUTGOING"};
  static const std::map<std::string, std::vector<std::string>> table = {
      {"OZM", in},          {"HTTP", both},          {"HTTPS", both},
      {"HTTP-MOBILEWAY", both}, {"HTTP-SWAPCOM", both}, {"HTTP-DYNAMIC", both},
      {"HTTP-SYNIVERSEHLR", both}, {"HTTP-TYNTECHLR", both}, {"HTTP-JSON", both},
      {"SMTP", both},       {"SMTPS", both},         {"UCP", both},
      {"UCPS", both},       {"CIMD2", both},         {"CIMD2S", both},
      {"SMSCI", both},      {"SMSCIS", both},        {"SMPP", both},
      {"SMPPS", both},      {"OIS", both},           {"GSM", out},
      {"EBE", out},         {"MM1", both},           {"EAIF", both},
      {"MM7", both},        {"MM7-TMOBILE", both},   {"PAP", both},
      {"PAP-PPG", both},    {"CMGPAP", both},        {"DLL", out},
      {"ROUTE", {""}}};
  return table;
}

// ---- the good sample ----

TEST(ConnectorVerify, GoodSampleCoversEveryProtocolAndDirection) {
  std::set<std::pair<std::string, std::string>> wanted, present;
  for (const auto &[protocol, directions] : protocol_directions())
    for (const std::string &type : directions) wanted.insert({protocol, type});
  for (const auto &[name, binding] : connector_sections(kSamples + "/verify-good/server.cfg"))
    present.insert(binding);
  EXPECT_EQ(present, wanted);
}

TEST(ConnectorVerify, GoodSampleCreatesEveryConnectorWithoutErrors) {
  ProductDir dir("verify-good");
  dir.make_certificate();
  ToolRun run = run_verify(dir, {{"KIV_CONNECTOR_dll_DASH_out__LIBRARY",
                              kDrivers + "/libkiv_testdriver.so"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string &line : error_lines(run.out)) ADD_FAILURE() << line;
  EXPECT_EQ(run.out.find("removing incorrect connector"), std::string::npos);
  for (const auto &[name, binding] : connector_sections(dir.path("server.cfg"))) {
    EXPECT_NE(run.out.find("Configuring connector " + name + ", "), std::string::npos)
        << name << " (" << binding.first << ") was not configured";
  }
  // SMPP, UCP and CIMD2 have a keep-alive operation.
  EXPECT_EQ(run.out.find("option KEEPALIVE is not supported"), std::string::npos);
  for (const char *secret : kSecrets)
    EXPECT_EQ(run.out.find(secret), std::string::npos) << "secret in the output: " << secret;
}

// The example product directory that `make run` starts on is good too, and its passwords stay
// out of the output.
TEST(ConnectorVerify, ExampleProductDirectoryIsGood) {
  ProductDir dir("../../../example");
  ToolRun run = run_verify(dir, {{"KIV_LOGLEVEL", "DEBUG2"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string &line : error_lines(run.out)) ADD_FAILURE() << line;
  for (const char *name : {"smpp-in", "smpp-out"})
    EXPECT_NE(run.out.find(std::string("Configuring connector ") + name + ", "), std::string::npos)
        << name;
  EXPECT_EQ(run.out.find("change-me"), std::string::npos) << "secret in the output";
}

// ---- the bad sample ----

// The text each mistake must be named with (after the operation name), in no particular order.
struct BadCase {
  const char *section;
  const char *text;
};

const BadCase kBadCases[] = {
    {"bad-http-ws", "Connector bad-http-ws uses protocol HTTP-WS, which is no longer supported. "
                    "Consider using PROTOCOL=DLL instead.\n"},
    {"bad-http-lower", "Invalid protocol http, connectorname bad-http-lower, exiting\n"},
    {"bad-no-protocol", "PROTOCOL is missing, connectorname bad-no-protocol, exiting\n"},
    {"bad-unknown-protocol", "Invalid protocol SMPP4, connectorname bad-unknown-protocol, exiting\n"},
    {"bad-no-type", "TYPE is missing, connectorname bad-no-type, exiting\n"},
    {"bad-unknown-type", "unknown TYPE BOTH, connectorname bad-unknown-type, exiting\n"},
    {"bad-ozm-out", "Protocol OZM cannot be OUTGOING, connectorname bad-ozm-out\n"},
    {"bad-gsm-in", "Protocol GSM cannot be INCOMING, connectorname bad-gsm-in\n"},
    {"bad-no-address", "ADDRESS is missing, connectorname bad-no-address, exiting\n"},
    {"bad-smpp-no-port", "connector bad-smpp-no-port has an ADDRESS without a port number\n"},
    {"bad-mx-in", "ADDRESS=MX only used for outgoing connectors, connectorname bad-mx-in, "
                  "ignoring...\n"},
    {"bad-mode", "Unrecognized MODE setting `TRANSCEIVER' on connector bad-mode\n"},
    {"bad-longmode", "Unrecognized LONGMODE setting `CUT' on connector bad-longmode\n"},
    {"bad-windowsize-ucp", "bad-windowsize-ucp WINDOWSIZE can be at most 99 for a UCP connector. "
                           "Lowering it to 99.\n"},
    {"bad-windowsize-smtp",
     "bad-windowsize-smtp WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n"},
    {"bad-windowsize-text",
     "Connector bad-windowsize-text has non-numeric parameter `WINDOWSIZE': `x'\n"},
    {"bad-interfaceversion", "bad-interfaceversion INTERFACEVERSION value should be `33', `34' or "
                             "`50' (without the quotes)\n"},
    {"bad-dlr-text-format", "Invalid option value for DLR_TEXT_FORMAT on connector "
                            "bad-dlr-text-format, only 0..6 allowed\n"},
    {"bad-error-limit",
     "bad-error-limit ERROR_LIMIT value `60' is not in the form `interval:maxcount'\n"},
    {"bad-masquerade", "Connector bad-masquerade, MASQUERADE key must be 5 characters long.\n"},
    {"bad-localips", "Parse error at pos 8 in `10.0.0.1;'\n"},
    {"bad-localdomains-alone",
     "Connector bad-localdomains-alone must use both LOCALDOMAINS and LOCALIPS, or neither\n"},
    {"bad-ussd",
     "bad-ussd Value 300 for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n"},
    {"bad-keepalive", "bad-keepalive The IDLETIMEOUT value (30) must be higher than the KEEPALIVE "
                      "value (60), idletimeout will be changed to 70\n"},
    {"bad-xauth-plain", "Invalid XAUTH=plain for connector bad-xauth-plain, forcing CRAM-MD5.\n"},
    {"bad-xauth-oauth", "Invalid XAUTH=XOAUTH2 for connector bad-xauth-oauth, forcing CRAM-MD5. "
                        "The given option(s) would require the global option ENABLE_OAUTH to be "
                        "set.\n"},
    {"bad-xauth-ucp", "connector bad-xauth-ucp does not support xauth\n"},
    {"bad-ucp-username", "bad-ucp-username UCP usernames can't contain '/' characters\n"},
    {"bad-users-userdb", "Can't use both USERS and USERDB in connector <bad-users-userdb>\n"},
    {"bad-plugin", "Connector bad-plugin can't load plugin nosuchplugin\n"},
    {"bad-satpool", "Connector bad-satpool, can't find satpool nosuchpool\n"},
    {"bad-failover", "bad-failover FAILOVER target `nosuchconnector' not found\n"},
    {"bad-proxy-in", "bad-proxy-in PROXY target good-in must have TYPE=OUTGOING\n"},
    {"bad-incoming-key", "connector `bad-incoming-key' has option `ALLOWROUTE', which can only be "
                         "used with incoming connectors\n"},
    {"bad-dlr-same-ip", "bad-dlr-same-ip can not use DLR_TO_SAME_IP, as that requires CSM which is "
                        "not set\n"},
    {"bad-group-type",
     "connector group `bad-group-type' has unknown type `ROUNDROBIN', default to FAILOVER\n"},
    {"bad-dll-no-library", "No LIBRARY specified for DLL connector bad-dll-no-library, exiting\n"},
    // The loader's own reason follows.
    {"bad-dll-no-setup", "Can't find driver_setup: "},
    {"bad-dll-perl", "bad-dll-perl uses perl which requires PERL_SERVER to be set\n"},
};

const char *const kClosingTexts[] = {
    "Could not create one or more connectors.\nServer not started.\nCheck your configuration for "
    "errors, \"kivd -verify\".\nCould it be that kivd is already running?\n",
    "kivd: Not able to create connectors.\n"};

Env bad_env() {
  return {{"KIV_CONNECTOR_bad_DASH_dll_DASH_no_DASH_setup__LIBRARY",
           kDrivers + "/libkiv_testdriver_nosetup.so"}};
}

TEST(ConnectorVerify, BadSampleNamesEveryMistakeThenFails) {
  ProductDir dir("verify-bad");
  ToolRun run = run_verify(dir, bad_env());
  EXPECT_EQ(run.status, 1) << run.err;
  // The refusals are errors, with or without a thread id on the line (as the good run's test
  // relies on).
  std::vector<std::string> errors = error_lines(run.out);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &line) {
    return line.find("| ERROR    connector_parseips: ") != std::string::npos;
  }));
  size_t last_case = 0;
  for (const BadCase &c : kBadCases) {
    size_t at = run.out.find(c.text);
    if (at == std::string::npos) {
      ADD_FAILURE() << c.section << ": missing text: " << c.text;
      continue;
    }
    last_case = std::max(last_case, at);
  }
  size_t from = last_case;
  for (const char *text : kClosingTexts) {
    size_t at = run.out.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing or before a case's text: " << text;
    if (at != std::string::npos) from = at;
  }
  // Only a protocol without a keep-alive operation warns about KEEPALIVE.
  EXPECT_NE(run.out.find("option KEEPALIVE is not supported for protocol OIS on connector "
                         "warn-keepalive-ois\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find("option KEEPALIVE is not supported for protocol SMPP"), std::string::npos);
  // A key refused for its direction only fails the run: its section still makes the connector.
  EXPECT_EQ(run.out.find("removing incorrect connector `bad-incoming-key'"), std::string::npos);
  // Every mistake is one of the cases: each section below "good-" is one of them or corrected.
  std::set<std::string> named;
  for (const BadCase &c : kBadCases) named.insert(c.section);
  for (const auto &[name, binding] : connector_sections(dir.path("server.cfg"))) {
    if (name.rfind("bad-", 0) == 0) {
      EXPECT_TRUE(named.count(name)) << name << " has no case";
    }
  }
  if (testing::Test::HasFailure()) std::cerr << run.out;
}

// Outside the check the same directory starts: the failing sections are left out or disabled and
// the values that have a correction get it.
TEST(ConnectorVerify, BadSampleOutsideTheCheckIsCorrected) {
  ProductDir dir("verify-bad");
  setenv("KIVDIR", dir.path().c_str(), 1);
  setenv("KIVLOGDIR", dir.path("log").c_str(), 1);
  for (const auto &[name, value] : bad_env()) setenv(name.c_str(), value.c_str(), 1);
  logserver_alloc();
  dynconf3_init();
  kiv_envp = environ;
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  connectors_init();
  connector_install_hooks();
  EXPECT_EQ(connector_createall(conf, 0, 0), 0);

  struct Correction {
    const char *section;
    int connector_t::*field;
    int value;
  };
  const Correction corrections[] = {
      {"longmessage-zero", &connector_t::longmessage, 1},
      {"longmessage-large", &connector_t::longmessage, 255},
      {"bad-keepalive", &connector_t::idletimeout, 70},
      {"bad-dlr-text-format", &connector_t::dlr_text_format, 0},
      {"bad-xauth-plain", &connector_t::xauth, 4},
  };
  connector_t *ignored_key = connector_find(slice_from_str("bad-incoming-key"));
  ASSERT_NE(ignored_key, nullptr);
  EXPECT_EQ(ignored_key->flags & 0x800000, 0) << "ALLOWROUTE was not ignored";
  for (const Correction &c : corrections) {
    connector_t *connector = connector_find(slice_from_str(c.section));
    if (connector == nullptr) {
      ADD_FAILURE() << c.section << " was not created";
      continue;
    }
    EXPECT_EQ(connector->*c.field, c.value) << c.section;
  }
  connectors_free();
  dynconf3_discard(conf);
  dynconf3_destroy();
  logserver_free();
  for (const auto &[name, value] : bad_env()) unsetenv(name.c_str());
  unsetenv("KIVDIR");
  unsetenv("KIVLOGDIR");
}

}  // namespace
