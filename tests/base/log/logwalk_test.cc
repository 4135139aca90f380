// The global time rotation also moves the logs of configured names that this run has not written
// yet: here a database profile's db. log left by an earlier run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/log.h"
#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/dbtype.h"
#include "tests/base/log_fixture.h"
#include "tests/config/conf_fixture.h"

namespace {

int NoExec(DBH *, const char *, int, int *) { return -1; }
void NoDriver(dbprofile_t *profile) {
  if (profile) profile->func_exec = NoExec;
}

class LogWalk : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    dynconf3_init();
    db_init();
    db_add_registrar(0, "NONE", NoDriver);
  }
  void TearDown() override {
    db_destroy();
    if (conf_) dynconf3_discard(conf_);
    dynconf3_destroy();
    LogFixture::TearDown();
  }

  KivDir kivdir_;  // constructed before SetUp, whose KIVLOGDIR wins
  dynconf3_t *conf_ = nullptr;
};

TEST_F(LogWalk, DailyPeriodMovesTheLogOfAConfiguredProfileNotYetWritten) {
  kivdir_.write("server.cfg", "DB sms <\nTYPE=NONE\n>\n");
  use_process_environment();
  conf_ = dynconf3_new();
  ASSERT_NE(conf_, nullptr);
  ASSERT_EQ(db_createall(conf_), 0);
  { std::ofstream(Path("db.sms")) << "from an earlier run\n"; }

  g_test_secs = 1704499199;  // 2024-01-05 23:59:59 UTC
  logserver_free();
  logserver_alloc();
  rotate_params_t daily = {86400, 0, 10};
  log_set_rotate_params(&daily, nullptr);
  xlog(XLOG_INFO, "late\n");
  g_test_secs += 2;
  logserver_flush();
  EXPECT_EQ(Read("db.sms.20240105"), "from an earlier run\n");
  EXPECT_FALSE(Exists("db.sms"));
}

}  // namespace
