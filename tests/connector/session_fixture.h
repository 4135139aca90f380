// Test support for whole sessions through the real instance threads on loopback: connectors
// created from a server.cfg in a temporary product directory (which is the spool and log
// directory too), the line driver installed on every connector before the threads start, start
// and stop of the threads, and the log files read back while the threads run. The peer they
// talk to is in session_peer.h; every test runs under a watchdog (session_watchdog.h), and every
// wait of the fixture is bounded.
#ifndef KIV_TESTS_CONNECTOR_SESSION_FIXTURE_H
#define KIV_TESTS_CONNECTOR_SESSION_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread/threadtype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "connector/session/session.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "policy/ipaccess.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/line_driver.h"
#include "tests/connector/session_peer.h"
#include "tests/connector/session_watchdog.h"
#include "tests/support/waiting.h"

// Defined with the closing of connectors (declared here until connector.h has them).
void connector_shutdown(void);
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);

namespace session {

// The lines of text that contain needle.
inline std::vector<std::string> LinesWith(const std::string &text, const std::string &needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace session

// Connectors created from server.cfg whose instances run on their real threads with the line
// driver. Csm() is the serving model: 1 with the state machine, 0 without; a configuration says
// "CSM=@CSM@" where the model goes.
class SessionBase : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dog_ = std::make_unique<session::Watchdog>(
        std::string(info->test_suite_name()) + "." + info->name(), 60000);
    threads_before_ = zrtthread_table_size();
    startlock_ = mutex_create();
    connector_set_startlock(startlock_);
  }
  void TearDown() override {
    Stop();
    KeepLogsOnFailure();
    connector_set_startlock(nullptr);
    mutex_free(startlock_);
    ipaccess_cleanup();
    ConnectorsTest::TearDown();
    dog_.reset();
  }

  virtual int Csm() const = 0;

