// kivd on settings an operator gets wrong, each of which must stop something rather than run
// open: an IP_DENY entry that cannot be read refuses the server connector (an SMPP client on a raw
// loopback socket finds nothing listening while the relay beside it works), `kivd --verify` fails
// on a bad routing line and takes DLRSSIZE=-1, a SHMKEY that does not read as decimal or 0x
// hexadecimal stops start-up while a hexadecimal one is used, and `kivd --stop` returns only once
// the daemon's process has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Logs;

namespace {

// `out` stays bound and sends an enquire_link every second: the link's clock for the test.
const std::string kOut = "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\n"
                         "PASSWORD=gwpass\nKEEPALIVE=1\n";

// p's environment with KIV_SHMKEY set to key (text as given), or without it for "".
std::vector<std::string> EnvWithKey(const Product &p, const std::string &key) {
  std::vector<std::string> env;
  for (const std::string &e : p.env())
    if (e.rfind("KIV_SHMKEY=", 0) != 0) env.push_back(e);
  if (!key.empty()) env.push_back("KIV_SHMKEY=" + key);
  return env;
}

std::string Hex(int key) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(key));
  return buf;
}

// kivd with args and env, its stdout and stderr into out (a file of its own).
pid_t SpawnKivd(const std::vector<std::string> &env, const std::vector<std::string> &args,
                const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char *> argv{const_cast<char *>(kKivd.c_str())}, envp;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> copy = env;
    for (auto &e : copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(kKivd.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The state letter of /proc/<pid>/stat ('Z' once it ended and waits to be reaped); 0 when none.
char ProcessState(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

class ConfigFailsClosed : public e2e::RelayPeers {};

}  // namespace

// The general IP_DENY holds 10.0.0.0/z: `in` is refused at creation with one ERROR naming the
// entry, so an SMPP client finds no listener. Three enquire_links on `out` after its bind, that is
// seconds after kivd started, the port still refuses the connection; the check fails too.
TEST_F(ConfigFailsClosed, AnUnreadableDenyEntryRefusesTheServerConnector) {
  const std::string cfg =
      e2e::RelayConfig(port_, smsc_port_, "IP_DENY=127.0.0.9 10.0.0.0/z\n", "INSTANCES=1\n", kOut);
  Product p(cfg);
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  pid_t pid = spawn(p, {"--fg"});
  ASSERT_TRUE(eventually([&] { return count_of(p.log(), "kivd started\n") >= 1; }, 60))
      << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
  const size_t links = smsc.Of("enquire_link").size();
  ASSERT_TRUE(smsc.WaitFor("enquire_link", links + 3, 20)) << smsc.Text();

  Client client(port_);
  EXPECT_LT(client.fd, 0) << "connector `in' accepted a connection\n" << Logs(p);
  const std::string logs = Logs(p);
  EXPECT_EQ(count_of(logs, "connector in refused: IP_DENY entry `10.0.0.0/z' cannot be read"), 1)
      << logs;
  EXPECT_TRUE(e2e::StopGateway(p, pid));

  KivdRun run = kivd(p, {"--verify"}, 60);
  EXPECT_NE(run.status, 0) << run.out << run.err;
}

// A routing line that is skipped as bad fails the check, whatever else is right; the same
// configuration with good lines and DLRSSIZE=-1 (no limit on the report store) passes.
TEST(KivdVerify, ChecksTheRoutingFilesAndTakesNoLimitForDlrssize) {
  const int port = free_port();
  const struct {
    const char *routing;
    const char *globals;
    bool ok;
  } cases[] = {
      {"in out\n> * out\n", "DLRSSIZE=-1\n", true},
      {"in out NOSUCHOPTION=1\n> * out\n", "", false},
      {"> * out SET:NOSUCHOPTION=1\n", "", false},
      {"nosuchconnector out\n", "", false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.routing);
    Product p(e2e::GatewayConfig(port, std::string(k.globals) + "ROUTING=routing.txt\n", ""));
    std::ofstream(p.path("routing.txt")) << k.routing;
    KivdRun run = kivd(p, {"--verify"}, 60);
    EXPECT_EQ(run.status == 0, k.ok) << run.status << run.out << run.err << Logs(p);
  }
}

// A hexadecimal key is the segment's key; a key that reads as neither form, from the environment
// or the file, ends kivd at once with an ERROR instead of a start on another key.
TEST(KivdShmkey, HexadecimalIsUsedAndAnUnreadableKeyStopsStartUp) {
  const int port = free_port();
  {
    Product p(e2e::GatewayConfig(port, "", "INSTANCES=1\n"));
    const std::vector<std::string> env = EnvWithKey(p, Hex(p.key()));
    pid_t pid = spawn_in(p, env, "", {"--fg"});
    ASSERT_TRUE(eventually([&] {
      return count_of(p.log(), "kivd started\n") >= 1 && listening(port);
    }, 60)) << Logs(p) << read_file(p.path("stdout"));
    EXPECT_GE(shmget(p.key(), 0, 0), 0) << "no segment under " << Hex(p.key());
    KivdRun stop = kivd_run(p, env, "", {"--stop"}, 90);
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(wait_for(pid, 60), 0) << Logs(p);
  }
  const struct {
    const char *file_key;  // SHMKEY of server.cfg
    const char *env_key;   // KIV_SHMKEY; "" for none
    const char *named;     // in the ERROR
  } bad[] = {
      {"", "0xZZ", "SHMKEY `0xZZ'"},
      {"", "12abc", "SHMKEY `12abc'"},
      {"987654321x", "", "option `SHMKEY' has invalid integer value `987654321x'"},
  };
  for (const auto &k : bad) {
    SCOPED_TRACE(std::string(k.file_key) + "/" + k.env_key);
    std::string globals = *k.file_key != '\0' ? std::string("SHMKEY=") + k.file_key + "\n" : "";
    Product p(e2e::GatewayConfig(port, globals, "INSTANCES=1\n"));
    pid_t pid = spawn_in(p, EnvWithKey(p, k.env_key), "", {"--fg"});
    const int status = wait_for(pid, 60);
    if (status == -1) {
      kill(pid, SIGKILL);
      wait_for(pid, 30);
    }
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "kivd started on another key\n" << Logs(p);
    const std::string all = Logs(p) + read_file(p.path("stdout")) + read_file(p.path("stderr"));
    EXPECT_NE(all.find(k.named), std::string::npos) << all;
  }
}

// The daemon removes its segment once its stores are closed and ends after that. It is frozen
// right after the removal: the sender goes on waiting (its dots go on) instead of reporting the
// stop, and returns 0 once the daemon, let go, has ended.
TEST(KivdStop, ReturnsOnlyOnceTheDaemonsProcessHasEnded) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "", "INSTANCES=1\n"));
  pid_t daemon = e2e::StartGateway(p, port);
  ASSERT_GT(daemon, 0) << Logs(p);
  const std::string out = p.path("stop.out");
  pid_t stop = SpawnKivd(p.env(), {"--stop"}, out);
  // Polled tightly: the daemon's last steps after the removal take milliseconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shmget(p.key(), 0, 0) >= 0 && std::chrono::steady_clock::now() < limit) usleep(100);
  ASSERT_LT(shmget(p.key(), 0, 0), 0) << Logs(p);
  kill(daemon, SIGSTOP);
  const bool frozen = ProcessState(daemon) == 'T' || ProcessState(daemon) == 't';
  if (!frozen) std::cerr << "note: the daemon had ended before it could be frozen\n";
  if (frozen) {
    const size_t dots = count_of(read_file(out), ".");
    ASSERT_TRUE(eventually([&] {
      const std::string text = read_file(out);
      return count_of(text, ".") >= static_cast<int>(dots) + 2 ||
             text.find("Server stopped") != std::string::npos;
    }, 30)) << read_file(out);
    EXPECT_EQ(read_file(out).find("Server stopped"), std::string::npos)
        << "--stop reported the stop while the daemon still ran:\n" << read_file(out);
    int st = 0;
    EXPECT_EQ(waitpid(stop, &st, WNOHANG), 0) << read_file(out);
  }
  kill(daemon, SIGCONT);
  EXPECT_EQ(wait_for(stop, 90), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("Server stopped"), std::string::npos) << read_file(out);
  EXPECT_EQ(wait_for(daemon, 60), 0) << Logs(p);
}
