// The example as a new user meets it: scripts/run-example (what `make run` runs) starts kivd on a
// copy of example/ and the test SMSC beside it, prints where things are once kivd is up, and ends
// with kivd's status; the README's "Try it" lines, run through the shell from the checkout as
// they are written, deliver a message to the SMSC and bring its receipt back, and the echo
// service's mobile-originated answer reaches the demo user by the example's routing file. The
// SMSC holds binds to SMPP's field sizes, which the example's credentials fit.
//
// The copy differs from example/ only in its two ports and its control-segment key, so that the
// test meets neither a `make run` of the same machine nor a parallel test.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Field;

namespace {

std::string SourceDir() {
  const char *src = getenv("KIV_TEST_SRCDIR");
  return src != nullptr ? src : ".";
}

// The build directory of the kivd under test (run-example wants BUILD_DIR/daemon/kivd).
std::string BuildDir() { return fs::path(kKivd).parent_path().parent_path().string(); }

// text with every from replaced by to.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The lines of the README's "Try it" section that a user pastes: those of its code blocks that
// start the ESME.
std::vector<std::string> TryItLines() {
  std::vector<std::string> lines;
  bool in_section = false, in_block = false;
  for (const std::string &line : e2e::Lines(read_file(SourceDir() + "/README.md"))) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Try it";
    if (!in_section) continue;
    if (line.rfind("```", 0) == 0) in_block = !in_block;
    else if (in_block && line.rfind("node tests/e2e/esme.js ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// scripts/run-example on a copy of example/ in p (ports in_port and smsc_port, p's segment key),
// with its output in p's file out; edit changes the copy's server.cfg before the start.
class ExampleRun {
 public:
  ExampleRun(const Product &p, int in_port, int smsc_port, const std::string &out = "run.out",
             const std::vector<std::string> &env = {},
             const std::function<std::string(std::string)> &edit = nullptr)
      : p_(p), log_(p.path(out)) {
    for (const char *name : {"users.txt", "routing.txt"})
      fs::copy_file(SourceDir() + "/example/" + name, p.path(name),
                    fs::copy_options::overwrite_existing);
    std::string cfg = read_file(SourceDir() + "/example/server.cfg");
    cfg = Replace(cfg, "127.0.0.1:2775", "127.0.0.1:" + std::to_string(in_port));
    cfg = Replace(cfg, "127.0.0.1:2776", "127.0.0.1:" + std::to_string(smsc_port));
    cfg = std::regex_replace(cfg, std::regex("\nSHMKEY=[0-9]+\n"),
                             "\nSHMKEY=" + std::to_string(p.key()) + "\n");
    if (edit) cfg = edit(cfg);
    std::ofstream(p.path("server.cfg")) << cfg;
    // A process group of its own, as a shell gives the command typed at its prompt.
    std::vector<std::string> args = {"setsid", "env"};
    const std::vector<std::string> own = Env();
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {"bash", SourceDir() + "/scripts/run-example", BuildDir()});
    pid_ = e2e::SpawnIn(SourceDir(), args, log_);
  }
  ~ExampleRun() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      wait_for(pid_, 30);
    }
  }
  ExampleRun(const ExampleRun &) = delete;
  ExampleRun &operator=(const ExampleRun &) = delete;

  // The environment that points the script at the copy.
  std::vector<std::string> Env() const {
    return {"EXAMPLE_DIR=" + p_.path(""), "RUN_DIR=" + p_.path("run")};
  }
  std::string Text() const { return read_file(log_); }
  bool Says(const std::string &what, int secs = 60) const {
    return eventually([&] { return Text().find(what) != std::string::npos; }, secs);
  }
  pid_t pid() const { return pid_; }
  // The script's exit status within secs (-1 when it did not end).
  int Wait(int secs = 60) {
    int status = wait_for(pid_, secs);
    if (status != -1) pid_ = -1;
    return status;
  }

 private:
  const Product &p_;
  std::string log_;
  pid_t pid_ = -1;
};

class ExampleRunTest : public e2e::RelayPeers {};

}  // namespace