  // A failed test leaves its log files in $TMPDIR/kiv-session-logs/<suite>.<name> (the name's
  // slashes as dashes), for whoever reads the failure.
  void KeepLogsOnFailure() const {
    if (!HasFailure()) return;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &ch : name)
      if (ch == '/') ch = '-';
    const char *tmp = getenv("TMPDIR");
    const std::filesystem::path to =
        std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "kiv-session-logs" / name;
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    std::filesystem::create_directories(to, ec);
    std::filesystem::copy(spool_.path("log"), to, std::filesystem::copy_options::recursive, ec);
    fprintf(stderr, "logs of the failed test: %s\n", to.c_str());
  }

  // The configuration with the serving model filled in; created; 0 or creation's result.
  int CreateSessions(std::string text) {
    for (size_t at; (at = text.find("@CSM@")) != std::string::npos;)
      text.replace(at, 5, std::to_string(Csm()));
    const int rc = Create(text);
    // The general access lists, as the daemon loads them with each configuration.
    if (conf_keep_ != nullptr) ipaccess_refresh(conf_keep_);
    return rc;
  }

  // Install the line driver on every connector, then start the threads.
  void Start() {
    for (int i = 0; i < pbuf_size(connectors); i++) {
      connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
      if (c != nullptr) line_driver_install_session(c);
    }
    StartThreads();
  }
  // Start the threads of the connectors as their protocols drive them, behind the start lock as
  // the daemon does after a refresh.
  void StartThreads() {
    for (int i = 0; i < pbuf_size(connectors); i++) {
      connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
      if (c != nullptr) connector_set_loglevels(c, loglevel_, loglevel_);
    }
    mutex_lock(startlock_);
    connector_start_threads();
    mutex_unlock(startlock_);
    started_ = true;
  }

  // End every thread (the daemon's shutdown); bounded.
  void Stop() {
    if (!started_) return;
    started_ = false;
    session::Watchdog dog("connector_shutdown", 20000);
    connector_shutdown();
    zrtthread_joinzombies();
  }

  // The instance n of the named connector (null: none now).
  static connectorchild_t *Child(const char *name, int n) {
    connector_t *c = Conn(name);
    return c != nullptr ? connector_getchild(c, n) : nullptr;
  }
  // Whether instance n exists and shows that state.
  static bool InState(const char *name, int n, thread_state_t state) {
    connectorchild_t *cc = Child(name, n);
    return cc != nullptr && cc_getstate(cc) == state;
  }
  // The machine state of instance n (-1 without instance or machine).
  static int CsmState(const char *name, int n) {
    connectorchild_t *cc = Child(name, n);
    return cc != nullptr ? csm_get_state(cc->csm) : -1;
  }

  // The log files written so far.
  std::string PduLog(const std::string &name) const { return spool_.read("log/pdu." + name); }
  std::string GeneralLog() const { return spool_.read("log/general"); }
  std::string ConnectorLog(const std::string &name) const { return EventLog(name); }
  // Every log file, one after the other.
  std::string AllLogs() const {
    std::string out;
    for (const auto &e : std::filesystem::directory_iterator(spool_.path("log")))
      if (e.is_regular_file()) out += spool_.read("log/" + e.path().filename().string());
    return out;
  }
  // Wait until the file has at least n lines with needle; whether it came in time.
  bool WaitLog(const std::string &file, const std::string &needle, int n, int timeout_ms) {
    return session::WaitUntil([&] { return CountOf(spool_.read("log/" + file), needle) >= n; },
                              timeout_ms);
  }

  static std::string Queue(const char *connector, const char *text = "hello") {
    return QueueStored(connector, text);
  }
  // The number of entries waiting in the connector's queue.
  static int Queued(const char *connector) {
    list_t *list = connector_getqueue_for(Conn(connector), 0, nullptr, nullptr);
    return list != nullptr ? list_size(list) : 0;
  }

  mutex_t *startlock_ = nullptr;
  bool started_ = false;
  int threads_before_ = 0;
  int loglevel_ = XLOG_DEBUG2;  // of every connector (event and PDU logs), set at Start
  std::unique_ptr<session::Watchdog> dog_;  // the whole test
};

// The serving model as the test's parameter.
class SessionTest : public SessionBase, public ::testing::WithParamInterface<int> {
 protected:
  int Csm() const override { return GetParam(); }
};

// An outgoing SMPP connector "out" toward a peer that listens on a free port.
class OutgoingSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    port_ = session::FreePort();
    ASSERT_GT(port_, 1024);
    ASSERT_EQ(peer_.Listen("127.0.0.1", port_), 0);
  }
  // server.cfg with the connector's extra keys.
  std::string Config(const std::string &extra) const {
    return "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\nADDRESS=127.0.0.1:" +
           std::to_string(port_) + "\nRETRYTIME=1\n" + extra + ">\n";
  }
  // The number of sent operations of instance n awaiting their answer (-1 without instance).
  static int Outstanding(int n) {
    connectorchild_t *cc = Child("out", n);
    if (cc == nullptr) return -1;
    mutex_lock(&cc->opssent_lock);
    const int size = pbuf_size(&cc->opssent);
    mutex_unlock(&cc->opssent_lock);
    return size;
  }
  // The payloads (hex) of the SUBMIT lines the peer read, in order.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const session::PeerLine &l : peer_.LinesOf("SUBMIT"))
      out.push_back(l.text.substr(l.text.rfind(' ') + 1));
    return out;
  }

  int port_ = 0;
  session::LinePeer peer_;
};

// Both serving models, named "Csm" and "Threads".
#define SESSION_MODELS(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Models, suite, ::testing::Values(1, 0),                         \
                           [](const ::testing::TestParamInfo<int> &info) {                 \
                             return std::string(info.param != 0 ? "Csm" : "Threads");      \
                           })

#endif  // KIV_TESTS_CONNECTOR_SESSION_FIXTURE_H
