// The control segment, the senders' answers to each state of the control byte, the stop signal,
// and the start-up pipe between the waiting parent and the daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/log.h"
#include "daemon/control.h"
#include "daemon/options.h"

namespace {

// A key of this test process's own, so parallel runs never meet.
int own_key(int n) { return 0x4b000000 | ((getpid() & 0xffff) << 4) | n; }

void remove_segment(int key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// The test plays the daemon: it holds the segment of shmkey with the control byte set.
class ControlTest : public testing::Test {
 protected:
  void SetUp() override {
    shmkey = own_key(1);
    remove_segment(shmkey);
    daemon_ = shm_create(shmkey, KIVD_SHMSIZE, 1);
    ASSERT_NE(daemon_, nullptr);
    daemon_id_ = shmid;
  }
  void TearDown() override {
    if (daemon_ != nullptr) shm_detach(daemon_);
    shmctl(daemon_id_, IPC_RMID, nullptr);
    shmkey = 0;
  }
  unsigned char *daemon_ = nullptr;
  int daemon_id_ = -1;
};

}  // namespace

TEST_F(ControlTest, OneDaemonPerKeyAndALeftOverSegmentIsTakenOver) {
  EXPECT_EQ(kivd_status_get(daemon_), KIVD_STATUS_STARTING);
  EXPECT_EQ(shm_create(shmkey, KIVD_SHMSIZE, 1), nullptr);  // attached: another daemon runs
  unsigned char *other = shm_create(own_key(2), KIVD_SHMSIZE, 1);  // a different key runs beside
  ASSERT_NE(other, nullptr);
  shm_detach(other);
  remove_segment(own_key(2));

  kivd_status_set(daemon_, KIVD_STATUS_RUNNING);
  shm_detach(daemon_);  // as after kill -9: the segment stays, nobody holds it
  daemon_ = shm_create(shmkey, KIVD_SHMSIZE, 1);
  ASSERT_NE(daemon_, nullptr);
  EXPECT_EQ(kivd_status_get(daemon_), KIVD_STATUS_RUNNING);  // taken over unchanged
  EXPECT_EQ(shm_create(own_key(3), KIVD_SHMSIZE, 0), nullptr);  // no segment, no creation
  EXPECT_EQ(kivd_status_get(nullptr), 0);
}

// Requests the senders refuse, by the byte they find; the byte stays as it was.
TEST_F(ControlTest, SendersRefuseWhatIsPending) {
  struct Case {
    int byte;
    int refresh;  // -1: stop sender; 0/1: refresh sender with that closeall
    int result;
    const char *out;
  };
  const Case cases[] = {
      {KIVD_STATUS_STOP, -1, 1, "About to stop kivd server... failed!\nServer is already being stopped!\n"},
      {KIVD_STATUS_REFRESH, -1, 1, "About to stop kivd server... failed!\nServer is being refreshed!\n"},
      {KIVD_STATUS_RELOAD, -1, 1, "About to stop kivd server... failed!\nServer is being refreshed!\n"},
      {KIVD_STATUS_STOP, 1, -1, "Sending refresh signal to server... failed!\nServer is being stopped!\n"},
      {KIVD_STATUS_STOP, 0, -1, "Sending refresh signal to server... failed!\nServer is being stopped!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    kivd_status_set(daemon_, c.byte);
    testing::internal::CaptureStdout();
    int result = c.refresh < 0 ? kivd_signal_stop() : kivd_signal_refresh(c.refresh);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(kivd_status_get(daemon_), c.byte);
  }
}

// A segment nobody holds means no daemon: the senders say so at once.
TEST_F(ControlTest, LeftOverSegmentIsNoDaemon) {
  kivd_status_set(daemon_, KIVD_STATUS_RUNNING);
  shm_detach(daemon_);
  daemon_ = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(kivd_signal_stop(), 0);
  EXPECT_EQ(kivd_signal_refresh(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "About to stop kivd server... failed!\nIs server really running?\n"
            "Sending refresh signal to server... failed!\nIs server really running?\n");
}

// A daemon of another user: its segment exists but cannot be attached; that is no stop.
TEST_F(ControlTest, StopOfADaemonOutOfReachIsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  kivd_status_set(daemon_, KIVD_STATUS_RUNNING);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    freopen("/dev/null", "w", stdout);
    _exit(kivd_signal_stop());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(kivd_status_get(daemon_), KIVD_STATUS_RUNNING);
}

// The daemon's answer to a refresh decides what the sender reports: done (1) or failed (5).
TEST_F(ControlTest, RefreshReportsTheDaemonsAnswer) {
  struct Case {
    int before, closeall, answer, result;
    const char *tail;
  };
  const Case cases[] = {
      {KIVD_STATUS_RUNNING, 1, KIVD_STATUS_RUNNING, 0, " ok!\nServer refreshed.\n"},
      {KIVD_STATUS_RELOAD, 1, KIVD_STATUS_RUNNING, 0, " ok!\nServer refreshed.\n"},  // overwritten
      {KIVD_STATUS_REFRESH_FAILED, 0, KIVD_STATUS_REFRESH_FAILED, -1,
       " failed!\nServer could not be refreshed.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tail);
    kivd_status_set(daemon_, c.before);
    int want = c.closeall ? KIVD_STATUS_REFRESH : KIVD_STATUS_RELOAD;
    std::atomic<bool> seen{false};
    std::thread daemon([&] {
      for (int i = 0; i < 500 && !seen; i++) {
        if (kivd_status_cas(daemon_, want, c.answer)) seen = true;
        usleep(10000);
      }
    });
    testing::internal::CaptureStdout();
    int result = kivd_signal_refresh(c.closeall);
    std::string out = testing::internal::GetCapturedStdout();
    daemon.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out.rfind("Sending refresh signal to server... ok!\nWaiting for refresh to complete...", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - strlen(c.tail)), c.tail);
  }
}

TEST_F(ControlTest, StopWaitsForTheSegmentToGo) {
  kivd_status_set(daemon_, KIVD_STATUS_RUNNING);
  std::thread daemon([&] {
    for (int i = 0; i < 500 && kivd_status_get(daemon_) != KIVD_STATUS_STOP; i++) usleep(10000);
    shm_detach(daemon_);
    daemon_ = nullptr;
    shmctl(daemon_id_, IPC_RMID, nullptr);
  });
  testing::internal::CaptureStdout();
  int result = kivd_signal_stop();
  std::string out = testing::internal::GetCapturedStdout();
  daemon.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.rfind("About to stop kivd server...", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - strlen(" ok!\nServer stopped.\n")), " ok!\nServer stopped.\n");
}

// SIGTERM and SIGINT request a stop that start-up and a finished refresh cannot overwrite.
TEST_F(ControlTest, StopSignalIsNotLost) {
  shmptr = daemon_;
  for (int sig : {SIGTERM, SIGINT}) {
    kivd_status_set(daemon_, KIVD_STATUS_STARTING);
    caught_signal(SIGHUP);
    EXPECT_EQ(kivd_status_get(daemon_), KIVD_STATUS_STARTING);
    caught_signal(sig);
    EXPECT_EQ(kivd_status_cas(daemon_, KIVD_STATUS_STARTING, KIVD_STATUS_RUNNING), 0);
    kivd_status_set(daemon_, KIVD_STATUS_RELOAD);
    caught_signal(sig);
    EXPECT_EQ(kivd_status_cas(daemon_, KIVD_STATUS_RELOAD, KIVD_STATUS_RUNNING), 0);
    EXPECT_EQ(kivd_status_get(daemon_), KIVD_STATUS_STOP);
  }
  shmptr = nullptr;
}

namespace {

struct Started {
  int status = -1;   // the waiting parent's exit status
  std::string out;   // what it printed
};

// A process goes into the background; the child (the daemon) runs report, then exits.
template <typename F>
Started background_start(int fromcmd, F report) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    loglevelfromcmd = fromcmd;
    logstdout = fromcmd;
    disconnect_tty(nullptr);
    report();
    _exit(0);
  }
  close(out[1]);
  Started started;
  char buf[1024];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) started.out.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  started.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return started;
}

}  // namespace

