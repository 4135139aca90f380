// Test support for whole sessions through the real instance threads on loopback: connectors
// created from a server.cfg in a temporary product directory (which is the spool and log
// directory too), the line driver installed on every connector before the threads start, a
// loopback peer speaking the line protocol, start and stop of the threads, and the log files
// read back while the threads run.
//
// LinePeer runs one thread: a poll loop over its listeners, its connections and a wake pipe. It
// answers the gateway's requests as its options say and records every line it reads; everything
// it records is guarded by its mutex. Every wait of the fixture is bounded.
#ifndef KIV_TESTS_CONNECTOR_SESSION_FIXTURE_H
#define KIV_TESTS_CONNECTOR_SESSION_FIXTURE_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread/threadtype.h"
#include "connector/connector.h"
#include "connector/csm.h"
#include "connector/queue/queue.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "policy/ipaccess.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/base/loopback.h"
#include "tests/connector/line_driver.h"
#include "tests/support/waiting.h"

// Defined with the closing of connectors (declared here until connector.h has them).
void connector_shutdown(void);
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);

namespace session {

using testwait::Clock;
using testwait::MsecsSince;
using testwait::WaitUntil;

// A TCP port on 127.0.0.1 that nothing listens on right now (above 1024: the kernel's range).
inline int FreePort() { return loopback_free_port(); }

// The first of n consecutive free ports on 127.0.0.1 (-1 when none was found).
inline int FreePorts(int n) {
  for (int attempt = 0; attempt < 50; attempt++) {
    const int first = FreePort();
    if (first <= 1024 || first + n > 65535) continue;
    bool all = true;
    for (int i = 1; i < n && all; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(first + i));
      all = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
    }
    if (all) return first;
  }
  return -1;
}

