// Test support for the instance threads: connectors created from a server.cfg in a temporary
// product directory (also the spool and log directory), their threads started behind the start
// lock as the daemon does after a refresh, and stopped cooperatively (every instance told to
// terminate, the slots waited for, the finished threads joined). Every wait is bounded.
#ifndef KIV_TESTS_CONNECTOR_THREADS_FIXTURE_H
#define KIV_TESTS_CONNECTOR_THREADS_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread/threadtype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/session/session.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/waiting.h"

namespace threads {

using testwait::Clock;
using testwait::MsecsSince;
using testwait::WaitUntil;

}  // namespace threads

class ThreadsTest : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    zrtthread_init();
    threads_before_ = zrtthread_table_size();
    startlock_ = mutex_create();
    connector_set_startlock(startlock_);
  }
  void TearDown() override {
    Stop();
    connector_set_startlock(nullptr);
    mutex_free(startlock_);
    ConnectorsTest::TearDown();
  }

  static connector_t *Conn(const char *name) {
    return connector_find(slice_t{static_cast<uint32_t>(strlen(name)), name});
  }

  // Set every connector's log levels, then start the threads behind the start lock; with hold
  // the lock stays taken until Release.
  void Start(bool hold = false) {
    for (int i = 0; i < pbuf_size(connectors); i++)
      if (auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i)))
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
    mutex_lock(startlock_);
    connector_start_threads();
    started_ = true;
    held_ = true;
    if (!hold) Release();
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    mutex_unlock(startlock_);
  }

  // Tell every instance of every connector to end and wait for their slots to empty; whether
  // all ended in time. The finished threads are joined.
  bool Stop() {
    if (!started_) return true;
    Release();
    started_ = false;
    bool all = true;
    for (int i = 0; i < pbuf_size(connectors); i++) {
      auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
      if (c == nullptr) continue;
      mutex_lock(c->childlock);
      for (int j = 0; j < pbuf_size(c->children); j++) cc_signalone(pbuf_getat(c->children, j), nullptr);
      mutex_unlock(c->childlock);
    }
    for (int i = 0; i < pbuf_size(connectors); i++)
      if (auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i)))
        all = connector_wait_threads_gone(c, 10000) == 0 && all;
    // Route workers and readers end within their next pass once their instance terminates.
    threads::WaitUntil([&] {
      zrtthread_joinzombies();
      return zrtthread_table_size() <= threads_before_;
    }, 5000);
    return all;
  }

  // Every log file written so far.
  std::string AllLogs() const {
    std::string out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(spool_.path("log"), ec))
      if (e.is_regular_file()) out += spool_.read("log/" + e.path().filename().string());
    return out;
  }
  int LogCount(const std::string &needle) const { return CountOf(AllLogs(), needle); }
  bool WaitLog(const std::string &needle, int n, int timeout_ms) const {
    return threads::WaitUntil([&] { return LogCount(needle) >= n; }, timeout_ms);
  }

  mutex_t *startlock_ = nullptr;
  bool started_ = false;
  bool held_ = false;
  int threads_before_ = 0;
};

#endif  // KIV_TESTS_CONNECTOR_THREADS_FIXTURE_H
