// Test fixture of the logger: a temporary log directory, UTC, and a clock the test sets.
#ifndef KIV_TESTS_BASE_LOG_FIXTURE_H
#define KIV_TESTS_BASE_LOG_FIXTURE_H

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"

// 2024-01-05 08:03:04 UTC
constexpr time_t kClockStart = 1704441784;

inline time_t g_test_secs = kClockStart;
inline int g_test_usecs = 123456;

inline void TestClock(time_t *secs, int *usecs) {
  if (secs) *secs = g_test_secs;
  if (usecs) *usecs = g_test_usecs;
}

// "|" + the calling thread's id in hex + "| ", computed independently of the logger.
inline std::string ThreadTag() {
  pthread_t self = pthread_self();
  unsigned char bytes[sizeof self];
  memcpy(bytes, &self, sizeof bytes);
  char out[40];
  char *p = out;
  *p++ = '|';
  for (unsigned i = 0; i < 8; i++) p += snprintf(p, 3, "%02X", bytes[i]);
  *p++ = '|';
  *p++ = ' ';
  *p = 0;
  return out;
}

class LogFixture : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kivlogXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    setenv("KIVLOGDIR", dir_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    g_test_secs = kClockStart;
    g_test_usecs = 123456;
    log_set_clock(TestClock);
    logserver_alloc();
    log_settings_t s;
    log_settings_init(&s);
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    rotate_params_t none = {0, 0, 0};
    log_set_rotate_params(&none, &none);
    thread_loglevel = XLOG_INFO;
  }
  void TearDown() override {
    logserver_free();
    log_set_clock(nullptr);
    log_set_version_hook(nullptr, nullptr, nullptr);
    thread_loglevel = XLOG_INFO;
    debug_enabled = 0;
    std::filesystem::remove_all(dir_);
    unsetenv("KIVLOGDIR");
  }

  std::string Path(const std::string &file) const { return dir_ + "/" + file; }
  bool Exists(const std::string &file) const { return std::filesystem::exists(Path(file)); }
  std::string Read(const std::string &file) const {
    std::ifstream in(Path(file), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

// Captures the WARNING-or-worse lines written while it lives, with the log files in a temporary
// directory that it removes.
class CapturedLog {
 public:
  CapturedLog() {
    char templ[] = "/tmp/kivcaptureXXXXXX";
    dir_ = mkdtemp(templ) ? templ : "";
    setenv("KIVLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    log_capture();
  }
  ~CapturedLog() {
    pbuf_free(log_get_captured());
    logserver_free();
    std::filesystem::remove_all(dir_);
    unsetenv("KIVLOGDIR");
  }
  CapturedLog(const CapturedLog &) = delete;
  CapturedLog &operator=(const CapturedLog &) = delete;

  // The lines captured since the last call; the capture goes on.
  std::string Text() {
    pbuf_t *lines = log_get_captured();
    std::string out;
    for (int i = 0; i < pbuf_size(lines); i++) out += static_cast<char *>(pbuf_getat(lines, i));
    pbuf_free(lines);
    log_capture();
    return out;
  }

 private:
  std::string dir_;
};

#endif  // KIV_TESTS_BASE_LOG_FIXTURE_H
