// kivd as a program: its command line without a daemon, and a daemon started on a private
// product directory with its own control-segment key, controlled by the senders and by signals.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/kivd_fixture.h"
#include "tests/support/child_wait.h"

namespace fs = std::filesystem;
using namespace kivdtest;

namespace {

const char kInvalidFoo[] =
    "Invalid option foo\nRun \"kivd --help\" for more information on options.\nServer not started.\n";

}  // namespace

TEST(Kivd, CommandLineWithoutADaemon) {
  struct Case {
    std::vector<std::string> args;
    const char *cfg;  // extra server.cfg text
    int status;
    std::string out;  // exact stdout; "~" + text: stdout contains text
    std::string err;  // stderr, the same way
  };
  const Case cases[] = {
      {{"foo"}, "", 1, kInvalidFoo, ""},
      {{"--fg", "foo"}, "", 1, kInvalidFoo, ""},
      {{"-yes"}, "", 1, "Invalid option -yes\nRun \"kivd --help\" for more information on options.\n", ""},
      {{"--seqno"}, "", 1, "", "Missing value for --seqno\n"},
      {{"--seqno", "abc"}, "", 1, "", "Invalid value for --seqno\n"},
      {{"--help", "--bogus"}, "", 0, "~--initdbconfig Copy settings from server.cfg to the database.\n", ""},
      {{"--bogus", "--help"}, "", 1, "Invalid option --bogus\nRun \"kivd --help\" for more information on options.\n", ""},
      {{"--stop"}, "", 0, "About to stop kivd server... failed!\nIs server really running?\n", ""},
      {{"--refresh"}, "", 1, "Sending refresh signal to server... failed!\nIs server really running?\n", ""},
      {{"--reload"}, "", 1, "Sending refresh signal to server... failed!\nIs server really running?\n", ""},
      // A configuration that does not build: 3 in every mode that reads it.
      {{}, "NO_SUCH_KEYWORD=1\n", 3, "~", "~Parse failed on row 2"},
      {{"--stop"}, "NO_SUCH_KEYWORD=1\n", 3, "~", "~Parse failed on row 2"},
      {{"--version"}, "NO_SUCH_KEYWORD=1\n", 0, "~SSL support enabled, using OpenSSL version ", ""},
      {{"--upgradedb"}, "", 1, "~", ""},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const auto &a : c.args) name += a + " ";
    SCOPED_TRACE(name + c.cfg);
    Product p(c.cfg);
    KivdRun run = kivd(p, c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.out.rfind("~", 0) == 0)
      EXPECT_NE(run.out.find(c.out.substr(1)), std::string::npos) << run.out;
    else
      EXPECT_EQ(run.out, c.out);
    if (c.err.rfind("~", 0) == 0)
      EXPECT_NE(run.err.find(c.err.substr(1)), std::string::npos) << run.err;
    else
      EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(p.attached(), -1);  // no mode but the normal one makes a segment
  }
}

