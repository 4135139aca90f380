// The main loop's passes on real connectors, a real LevelDB message store and a real spool tree:
// how often the expiry work runs (EXPIRE_INTERVAL), what NOEXPIRE keeps, and what a pass does
// with the control byte, including a stop that arrives while a refresh is running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/thread/deadline.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "daemon/control.h"
#include "daemon/persistfiles.h"
#include "daemon/refresh.h"
#include "daemon/spool.h"
#include "daemon/spooltree.h"
#include "message/option/qeops.h"
#include "tests/connector/queue_fixture.h"
#include "tests/daemon/fifo_config.h"

namespace {

const char kOut[] =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";
// A message file that the daily spool clean-up removes (older than ten days).
const char kStale[] = "qe/000/000/000/qe-00000009.dat";

void no_pause(int) {}

class MainLoop : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    connector_install_hooks();
    mainloop_set_pause(no_pause);
    persistfiles = 1;
    dirinfo_init();
    shmptr = &control_;
    control_ = KIVD_STATUS_RUNNING;
  }
  void TearDown() override {
    shmptr = nullptr;
    mainloop_set_pause(nullptr);
    dirinfo_clear();
    FreeQueuedMessages("out");
    QueueTest::TearDown();
  }
  void PlantStale() {
    std::filesystem::create_directories(std::filesystem::path(spool_.path(kStale)).parent_path());
    spool_.write(kStale, "1 1\n");
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= 11 * 86400;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(spool_.path(kStale).c_str(), tv), 0);
  }
  // The passes (at most 8) until the expiry work ran once: the stale spool file is gone. The
  // clean-up's own once-a-day limit is lifted before every pass.
  int PassesUntilExpiry() {
    PlantStale();
    for (int n = 1; n <= 8; n++) {
      persist_last = 0;
      EXPECT_EQ(do_things(), 0);
      if (!spool_.exists(kStale)) return n;
    }
    return -1;
  }
  // Queue a message on "out" whose validity ran out long ago.
  static void QueueExpired() {
    QE *qe = QueueMessage("4917612345678");
    qe_option_replaceint(qe, OZM_KEY_VP, 1);
    qe_option_replaceint(qe, OZM_KEY_STARTSECS, static_cast<int>(xgetsecs2("test") - 1000));
    ASSERT_EQ(connector_add_to_user(QueueConnector("out"), qe, 1, 0), 0);
  }
  static int Queued() {
    int n = 0;
    QueueForEach(QueueConnector("out"), [&n](QE *) { n++; });
    return n;
  }

  unsigned char control_ = 0;  // the control byte, as the daemon's segment holds it
};

TEST_F(MainLoop, ExpiryWorkRunsEveryExpireIntervalPasses) {
  ASSERT_EQ(Create(kOut), 0);
  const struct {
    const char *setting;
    int every;
  } cases[] = {
      {"EXPIRE_INTERVAL=3\n", 3},
      {"EXPIRE_INTERVAL=1\n", 1},
      {"EXPIRE_INTERVAL=0\n", 1},
      {"", 1},  // default
      {"EXPIRE_INTERVAL=3\n", 3},  // read again on every pass
  };
  for (const auto &tc : cases) {
    MakeCurrent(std::string(tc.setting) + kOut);
    PassesUntilExpiry();  // wherever the count stood before
    EXPECT_EQ(PassesUntilExpiry(), tc.every) << tc.setting;
    EXPECT_EQ(PassesUntilExpiry(), tc.every) << tc.setting;
  }
}

TEST_F(MainLoop, NoExpireKeepsQueuedMessagesButStillCleansTheSpool) {
  for (int noexpire : {0, 1}) {
    SCOPED_TRACE(noexpire);
    const std::string text = "NOEXPIRE=" + std::to_string(noexpire) + "\n" + kOut;
    if (Conn("out") == nullptr) {
      ASSERT_EQ(Create(text), 0);
    }
    ASSERT_EQ(server_refresh2(MakeCurrent(text), 1, 0, nullptr, nullptr), 0);  // reads NOEXPIRE
    QueueExpired();
    EXPECT_EQ(PassesUntilExpiry(), 1);
    EXPECT_EQ(Queued(), noexpire ? 1 : 0);
    FreeQueuedMessages("out");
  }
}

// Without connectors a refresh or reload needs no pause: it applies at once.
TEST_F(MainLoop, PassActsOnTheControlByte) {
  const struct {
    int before;
    const char *config;  // server.cfg at the time of the pass
    int result, after;
  } cases[] = {
      {KIVD_STATUS_RUNNING, "", 0, KIVD_STATUS_RUNNING},
      {KIVD_STATUS_REFRESH_FAILED, "", 0, KIVD_STATUS_REFRESH_FAILED},  // still running
      {KIVD_STATUS_STOP, "", -1, KIVD_STATUS_STOP},
      {KIVD_STATUS_REFRESH, "SERVERNAME=one\n", 0, KIVD_STATUS_RUNNING},
      {KIVD_STATUS_RELOAD, "SERVERNAME=two\n", 0, KIVD_STATUS_RUNNING},
      {KIVD_STATUS_REFRESH, "no such line\n", 0, KIVD_STATUS_REFRESH_FAILED},
      {KIVD_STATUS_RELOAD, "no such line\n", 0, KIVD_STATUS_REFRESH_FAILED},
      {KIVD_STATUS_REFRESH_FAILED, "", 0, KIVD_STATUS_REFRESH_FAILED},
  };
  MakeCurrent("SERVERNAME=zero\n");
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.before) + " " + tc.config);
    WriteConfig(tc.config);
    control_ = static_cast<unsigned char>(tc.before);
    EXPECT_EQ(do_things(), tc.result);
    EXPECT_EQ(control_, tc.after);
  }
  // The failed ones left the last good configuration current.
  vbuf_t name;
  vbuf_init0(&name);
  dynconf3_get_current_vbuf(CONF_SERVERNAME, &name);
  EXPECT_STREQ(vbuf_tostring(&name), "two");
  vbuf_freeptr(&name);
}

// The refresh blocks reading server.cfg (a FIFO) until the test has sent SIGTERM's stop.
TEST_F(MainLoop, StopDuringARefreshIsKeptAndEndsTheLoop) {
  MakeCurrent("");
  int first = 0;
  {
    std::future<int> pass;  // goes after the FIFO has released it
    FifoConfig cfg(spool_.path("server.cfg"));
    cfg.expect_reader();
    control_ = KIVD_STATUS_REFRESH;
    pass = std::async(std::launch::async, [] { return do_things(); });
    const int fd = cfg.wait_reader();
    ASSERT_GE(fd, 0);
    caught_signal(SIGTERM);
    ASSERT_TRUE(cfg.feed(fd, "SERVERNAME=late\n"));
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    first = pass.get();
  }
  // The pass that served the refresh saw the stop and ended the loop; the byte stays a stop, and
  // every later pass ends at once.
  EXPECT_EQ(first, -1);
  EXPECT_EQ(control_, KIVD_STATUS_STOP);
  WriteConfig("");
  EXPECT_EQ(do_things(), -1);
  EXPECT_EQ(control_, KIVD_STATUS_STOP);
}

}  // namespace
