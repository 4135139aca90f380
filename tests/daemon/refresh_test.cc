// The configuration refresh in process, on real connectors from a server.cfg: the settings each
// refresh reads, a server.cfg that does not parse, instances that cannot be paused (the new
// configuration is not applied), and two refreshes at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/thread/deadline.h"
#include "config/confmask.h"
#include "connector/core/core.h"
#include "daemon/refresh.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/daemon/fifo_config.h"

namespace {

std::string Text(const vbuf_t *v) { return v->ptr != nullptr ? vbuf_tostring(v) : ""; }

std::string CurrentServerName() {
  vbuf_t name;
  vbuf_init0(&name);
  dynconf3_get_current_vbuf(CONF_SERVERNAME, &name);
  std::string out = vbuf_tostring(&name);
  vbuf_freeptr(&name);
  return out;
}

using Refresh = ConnectorsTest;

TEST_F(Refresh, SettingsTakeTheirDefaults) {
  const struct {
    const char *config;
    const char *servername, *charge;
    int maxtotal, soft, credits_off, noexpire, sleep;
  } cases[] = {
      {"", "KIV", "0.0001", -1, -1, 0, 0, 0},
      {"SERVERNAME=gw1\nDEFAULT_CHARGE=0.05\nMAXTOTALQUEUESIZE=100\nMAXTOTALQUEUESIZE_SOFT=80\n"
       "DISABLE_CREDITS=1\nNOEXPIRE=1\nREFRESH_SLEEP=3\n",
       "gw1", "0.05", 100, 80, 1, 1, 3},
      {"", "KIV", "0.0001", -1, -1, 0, 0, 0},  // a later refresh resets what is gone
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.config);
    ASSERT_EQ(server_refresh2(MakeCurrent(tc.config), 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Text(&servername), tc.servername);
    EXPECT_EQ(Text(&default_charge), tc.charge);
    EXPECT_EQ(maxtotalqueuesize, tc.maxtotal);
    EXPECT_EQ(maxtotalqueuesize_soft, tc.soft);
    EXPECT_EQ(disable_credits, tc.credits_off);
    EXPECT_EQ(no_expire, tc.noexpire);
    EXPECT_EQ(refresh_sleep, tc.sleep);
  }
}

// Without connectors nothing needs pausing: the refresh applies or fails on the file alone.
TEST_F(Refresh, NewConfigurationBecomesCurrentOnlyWhenItApplied) {
  MakeCurrent("SERVERNAME=old\n");
  const struct {
    const char *config;
    int closeall, result;
    const char *current;
    int hide;
  } cases[] = {
      {"SERVERNAME=new\nHIDE_PASSWORDS=0\n", 1, 0, "new", 0},
      {"SERVERNAME=newer\n", 0, 0, "newer", 1},  // passwords hidden unless told otherwise
      {"this line does not parse\n", 1, 1, "newer", 1},
      {"", 0, 0, "", 1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.config);
    WriteConfig(tc.config);
    EXPECT_EQ(kivd_refresh(tc.closeall, nullptr), tc.result);
    EXPECT_EQ(CurrentServerName(), tc.current);
    EXPECT_EQ(Text(&servername), *tc.current != '\0' ? tc.current : "KIV");
    EXPECT_EQ(hide_passwords, tc.hide);
  }
}

// The outgoing connector's instance is made without a thread, so it never pauses (the framework
// gives up after about 4.5 seconds).
TEST_F(Refresh, InstancesThatDoNotPauseLeaveTheOldConfigurationCurrent) {
  const std::string out =
      "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";
  ASSERT_EQ(Create("SERVERNAME=old\n" + out), 0);
  ASSERT_EQ(server_refresh2(conf_keep_, 1, 0, nullptr, nullptr), 0);
  ASSERT_NE(connector_createchild(Conn("out")), nullptr);
  spool_.warnings();

  WriteConfig("SERVERNAME=new\n" + out);
  EXPECT_EQ(kivd_refresh(0, nullptr), 1);
  EXPECT_EQ(CurrentServerName(), "old");
  EXPECT_EQ(Text(&servername), "old");
  EXPECT_TRUE(spool_.warned("not all connectors could be paused")) << "no WARNING";
  // The instance was released again: its refresh lock is free.
  connectorchild_t *cc = Cc("out");
  ASSERT_NE(cc, nullptr);
  ASSERT_EQ(pthread_mutex_trylock(&cc->refreshlock.mutex), 0);
  pthread_mutex_unlock(&cc->refreshlock.mutex);
}

// The first refresh blocks reading server.cfg (a FIFO). A second one must not start reading until
// the first is done: after the first got its file, a reader comes again.
TEST_F(Refresh, TwoRefreshesAtOnceRunOneAfterTheOther) {
  MakeCurrent("");
  std::future<int> first, second;  // go after the FIFO has released them
  FifoConfig cfg(spool_.path("server.cfg"));
  cfg.expect_reader();
  cfg.expect_reader();
  first = std::async(std::launch::async, [] { return kivd_refresh(0, nullptr); });
  const int fd = cfg.wait_reader();
  ASSERT_GE(fd, 0);
  second = std::async(std::launch::async, [] { return kivd_refresh(1, nullptr); });
  xpause(300);  // time for the second to reach the file, were it not held back
  ASSERT_TRUE(cfg.feed(fd, "SERVERNAME=one\n"));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);

  ASSERT_TRUE(cfg.feed(cfg.wait_reader(), "SERVERNAME=two\n")) << "the second did not wait";
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(CurrentServerName(), "two");
}

}  // namespace