// `make run`'s script brings kivd up with the strict test SMSC, which accepts the example's bind,
// and says where things are; the README's Try it lines deliver a message to the SMSC, whose
// receipt comes back to the client under the message_id the gateway gave, and the echo comes back
// as a mobile-originated message routed to the demo user; `run-example --stop` ends kivd, the
// script ends with its status 0 and stops the SMSC.
TEST_F(ExampleRunTest, TryItDeliversToTheTestSmscAndTheReceiptComesBack) {
  const std::vector<std::string> try_it = TryItLines();
  ASSERT_GE(try_it.size(), 2u) << "README.md: Try it shows the message and the echo";
  for (const std::string &line : try_it) {
    EXPECT_NE(line.find("esme.js 2775 "), std::string::npos) << line;
  }

  Product p;
  ExampleRun run(p, port_, smsc_port_);
  // The last line of where things are.
  ASSERT_TRUE(run.Says("  stop: Ctrl-C here")) << run.Text() << e2e::Logs(p);
  ASSERT_TRUE(run.Says("smsc: bind_transceiver of `kivd' (SMPP 3.4) accepted", 30))
      << run.Text() << e2e::Logs(p);
  const std::string where = run.Text();
  for (const std::string &want :
       {"smpp-in    SMPP incoming, listens on 127.0.0.1:" + std::to_string(port_),
        "smpp-out   SMPP outgoing, connects to 127.0.0.1:" + std::to_string(smsc_port_) +
            " (the test SMSC",
        std::string("demo login: system_id demo, password demopass"),
        "logs: " + p.path("run/log") + "/ (general, connector.smpp-in, connector.smpp-out",
        std::string("run-example: kivd is up (pid "),
        std::string("stop: Ctrl-C here, or scripts/run-example --stop")}) {
    EXPECT_NE(where.find(want), std::string::npos) << want << "\n" << where;
  }

  // The lines as a user pastes them, through the shell from the checkout, on the copy's port.
  std::vector<std::vector<std::string>> outs;
  for (size_t i = 0; i < try_it.size(); i++) {
    const std::string line =
        Replace(try_it[i], "esme.js 2775 ", "esme.js " + std::to_string(port_) + " ");
    const std::string out = p.path("try" + std::to_string(i) + ".out");
    int rc = e2e::RunIn(SourceDir(), {"sh", "-c", line}, out, 90);
    EXPECT_EQ(rc, 0) << line << "\n" << read_file(out) << run.Text();
    outs.push_back(e2e::Lines(read_file(out)));
  }

  // The message reached the SMSC, and its receipt came back under the gateway's message_id.
  const std::vector<std::string> &first = outs[0];
  ASSERT_GE(first.size(), 3u) << ::testing::PrintToString(first) << run.Text();
  EXPECT_EQ(Field(first[0], "status"), "0") << first[0];
  EXPECT_EQ(e2e::Event(first[1]), "submit_sm_resp") << first[1];
  EXPECT_EQ(Field(first[1], "status"), "0") << first[1];
  const std::string id = Field(first[1], "message_id");
  EXPECT_EQ(first[2].rfind("receipt message_id=" + id + " stat=DELIVRD from=4915100000 to=1000 "),
            0u)
      << first[2];
  EXPECT_NE(run.Text().find("smsc: message 1 from 1000 to 4915100000: Hello"), std::string::npos)
      << run.Text();
  EXPECT_NE(run.Text().find("smsc: the receipt was answered with status 0"), std::string::npos)
      << run.Text();

  // The echo, sent in on smpp-out, reached the demo user's session on smpp-in.
  const std::vector<std::string> &second = outs[1];
  ASSERT_GE(second.size(), 3u) << ::testing::PrintToString(second) << run.Text();
  EXPECT_EQ(second[2].rfind("message from=333 to=1000 text="), 0u) << second[2] << run.Text();

  const std::string stop_out = p.path("stop.out");
  std::vector<std::string> stop_args = {"env"};
  for (const std::string &e : run.Env()) stop_args.push_back(e);
  stop_args.insert(stop_args.end(),
                   {"bash", SourceDir() + "/scripts/run-example", "--stop", BuildDir()});
  EXPECT_EQ(e2e::RunIn(SourceDir(), stop_args, stop_out, 90), 0) << read_file(stop_out);
  EXPECT_EQ(run.Wait(), 0) << run.Text();
  EXPECT_NE(run.Text().find("run-example: kivd ended with status 0"), std::string::npos)
      << run.Text();
  EXPECT_FALSE(listening(smsc_port_)) << "the test SMSC was left running";
}

// The strict SMSC refuses a password longer than SMPP's 8 characters (the example's old
// `change-me`) with 0x02, which kivd logs on the outgoing connector; Ctrl-C, which reaches the
// whole process group, stops kivd and the SMSC, and the script ends with kivd's status 0.
TEST_F(ExampleRunTest, StrictSmscRefusesALongPasswordAndCtrlCStopsBoth) {
  Product p;
  ExampleRun run(p, port_, smsc_port_, "run.out", {}, [](std::string cfg) {
    return std::regex_replace(cfg, std::regex("\nPASSWORD=[^\n]*\n"), "\nPASSWORD=change-me\n");
  });
  ASSERT_TRUE(run.Says("run-example: kivd is up")) << run.Text() << e2e::Logs(p);
  ASSERT_TRUE(run.Says("smsc: bind_transceiver of `kivd' refused with status 0x02: its password "
                       "is 9 characters, SMPP allows 8",
                       30))
      << run.Text();
  EXPECT_TRUE(eventually([&] { return !read_file(p.path("run/log/connector.smpp-out")).empty(); },
                         10));

  ASSERT_EQ(kill(-run.pid(), SIGINT), 0);
  EXPECT_EQ(run.Wait(), 0) << run.Text();
  EXPECT_NE(run.Text().find("run-example: kivd ended with status 0"), std::string::npos)
      << run.Text();
  EXPECT_FALSE(listening(smsc_port_)) << "the test SMSC was left running";
}

// A kivd that cannot start (here: an unknown storage profile) ends the script with its own exit
// status, without the lines of a started gateway.
TEST_F(ExampleRunTest, EndsWithTheStatusOfAKivdThatCannotStart) {
  Product p;
  ExampleRun run(p, port_, smsc_port_, "run.out", {"SMSC=0"},
                 [](std::string cfg) { return Replace(cfg, "BACKEND=LEVELDB", "BACKEND=NOSUCH"); });
  const int status = run.Wait(120);
  EXPECT_NE(status, 0) << run.Text();
  EXPECT_NE(run.Text().find("run-example: kivd ended with status " + std::to_string(status)),
            std::string::npos)
      << run.Text();
  EXPECT_EQ(run.Text().find("kivd is up"), std::string::npos) << run.Text();

  // The same product directory and environment, kivd started directly: the same status.
  const std::vector<std::string> env = {"KIVDIR=" + p.path(""), "KIVLOGDIR=" + p.path("run/log"),
                                        "KIV_SPOOLDIR=" + p.path("run/spool"),
                                        "PATH=/usr/bin:/bin"};
  KivdRun direct = kivd_run(p, env, "", {"--fg"}, 120);
  EXPECT_EQ(direct.status, status) << direct.out << direct.err;
}