TEST(Kivd, VersionWithoutAReadableConfiguration) {
  Product p;
  fs::remove(p.path("server.cfg"));
  fs::create_directory(p.path("server.cfg"));
  KivdRun run = kivd(p, {"-v"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\nQUORVANE 8.1.1."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" (Linux 64-bit, x86)\n"), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "--\n");
}

TEST(Kivd, InvalidSpoolDirectory) {
  Product p;
  std::ofstream(p.path("spool")) << "a file, not a directory\n";
  KivdRun run = kivd(p, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Invalid spool directory: (missing, bad permissions, etc)\n"),
            std::string::npos) << run.out;
}

// Background start, a second start refused, refresh and reload confirmed, stop.
TEST(Kivd, DaemonAnswersTheSenders) {
  Product p;
  KivdRun start = kivd(p, {});
  ASSERT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(start.out, "");
  ASSERT_EQ(p.attached(), 1);  // the background daemon holds the segment of the configured key
  ASSERT_TRUE(eventually([&] { return p.log().find("kivd started\n") != std::string::npos; }));
  EXPECT_TRUE(std::regex_search(
      p.log(), std::regex("CRITICAL kivd will start \\(version 8\\.1\\.1\\.[0-9a-f]+/[-0-9]+, "
                          "Linux 64-bit, x86\\)\n")));

  char key[16];
  snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(p.key()));
  KivdRun second = kivd(p, {"--fg"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, std::string("Server could not be started. Is it already running?\n"
                                    "Permission denied to shared memory segment with key=") +
                            key + ".\nDisplay existing segments with \"ipcs -m\".\n");

  for (const char *mode : {"--refresh", "-reload"}) {
    SCOPED_TRACE(mode);
    KivdRun refresh = kivd(p, {mode});
    EXPECT_EQ(refresh.status, 0);
    EXPECT_TRUE(std::regex_match(
        refresh.out, std::regex("Sending refresh signal to server\\.\\.\\. ok!\nWaiting for refresh "
                                "to complete\\.\\.\\.\\.* ok!\nServer refreshed\\.\n")))
        << refresh.out;
  }

  KivdRun stop = kivd(p, {"--stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_TRUE(std::regex_match(
      stop.out, std::regex("About to stop kivd server\\.\\.\\.\\.* ok!\nServer stopped\\.\n")))
      << stop.out;
  EXPECT_EQ(p.attached(), -1);
  EXPECT_NE(p.log().find("CRITICAL kivd will shut down\n"), std::string::npos);
}

// SIGTERM and SIGINT end a foreground daemon as --stop does: status 0, the segment gone.
TEST(Kivd, StopSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Product p;
    pid_t pid = spawn(p, {"--fg"});
    ASSERT_TRUE(eventually([&] { return p.log().find("kivd started\n") != std::string::npos; }));
    kill(pid, sig);
    EXPECT_EQ(wait_for(pid, 30), 0);
    EXPECT_EQ(p.attached(), -1);
    EXPECT_NE(p.log().find("kivd will shut down\n"), std::string::npos);
  }
}

// A daemon killed outright leaves its segment behind, unattached; that blocks nothing.
TEST(Kivd, SegmentOfAKilledDaemon) {
  Product p;
  pid_t pid = spawn(p, {"--fg"});
  ASSERT_TRUE(eventually([&] { return p.log().find("kivd started\n") != std::string::npos; }));
  kill(pid, SIGKILL);
  wait_for(pid, 30);
  ASSERT_EQ(p.attached(), 0);

  KivdRun stop = kivd(p, {"--stop"}, 10);
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "About to stop kivd server... failed!\nIs server really running?\n");

  KivdRun start = kivd(p, {});
  ASSERT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(p.attached(), 1);
  EXPECT_EQ(kivd(p, {"--stop"}).status, 0);
  EXPECT_EQ(p.attached(), -1);
}

// A daemon killed while it was stopping leaves the stop in its segment; the next daemon takes the
// segment over and runs until it is stopped itself.
TEST(Kivd, StopLeftInATakenOverSegment) {
  Product p;
  int id = shmget(p.key(), 1000, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  auto *byte = static_cast<unsigned char *>(shmat(id, nullptr, 0));
  ASSERT_NE(byte, reinterpret_cast<unsigned char *>(-1));
  *byte = 2;
  shmdt(byte);

  KivdRun start = kivd(p, {});
  ASSERT_EQ(start.status, 0) << start.out;
  ASSERT_TRUE(eventually([&] { return p.log().find("kivd started\n") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two passes of the loop
  EXPECT_EQ(p.attached(), 1);
  EXPECT_EQ(p.log().find("kivd will shut down"), std::string::npos);
  KivdRun stop = kivd(p, {"--stop"});
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(p.attached(), -1);
}

// With --debug and without --fg the daemon still goes into the background but keeps the terminal:
// its log lines reach the stdout of the process that started it.
TEST(Kivd, DebugInTheBackgroundKeepsTheTerminal) {
  Product p;
  KivdRun start = kivd(p, {"--debug"});
  ASSERT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(p.attached(), 1);
  EXPECT_TRUE(eventually(
      [&] { return read_file(p.path("stdout")).find("kivd started\n") != std::string::npos; }));
  EXPECT_EQ(kivd(p, {"--stop"}).status, 0);
  EXPECT_EQ(p.attached(), -1);
}
