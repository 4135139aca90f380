// Profiling probes.
#include "base/log/profiling.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/base/log_fixture.h"

namespace {

using Profiling = LogFixture;

TEST_F(Profiling, ThresholdDecidesWhatIsWritten) {
  vbuf_t op;
  vbuf_init0(&op);
  vbuf_append(&op, "SELECT 1");
  profiling_t probe;
  profiling_init(&probe);

  // A negative threshold turns the probes off: not even the log file is created.
  profiling_setthreshold(-1);
  profiling_start(&probe);
  profiling_complete(&probe, &op);
  logserver_flush();
  EXPECT_FALSE(Exists("profiling"));

  profiling_setthreshold(0);
  // Neither a null probe nor one that was never started adds a line to the expected text.
  profiling_complete(nullptr, &op);
  profiling_t unstarted = {};
  profiling_complete(&unstarted, &op);
  profiling_start(&probe);
  profiling_complete(&probe, &op);
  // The probe stays started after a completion, so it can complete again; a null text leaves the
  // line empty after "on: ".
  profiling_complete(&probe, nullptr);
  // At 1000 the short interval stays below the threshold, so no third line appears.
  profiling_setthreshold(1000);
  profiling_complete(&probe, &op);
  logserver_flush();
  std::string got = Read("profiling");
  // Thread id, no level name; the profiling facility passes whenever profiling is on.
  std::regex line(R"(2024-01-05 08:03:04\.123456 \|[0-9A-F]{16}\| spent 0\.\d{6}s on: SELECT 1
2024-01-05 08:03:04\.123456 \|[0-9A-F]{16}\| spent 0\.\d{6}s on: 
)");
  EXPECT_TRUE(std::regex_match(got, line)) << got;

  EXPECT_EQ(profiling_setthreshold_default(XLOG_INFO), -1.0f);
  EXPECT_EQ(profiling_setthreshold_default(XLOG_DEBUG), 0.0f);
  profiling_setthreshold(-1);
  profiling_release(&probe);
  vbuf_freeptr(&op);
}

}  // namespace