// The lines of text that contain needle.
inline std::vector<std::string> LinesWith(const std::string &text, const std::string &needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// One line the peer read.
struct PeerLine {
  int conn;  // connection number (order of appearance)
  std::string text;
  long at_ms;  // since the peer started
};

// The loopback peer.
class LinePeer {
 public:
  // How the peer answers the gateway.
  struct Options {
    bool answer_bind = true;
    int bind_status = 0;
    bool answer_submit = true;
    int submit_status = 0;
    bool answer_unbind = true;
    bool answer_ping = true;
    bool drop_on_bind = false;  // close the connection on the login, before answering anything
  };

  LinePeer() : start_(Clock::now()) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    fcntl(wake_[0], F_SETFL, O_NONBLOCK);
    fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~LinePeer() {
    stop_ = true;
    Wake();
    thread_.join();
    for (Conn &c : conns_)
      if (c.fd >= 0) close(c.fd);
    for (int fd : listeners_) close(fd);
    close(wake_[0]);
    close(wake_[1]);
  }
  LinePeer(const LinePeer &) = delete;
  LinePeer &operator=(const LinePeer &) = delete;

  void SetOptions(const Options &o) {
    std::lock_guard<std::mutex> g(mu_);
    opts_ = o;
  }
  Options GetOptions() {
    std::lock_guard<std::mutex> g(mu_);
    return opts_;
  }

  // Listen on host:port (for outgoing connectors); 0 or -1.
  int Listen(const char *host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = Addr(host, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    listeners_.push_back(fd);
    Wake();
    return 0;
  }
  void StopListening() {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : listeners_) close(fd);
    listeners_.clear();
    Wake();
  }

  // Connect from source (port 0: any) to 127.0.0.1:port (for incoming connectors); the
  // connection number, or -1 when the connect failed.
  int Connect(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = Addr(source, 0);
    struct sockaddr_in dst = Addr("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
      close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    conns_.push_back(Conn{fd, false, LocalPort(fd), {}});
    Wake();
    return static_cast<int>(conns_.size()) - 1;
  }

  // Write a line (a line end is added); false when the connection is gone.
  bool Send(int conn, const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return false;
    std::string out = line + "\n";
    return write(conns_[conn].fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  // Close a connection from this side.
  void Close(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return;
    close(conns_[conn].fd);
    conns_[conn].fd = -1;
    conns_[conn].closed = true;
    Wake();
  }

  // Number of connections seen (accepted or made).
  int Connections() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(conns_.size());
  }
  // Whether the connection has been closed (by the gateway or by Close).
  bool Closed(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    return conn >= 0 && conn < static_cast<int>(conns_.size()) && conns_[conn].closed;
  }
  // The gateway's port of an accepted connection (its source port), -1 unknown.
  int PeerPort(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    return conn >= 0 && conn < static_cast<int>(conns_.size()) ? conns_[conn].peer_port : -1;
  }
  // Every line read so far.
  std::vector<PeerLine> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // The lines read starting with word (and a blank), on conn (-1 any).
  std::vector<PeerLine> LinesOf(const std::string &word, int conn = -1) {
    std::vector<PeerLine> out;
    for (const PeerLine &l : Lines())
      if ((conn < 0 || l.conn == conn) && l.text.rfind(word + " ", 0) == 0) out.push_back(l);
    return out;
  }
  int Count(const std::string &word, int conn = -1) {
    return static_cast<int>(LinesOf(word, conn).size());
  }
  // Wait until at least n lines start with word; whether they came in time.
  bool WaitFor(const std::string &word, int n, int timeout_ms, int conn = -1) {
    return WaitUntil([&] { return Count(word, conn) >= n; }, timeout_ms);
  }
  long NowMs() const { return MsecsSince(start_); }

 private:
  struct Conn {
    int fd;
    bool closed;
    int peer_port;
    std::string partial;
  };

  static struct sockaddr_in Addr(const char *host, int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
  }
  static int LocalPort(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
  }
  static int RemotePort(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
  }
  void Wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  }

  // Answer one line of the gateway (under mu_).
  void Answer(Conn &c, const std::string &line) {
    std::istringstream in(line);
    std::string word;
    int trn = 0;
    if (!(in >> word >> trn)) return;
    std::string reply;
    if (word == "BIND" && opts_.drop_on_bind) {
      close(c.fd);
      c.fd = -1;
      c.closed = true;
      return;
    }
    if (word == "BIND" && opts_.answer_bind)
      reply = "BIND_RESP " + std::to_string(trn) + " " + std::to_string(opts_.bind_status);
    else if (word == "SUBMIT" && opts_.answer_submit)
      reply = "RESP " + std::to_string(trn) + " " + std::to_string(opts_.submit_status) + " id" +
              std::to_string(trn);
    else if ((word == "UNBIND" || word == "LOGOUT") && opts_.answer_unbind)
      reply = "UNBIND_RESP " + std::to_string(trn);
    else if (word == "PING" && opts_.answer_ping)
      reply = "PONG " + std::to_string(trn);
    if (reply.empty()) return;
    reply += "\n";
    (void)!write(c.fd, reply.data(), reply.size());
  }

  void Run() {
    while (!stop_) {
      std::vector<struct pollfd> fds;
      std::vector<int> what;  // -1 wake, -2 - i listener i, else connection index
      {
        std::lock_guard<std::mutex> g(mu_);
        fds.push_back({wake_[0], POLLIN, 0});
        what.push_back(-1);
        for (size_t i = 0; i < listeners_.size(); i++) {
          fds.push_back({listeners_[i], POLLIN, 0});
          what.push_back(-2 - static_cast<int>(i));
        }
        for (size_t i = 0; i < conns_.size(); i++) {
          if (conns_[i].fd < 0) continue;
          fds.push_back({conns_[i].fd, POLLIN, 0});
          what.push_back(static_cast<int>(i));
        }
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      for (size_t k = 0; k < fds.size(); k++) {
        if (fds[k].revents == 0) continue;
        if (what[k] == -1) {
          char buf[64];
          while (read(wake_[0], buf, sizeof buf) > 0) {
          }
          continue;
        }
        if (what[k] <= -2) {
          const size_t li = static_cast<size_t>(-2 - what[k]);
          if (li >= listeners_.size() || listeners_[li] != fds[k].fd) continue;
          int fd = accept(fds[k].fd, nullptr, nullptr);
          if (fd >= 0) conns_.push_back(Conn{fd, false, RemotePort(fd), {}});
          continue;
        }
        Conn &c = conns_[what[k]];
        if (c.fd != fds[k].fd) continue;
        char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          c.closed = true;
          continue;
        }
        c.partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = c.partial.find('\n')) != std::string::npos;) {
          std::string line = c.partial.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          c.partial.erase(0, nl + 1);
          lines_.push_back(PeerLine{what[k], line, MsecsSince(start_)});
          Answer(c, line);
          if (c.fd < 0) break;
        }
      }
    }
  }

  Clock::time_point start_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Options opts_;
  std::vector<int> listeners_;
  std::vector<Conn> conns_;
  std::vector<PeerLine> lines_;
  std::thread thread_;
};

// Ends the program with a message naming what hung when it is not disarmed within its time: a
// test that hangs fails at once and says where, instead of running into ctest's limit.
class Watchdog {
 public:
  Watchdog(const std::string &what, int timeout_ms) : what_(what) {
    thread_ = std::thread([this, timeout_ms] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
        fprintf(stderr, "watchdog: %s did not finish within %d ms\n", what_.c_str(), timeout_ms);
        fflush(stderr);
        abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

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
