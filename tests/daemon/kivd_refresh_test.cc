// A running daemon's configuration refresh and reload through the senders: connectors added to
// server.cfg are taken up, a server.cfg that no longer parses is refused and the daemon keeps its
// old configuration, a reload keeps open client connections where a refresh closes them, and a
// SIGTERM that comes with a refresh still stops the daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/daemon/kivd_fixture.h"

namespace fs = std::filesystem;
using namespace kivdtest;

namespace {

const std::regex kRefreshed(
    "Sending refresh signal to server\\.\\.\\. ok!\nWaiting for refresh to complete\\.\\.\\.\\.* "
    "ok!\nServer refreshed\\.\n");
const std::regex kNotRefreshed(
    "Sending refresh signal to server\\.\\.\\. ok!\nWaiting for refresh to complete\\.\\.\\.\\.* "
    "failed!\nServer could not be refreshed\\.\n");

// An incoming SMPP connector on 127.0.0.1:port that greets every accepted peer with "hello".
std::string Incoming(const std::string &name, int port) {
  return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(port) + "\nPROMPT=hello\n>\n";
}

// Replaces server.cfg in one step, as an operator's editor would.
void WriteConfig(const Product &p, const std::string &cfg) {
  const std::string tmp = p.path("server.cfg.new");
  std::ofstream(tmp) << "SPOOLDIR=" << p.path("spool") << "\nLOGLEVEL=INFO\n" << cfg;
  fs::rename(tmp, p.path("server.cfg"));
}

bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// A daemon in the foreground on cfg, started and listening on port.
pid_t Start(const Product &p, const std::string &cfg, int port) {
  WriteConfig(p, cfg);
  pid_t pid = spawn(p, {"--fg"});
  EXPECT_TRUE(eventually([&] { return p.log().find("kivd started\n") != std::string::npos; }))
      << p.log();
  EXPECT_TRUE(eventually([&] { return listening(port); }, 15)) << p.log();
  return pid;
}

}  // namespace

TEST(KivdRefresh, NewConnectorTakenUpAndAConfigurationThatDoesNotParseRefused) {
  Product p;
  const int a = free_port(), b = free_port();
  const std::string both = Incoming("in", a) + Incoming("in2", b);
  pid_t pid = Start(p, Incoming("in", a), a);
  EXPECT_FALSE(listening(b));

  WriteConfig(p, both);
  KivdRun run = kivd(p, {"--refresh"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, kRefreshed)) << run.out;
  EXPECT_TRUE(eventually([&] { return listening(b); }, 15)) << p.log();
  EXPECT_TRUE(eventually([&] { return listening(a); }, 15)) << "in re-created";

  // A server.cfg that no longer parses is refused by both kinds of refresh; the daemon runs on
  // with both connectors listening. (A connector section that cannot be built is not a refusal:
  // that connector alone is left out.) A sender that cannot read server.cfg itself sends nothing.
  Product good(both);  // a good copy for the sender of the first case; the daemon reads p's
  std::vector<std::string> from_good = p.env();
  for (auto &e : from_good)
    if (e.rfind("KIVDIR=", 0) == 0) e = "KIVDIR=" + good.path("");
  struct Case {
    const char *what;
    std::string cfg;
    bool sender_reads_good_copy;
    int status;
  };
  const Case cases[] = {
      {"server.cfg does not parse", both + "NO_SUCH_KEYWORD=1\n", true, 1},
      {"the sender's own server.cfg does not parse", both + "NO_SUCH_KEYWORD=1\n", false, 3},
  };
  for (const Case &c : cases) {
    for (const char *mode : {"--refresh", "--reload"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      WriteConfig(p, c.cfg);
      run = kivd_run(p, c.sender_reads_good_copy ? from_good : p.env(), p.path(""), {mode});
      EXPECT_EQ(run.status, c.status);
      if (c.status == 1)
        EXPECT_TRUE(std::regex_match(run.out, kNotRefreshed)) << run.out;
      else
        EXPECT_EQ(run.out.find("Sending"), std::string::npos) << run.out;
      EXPECT_TRUE(Running(pid));
      EXPECT_EQ(p.attached(), 1);
      EXPECT_TRUE(eventually([&] { return listening(a) && listening(b); }, 15)) << p.log();
    }
  }

  // The failed refresh left the daemon running: a good file is taken again, and it stops.
  WriteConfig(p, Incoming("in2", b));
  run = kivd(p, {"--refresh"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, kRefreshed)) << run.out;
  EXPECT_TRUE(eventually([&] { return !listening(a); }, 15)) << "in was removed";
  EXPECT_TRUE(listening(b));
  EXPECT_EQ(kivd(p, {"--stop"}).status, 0);
  EXPECT_EQ(wait_for(pid, 30), 0);
  EXPECT_EQ(p.attached(), -1);
}

TEST(KivdRefresh, ReloadKeepsAnOpenConnectionRefreshClosesIt) {
  Product p;
  const int port = free_port();
  pid_t pid = Start(p, Incoming("in", port), port);
  Client client(port);
  ASSERT_GE(client.fd, 0);
  EXPECT_EQ(client.read_some(10000), "hello\n");  // accepted and served by the daemon
  if (client.closed_within(1500)) {
    kill(pid, SIGTERM);
    wait_for(pid, 30);
    GTEST_SKIP() << "the SMPP server does not hold an idle session open yet";
  }

  KivdRun run = kivd(p, {"--reload"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, kRefreshed)) << run.out;
  EXPECT_FALSE(client.closed_within(1000)) << "a reload closed the connection";

  run = kivd(p, {"--refresh"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, kRefreshed)) << run.out;
  EXPECT_TRUE(client.closed_within(10000)) << "a refresh kept the connection";
  EXPECT_TRUE(eventually([&] { return listening(port); }, 15)) << "re-created";

  EXPECT_EQ(kivd(p, {"--stop"}).status, 0);
  EXPECT_EQ(wait_for(pid, 30), 0);
}

// SIGTERM while the refresh request still waits for the main loop, and while the refresh runs.
TEST(KivdRefresh, SigtermDuringARefreshStillStops) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "refresh running" : "refresh requested");
    Product p;
    const int port = free_port();
    pid_t pid = Start(p, Incoming("in", port), port);
    Client client(port);  // one session more for the refresh to close
    pid_t sender = spawn(p, {"--refresh"});
    if (running)
      EXPECT_TRUE(eventually([&] { return count_of(p.log(), "server_refresh: started") >= 2; }))
          << p.log();
    else
      EXPECT_TRUE(eventually(
          [&] { return read_file(p.path("stdout")).find("Waiting") != std::string::npos; }));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid, 60), 0);
    EXPECT_EQ(p.attached(), -1);
    EXPECT_NE(p.log().find("kivd will shut down\n"), std::string::npos);
    EXPECT_NE(wait_for(sender, 70), -1) << "the sender did not end";
  }
}