TEST(StartupPipe, ParentEndsWithTheChildsReport) {
  std::string long_text(300, 'x');
  long_text.replace(0, 5, "fail:");
  struct Case {
    const char *name;
    int fromcmd;
    void (*report)(const std::string &);
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"success", 0, [](const std::string &) { pipe_report_success(); }, 0, ""},
      {"failure cut at 256 bytes", 0,
       [](const std::string &t) { pipelog(1, XLOG_CRITICAL, "%s\n", t.c_str()); }, 1,
       long_text.substr(0, 256)},
      {"code written once", 0,
       [](const std::string &) {
         pipelog(1, XLOG_CRITICAL, "first\n");
         pipelog(1, XLOG_CRITICAL, "second\n");
       },
       1, "first\n"},  // "second" may follow, but never a second code
      {"no report", 0, [](const std::string &) {}, 1, ""},
      {"failure left unreported", 0, [](const std::string &) { pipelog_finish(1); }, 1,
       "Server not started, see the log for the reason.\n"},
      {"configuration failure left unreported", 0, [](const std::string &) { pipelog_finish(3); },
       3, "Server not started, see the log for the reason.\n"},
      {"reported failure, no second line", 0,
       [](const std::string &) {
         pipelog(1, XLOG_CRITICAL, "why\n");
         pipelog_finish(1);
       },
       1, "why\n"},
      // With the debug options the text went to the terminal through the log; not again.
      {"debug keeps the terminal", 1,
       [](const std::string &) { pipelog(1, XLOG_CRITICAL, "shown by the log\n"); }, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Started started = background_start(c.fromcmd, [&] { c.report(long_text); });
    EXPECT_EQ(started.status, c.status);
    if (started.out == "first\nsecond\n") {
      EXPECT_EQ(c.out, "first\n");
    } else {
      EXPECT_EQ(started.out, c.out);
    }
  }
}

// The parent exits after one report; a later report line must not kill the daemon that is
// taking itself down.
TEST(StartupPipe, DaemonOutlivesTheParentAfterAFailureReport) {
  std::string marker = "/tmp/kivd-pipe-test." + std::to_string(getpid());
  unlink(marker.c_str());
  Started started = background_start(0, [&] {
    pipelog(1, XLOG_CRITICAL, "first\n");
    usleep(300000);  // the parent has read the report and gone
    pipelog(1, XLOG_CRITICAL, "second\n");
    close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
  });
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.out, "first\n");
  bool alive = false;
  for (int i = 0; i < 300 && !alive; i++) {
    alive = access(marker.c_str(), F_OK) == 0;
    if (!alive) usleep(10000);
  }
  EXPECT_TRUE(alive);
  unlink(marker.c_str());
}
