// The independent SMPP peers of the end-to-end tests, node scripts on the `smpp` npm package:
// esme.js, a client run to the end of its steps, and smsc.js, a server that runs beside kivd and
// prints one line per event. The package comes from the committed lock file: the first test that
// needs it runs `npm ci` in tests/e2e (under a lock, so parallel test programs install it once).
// Lines read "<event> <field>=<value>..."; Field and Event take them apart. Every wait is bounded.
#ifndef KIV_TESTS_E2E_E2E_NODE_H
#define KIV_TESTS_E2E_E2E_NODE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/kivd_fixture.h"

namespace e2e {

// The source tree's tests/e2e (the scripts, the lock file, node_modules); ctest sets
// KIV_TEST_SRCDIR.
inline std::string E2eDir() {
  const char *src = getenv("KIV_TEST_SRCDIR");
  return std::string(src != nullptr ? src : ".") + "/tests/e2e";
}

// Start argv (searched on PATH) in dir with stdout and stderr into log; its pid (-1 when fork
// failed).
inline pid_t SpawnIn(const std::string &dir, const std::vector<std::string> &args,
                     const std::string &log) {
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
  return pid;
}

// SpawnIn run to its end: the exit status, -1 when it did not end within secs.
inline int RunIn(const std::string &dir, const std::vector<std::string> &args,
                 const std::string &log, int secs) {
  pid_t pid = SpawnIn(dir, args, log);
  return pid > 0 ? kivdtest::wait_for(pid, secs) : -1;
}

inline bool PackageThere() {
  return std::filesystem::exists(E2eDir() + "/node_modules/smpp/lib/smpp.js");
}

// node_modules from the lock file, installed once; "" when it is there, else why not.
inline std::string EnsurePackage() {
  if (PackageThere()) return "";
  const std::string lock = E2eDir() + "/.npm-ci.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return "cannot lock " + lock;
  std::string why;
  if (!PackageThere()) {
    const std::string log = E2eDir() + "/.npm-ci.log";
    int rc = RunIn(E2eDir(), {"npm", "ci", "--no-audit", "--no-fund"}, log, 240);
    if (rc != 0 || !PackageThere())
      why = "npm ci in " + E2eDir() + " failed (" + std::to_string(rc) + "):\n" +
            kivdtest::read_file(log);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return why;
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One run of the ESME on port ("tls:PORT" over TLS) with steps: its output lines. The output
// file is named after the product directory's file out.
inline std::vector<std::string> Esme(const kivdtest::Product &p, const std::string &port,
                                     const std::vector<std::string> &steps,
                                     const std::string &out = "esme.out") {
  std::vector<std::string> args = {"node", E2eDir() + "/esme.js", port};
  args.insert(args.end(), steps.begin(), steps.end());
  const std::string log = p.path(out);
  int rc = RunIn(p.path(""), args, log, 90);
  std::string text = kivdtest::read_file(log);
  EXPECT_EQ(rc, 0) << text;
  return Lines(text);
}

inline std::vector<std::string> Esme(const kivdtest::Product &p, int port,
                                     const std::vector<std::string> &steps,
                                     const std::string &out = "esme.out") {
  return Esme(p, std::to_string(port), steps, out);
}

// The value of name=... in a line; "?" when the line has no such field.
inline std::string Field(const std::string &line, const std::string &name) {
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "?";
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// The first word of a line: the PDU or event.
inline std::string Event(const std::string &line) { return line.substr(0, line.find(' ')); }

// smsc.js listening on 127.0.0.1:port with options, its lines in the product directory's file
// out (smsc.out unless named; of the last one started with that name). Ended (SIGTERM, then
// SIGKILL) with the object.
class Smsc {
 public:
  Smsc(const kivdtest::Product &p, int port, const std::vector<std::string> &options,
       const std::string &out = "smsc.out")
      : log_(p.path(out)) {
    std::vector<std::string> args = {"node", E2eDir() + "/smsc.js", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = SpawnIn(p.path(""), args, log_);
    up_ = pid_ > 0 && WaitFor("listening", 1, 20);
  }
  ~Smsc() { Stop(); }
  Smsc(const Smsc &) = delete;
  Smsc &operator=(const Smsc &) = delete;

  bool up() const { return up_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kivdtest::wait_for(pid_, 10);
    pid_ = -1;
  }
  std::string Text() const { return kivdtest::read_file(log_); }
  // Its lines of one event ("" for all).
  std::vector<std::string> Of(const std::string &event = "") const {
    std::vector<std::string> of;
    for (const std::string &line : Lines(Text()))
      if (event.empty() || Event(line) == event) of.push_back(line);
    return of;
  }
  bool WaitFor(const std::string &event, size_t n, int secs = 20) const {
    return kivdtest::eventually([&] { return Of(event).size() >= n; }, secs);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// The fixture of a test with node peers: the scripts and the package must be there.
class NodePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(E2eDir() + "/esme.js"))
        << "run through ctest (KIV_TEST_SRCDIR)";
    std::string why = EnsurePackage();
    ASSERT_EQ(why, "") << "the smpp npm package is needed (node and npm on PATH)";
  }
};

}  // namespace e2e

#endif  // KIV_TESTS_E2E_E2E_NODE_H
