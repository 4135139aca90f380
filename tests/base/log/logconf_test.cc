// The logger's settings from the configuration: rotation values and levels.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/log/profiling.h"
#include "config/dynconf3.h"
#include "tests/config/conf_fixture.h"

namespace {

// The result is the number of parts read: 1 for a period or size alone, 2 with a copy count, 0 for
// a refused value. A period clears the size and a size clears the period, while a missing count
// leaves the old one: 90m gives 90 * 60 = 5400 seconds and keeps 7.
TEST(LogRotateValues, ParseTimeOrSizeAndCount) {
  const struct {
    const char *text;
    int result;
    rotate_params_t want;  // from a start of {7, 7, 7}
  } cases[] = {
      {"1d", 1, {86400, 0, 7}},
      {"90m", 1, {5400, 0, 7}},
      {"3600", 1, {3600, 0, 7}},
      {"100M:3", 2, {0, 104857600, 3}},
      {"10k:0", 2, {0, 10240, 0}},
      {"2G:12", 2, {0, 2147483648LL, 12}},
      {"0", 1, {0, 0, 7}},
      {"x1d", 0, {7, 7, 7}},         // syntax error: unchanged
      {"1G:99999", 0, {7, 7, 7}},    // more copies than a rotation should walk
      {"99999999999w", 0, {7, 7, 7}},  // a period beyond an int of seconds
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, c.text);
    // The sevens are a value that no accepted row produces for period or size, so a field left
    // untouched can be told from one set to 0.
    rotate_params_t got = {7, 7, 7};
    EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", &v, &got), c.result) << c.text;
    EXPECT_EQ(got.secs, c.want.secs) << c.text;
    EXPECT_EQ(got.size, c.want.size) << c.text;
    EXPECT_EQ(got.count, c.want.count) << c.text;
    vbuf_freeptr(&v);
  }
}

// A null text stands for a setting that is absent, which differs from one that is present but
// empty.
struct RotateCase {
  const char *rotatelogs;
  const char *rotatelogs_debug;
  rotate_params_t global;
  rotate_params_t debug;
};

// The debug file starts from the global values and is changed only by a valid size. With 1h and
// 100M:3 it loses the period and rotates at 104857600 bytes, while 500M:5 with 1d leaves it at the
// global size. A bad global value falls back to 1 GiB and 10 copies without affecting the debug
// setting.
TEST(LogRotateValues, DebugFileTakesItsOwnSizeButNeverItsOwnPeriod) {
  const RotateCase cases[] = {
      {nullptr, nullptr, {0, 1073741824, 10}, {0, 1073741824, 10}},
      {"1h", nullptr, {3600, 0, 10}, {3600, 0, 10}},
      {"1h", "100M:3", {3600, 0, 10}, {0, 104857600, 3}},
      {"500M:5", "1d", {0, 524288000, 5}, {0, 524288000, 5}},
      {"500M:5", "", {0, 524288000, 5}, {0, 524288000, 5}},
      {"bad", "20M:2", {0, 1073741824, 10}, {0, 20971520, 2}},
  };
  for (const auto &c : cases) {
    log_settings_t s;
    // Initialising the settings for every row keeps the texts of one case out of the next.
    log_settings_init(&s);
    s.rotatelogs = c.rotatelogs;
    s.rotatelogs_debug = c.rotatelogs_debug;
    log_update_rotate_values_from(&s);
    rotate_params_t global, debug;
    log_get_rotate_params(&global, &debug);
    std::string what = std::string(c.rotatelogs ? c.rotatelogs : "-") + " / " +
                       (c.rotatelogs_debug ? c.rotatelogs_debug : "-");
    EXPECT_EQ(global.secs, c.global.secs) << what;
    EXPECT_EQ(global.size, c.global.size) << what;
    EXPECT_EQ(global.count, c.global.count) << what;
    EXPECT_EQ(debug.secs, c.debug.secs) << what;
    EXPECT_EQ(debug.size, c.debug.size) << what;
    EXPECT_EQ(debug.count, c.debug.count) << what;
  }
}

TEST(LogSettingsFromConfiguration, LevelsYearAndRotationAreRead) {
  KivDir dir;
  dynconf3_init();
  dir.write("server.cfg",
            "LOGLEVEL=WARNING\nDLR_LOGLEVEL=DEBUG\nLOGYEAR=0\nROTATELOGS=1d\n"
            "ROTATELOGS_DEBUG=10M:4\n");
  use_process_environment();
  // The file has to be written before this call, as the new configuration object takes its values
  // from it.
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  log_setlevels(conf, 0, 0);
  EXPECT_EQ(xloglevel, XLOG_WARNING);
  EXPECT_EQ(cc_loglevel, XLOG_WARNING);
  EXPECT_EQ(sat_loglevel, XLOG_WARNING);
  EXPECT_EQ(dlr_loglevel, XLOG_DEBUG);
  EXPECT_EQ(debug_enabled, 1);
  logserver_initvalues(conf);
  EXPECT_EQ(logyear, 0);
  log_update_rotate_values(conf);
  rotate_params_t global, debug;
  log_get_rotate_params(&global, &debug);
  EXPECT_EQ(global.secs, 86400);
  // 10M is 10 * 1048576 bytes; the debug file takes this size although the global setting is a
  // period of one day.
  EXPECT_EQ(debug.size, 10485760);
  EXPECT_EQ(debug.count, 4);
  profiling_update_settings(conf);  // level WARNING: off unless set
  EXPECT_EQ(profiling_enabled, 0);
  dynconf3_discard(conf);

  // An empty configuration gives the defaults.
  dir.write("server.cfg", "\n");
  // The levels are process-wide and still hold the values of the first configuration, so the
  // checks below also show that absent keys reset them.
  conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  log_setlevels(conf, 0, 0);
  logserver_initvalues(conf);
  EXPECT_EQ(xloglevel, XLOG_INFO);
  EXPECT_EQ(dlr_loglevel, XLOG_INFO);
  EXPECT_EQ(debug_enabled, 0);
  EXPECT_EQ(logyear, 1);
  EXPECT_EQ(flushlogs, 0);
  dynconf3_discard(conf);

  dir.write("server.cfg", "PROFILING_THRESHOLD=0.25\nNOLOGSERVER=1\n");
  conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  profiling_update_settings(conf);
  logserver_initvalues(conf);
  // Setting a threshold is enough to turn profiling on.
  EXPECT_EQ(profiling_enabled, 1);
  EXPECT_FLOAT_EQ(profiling_threshold, 0.25f);
  EXPECT_EQ(flushlogs, 1);
  // The threshold is global and outlives the configuration object, so 0.25 would otherwise still
  // be in force after this test.
  profiling_setthreshold(-1);
  dynconf3_discard(conf);
  dynconf3_destroy();
}

}  // namespace
