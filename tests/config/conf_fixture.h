// Test support for the configuration tests: a temporary product directory (KIVDIR) with files
// written from raw strings, a capture of the log lines written meanwhile, and a count of a text's
// occurrences in another.
#ifndef KIV_TESTS_CONFIG_CONF_FIXTURE_H
#define KIV_TESTS_CONFIG_CONF_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "daemon/daemon.h"

// The daemon's environment pointer, when the daemon's code is linked in.
extern char **environ;

// A product directory under a mkdtemp directory; KIVDIR points at it while it lives, and so does
// the spool directory (the message id source keeps its state file there: without it the file
// would be in the working directory, shared by every test program run from it at once).
class KivDir {
 public:
  KivDir() {
    char tmpl[] = "/tmp/kivconf.XXXXXX";
    const char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made != nullptr ? made : "/tmp";
    setenv("KIVDIR", dir_.c_str(), 1);
    setenv("KIVLOGDIR", (dir_ + "/log").c_str(), 1);
    std::filesystem::create_directory(dir_ + "/log");
    saved_spool_ = spooldir;
    spooldir = strdup(dir_.c_str());
  }
  ~KivDir() {
    free(spooldir);
    spooldir = saved_spool_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    unsetenv("KIVDIR");
    unsetenv("KIVLOGDIR");
  }
  KivDir(const KivDir &) = delete;
  KivDir &operator=(const KivDir &) = delete;

  void write(const std::string &name, const std::string &text) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << text;
  }
  const std::string &path() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  char *saved_spool_ = nullptr;
};

// How often needle stands in text (occurrences may overlap).
inline int CountOf(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Every log line of every level written while it lives (the logger echoes to standard output).
class LogLines {
 public:
  LogLines() {
    logserver_alloc();
    saved_level_ = thread_loglevel;
    thread_loglevel = XLOG_DEBUG2;
    logstdout = 1;
    testing::internal::CaptureStdout();
    capturing_ = true;
  }
  ~LogLines() {
    stop();
    thread_loglevel = saved_level_;
    logstdout = 0;
    logserver_free();
  }
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  // Everything logged so far (stops the capture).
  const std::string &text() {
    stop();
    return text_;
  }
  // Number of lines that contain the text.
  int count(const std::string &needle) {
    return CountOf(text(), needle);
  }

 private:
  void stop() {
    if (!capturing_) return;
    text_ = testing::internal::GetCapturedStdout();
    capturing_ = false;
  }
  bool capturing_ = false;
  int saved_level_ = 4;
  std::string text_;
};

// Point the daemon's environment pointer (when linked) at the process environment; call right
// before a build, since setenv may move the environment.
inline void use_process_environment() {
  kiv_envp = environ;
}

// Environment entries set for one test and removed afterwards.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_.c_str()); }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  std::string name_;
};

// A test with a fresh configuration module, a product directory and the object last built from
// its server.cfg (freed by the fixture).
class ConfTest : public testing::Test {
 protected:
  void SetUp() override { dynconf3_init(); }
  void TearDown() override {
    dynconf3_discard(conf_);
    dynconf3_destroy();
  }
  // Write server.cfg and build from it.
  dynconf3_t *build(const std::string &text) {
    dir_.write("server.cfg", text);
    use_process_environment();
    dynconf3_discard(conf_);
    conf_ = dynconf3_new();
    return conf_;
  }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
};

#endif  // KIV_TESTS_CONFIG_CONF_FIXTURE_H
