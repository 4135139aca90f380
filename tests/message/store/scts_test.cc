// SCTS store: time stamps strictly increasing per address within the entry's life, independent
// addresses, trimming after two seconds.
#include <gtest/gtest.h>

#include "message/store/scts.h"
#include "tests/message/store_fixture.h"

namespace {

class Scts : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(scts_db_init(), 0); }
  void TearDown() override { scts_db_shutdown(); }
  static constexpr time_t t = 1700000000;
};

TEST_F(Scts, SequencesPerAddress) {
  struct Step {
    const char *address;
    time_t now, want;
  } steps[] = {
      {"491", t, t},         {"491", t, t + 1},     {"491", t, t + 2},  // one second, three calls
      {"492", t, t},                                                    // another address
      {"493", t, t},         {"493", t, t + 1},     {"493", t + 1, t + 2},
      {"494", t + 5, t + 5}, {"494", t + 3, t + 6},  // never backwards while the entry lives
  };
  for (const Step &s : steps) EXPECT_EQ(scts_db_for(s.address, s.now), s.want) << s.address;
  EXPECT_EQ(scts_db_size(), 4);
}

TEST_F(Scts, EntryIsDroppedTwoSecondsAfterItsTimeStamp) {
  EXPECT_EQ(scts_db_for("491", t), t);
  EXPECT_EQ(scts_db_for("495", t + 10), t + 10);
  scts_db_trim_at(t + 1);
  EXPECT_EQ(scts_db_size(), 2);
  scts_db_trim_at(t + 2);
  EXPECT_EQ(scts_db_size(), 1);
  EXPECT_EQ(scts_db_for("491", t), t);  // starts again from the time of the call
  scts_db_trim();                       // the real clock is far later: everything goes
  EXPECT_EQ(scts_db_size(), 0);
}

TEST_F(Scts, OnlyTheMemoryBackendsAreAccepted) {
  SpoolDir spool;
  scts_db_setbackend(BACKEND_SERVICE);
  scts_db_setbackend(BACKEND_LEVELDB);
  EXPECT_EQ(scts_db_for("1", t), t);
  EXPECT_EQ(scts_db_init(), 0);  // a second init changes nothing
  EXPECT_EQ(scts_db_for("1", t), t + 1);
}

}  // namespace
