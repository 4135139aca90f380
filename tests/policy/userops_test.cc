// The queue of credit changes on a private MariaDB: merging into one statement per user and
// column, the early flush past 1024 bytes, the carry of the credit fraction, changes kept over a
// failing database until it is back, and the last flush at shutdown.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "policy/userops.h"
#include "tests/policy/kivuser_db.h"

namespace {

class UserOpsDb : public KivuserDb {
 protected:
  void SetUp() override {
    KivuserDb::SetUp();
    userinfo_init(&info_);
    info_.userid = 1;
    info_.flags = ACCESSUSER_FLAG_BALANCE;
    vbuf_set_slice(&info_.username, slice_from_str("user1"));
  }
  void TearDown() override {
    user_ops_shutdown();  // nothing of one test is left for the next
    userinfo_destroy(&info_);
    KivuserDb::TearDown();
  }
  void Add(user_column_t col, const char *adds, const char *subs) {
    user_add_op(profile_, &info_, col, slice_from_str(adds), slice_from_str(subs));
  }
  userinfo_t info_;
};

}  // namespace

TEST_F(UserOpsDb, ChangesOfOneColumnMergeUntilTheirTextsPass1024Bytes) {
  Row(1, "10", "0", "10");
  // Each reservation text is 9 bytes: 113 of them (1017 bytes) wait, the 114th passes 1024.
  for (int n = 0; n < 113; n++) Add(COL_CHARGE_BALANCE, "", " + 0.0001");
  Add(COL_CREDITSSEND, " + 3", " + 1");
  EXPECT_EQ(user_ops_pending(), 2);
  EXPECT_EQ(Column(1, "charge_balance"), "10.000000000");
  Add(COL_CHARGE_BALANCE, "", " + 0.0001");
  EXPECT_EQ(user_ops_pending(), 0) << "flushed at once, without the main loop";
  EXPECT_EQ(Column(1, "charge_balance"), "9.988600000");
  EXPECT_EQ(Column(1, "creditssend"), "12");

  // Additions and subtractions of one flush are one statement.
  Add(COL_CHARGE_BALANCE, " + 0.0001", " + 2 * 0.05");
  Add(COL_CHARGE_BALANCE, " + 0.0001", "");
  EXPECT_EQ(user_ops_pending(), 1);
  user_ops_flush(1);
  EXPECT_EQ(Column(1, "charge_balance"), "9.888800000");
}

TEST_F(UserOpsDb, StatementTextsAndTheCarryOfTheCreditFraction) {
  vbuf_t sql;
  vbuf_init0(&sql);
  user_ops_build_update(7, COL_CHARGE_BALANCE, slice_from_str(" + 0.0001"),
                        slice_from_str(" + 2 * 0.05"), &sql);
  EXPECT_STREQ(vbuf_tostring(&sql),
               "UPDATE kivuser SET charge_balance = charge_balance + 0.0001 - ( + 2 * 0.05 ) "
               "WHERE userid=7");
  vbuf_init(&sql);
  user_ops_build_update(7, COL_CREDITSLOOKUP, slice_t{0, nullptr}, slice_from_str(" + 1"), &sql);
  EXPECT_STREQ(vbuf_tostring(&sql),
               "UPDATE kivuser SET creditslookup = creditslookup - ( + 1 ) WHERE userid=7");
  vbuf_init(&sql);
  user_ops_build_update(7, COL_CREDITSSEND, slice_t{0, nullptr}, slice_t{0, nullptr}, &sql);
  EXPECT_EQ(vbuf_length(&sql), 0u);
  vbuf_freeptr(&sql);

  // The fraction never leaves (-1, 1) credit: whole credits move into creditssend.
  const struct {
    const char *dec, *adds, *subs;
    const char *creditssend, *creditssenddec;
  } cases[] = {
      {"800000000", " + 300000000", "", "11", "100000000"},
      {"-500000000", "", " + 700000000", "9", "-200000000"},
      {"0", "", " + 500000000", "10", "-500000000"},
      {"NULL", " + 1500000000", "", "11", "500000000"},
  };
  for (const auto &c : cases) {
    Row(1, "10", c.dec, "NULL");
    Add(COL_CREDITSSENDDEC, c.adds, c.subs);
    user_ops_flush(0);
    EXPECT_EQ(Column(1, "creditssend"), c.creditssend) << c.dec << c.adds << c.subs;
    EXPECT_EQ(Column(1, "creditssenddec"), c.creditssenddec) << c.dec << c.adds << c.subs;
  }
}

TEST_F(UserOpsDb, FailedChangesStayQueuedUntilTheDatabaseTakesThem) {
  Row(1, "10", "0", "10");
  ASSERT_TRUE(testdb_exec("RENAME TABLE kivuser TO kivuser_away"));
  {
    LogLines log;
    Add(COL_CHARGE_BALANCE, "", " + 1");
    user_ops_flush(0);
    Add(COL_CHARGE_BALANCE, "", " + 2");
    user_ops_flush(1);
    EXPECT_GE(log.count("not written, kept for the next flush"), 2);
  }
  EXPECT_EQ(user_ops_pending(), 1);
  ASSERT_TRUE(testdb_exec("RENAME TABLE kivuser_away TO kivuser"));
  user_ops_flush(1);
  EXPECT_EQ(user_ops_pending(), 0);
  EXPECT_EQ(Column(1, "charge_balance"), "7.000000000");
}

TEST_F(UserOpsDb, ShutdownWritesWhatIsQueuedAndNamesWhatItLoses) {
  Row(1, "10", "0", "10");
  Add(COL_CREDITSSEND, "", " + 1");
  user_ops_shutdown();
  EXPECT_EQ(Column(1, "creditssend"), "9");

  ASSERT_TRUE(testdb_exec("RENAME TABLE kivuser TO kivuser_away"));
  LogLines log;
  Add(COL_CREDITSSEND, "", " + 1");
  user_ops_shutdown();
  EXPECT_EQ(log.count("lost at shutdown: UPDATE kivuser SET creditssend = creditssend - ( + 1 )"),
            1);
  EXPECT_EQ(user_ops_pending(), 0);
  ASSERT_TRUE(testdb_exec("RENAME TABLE kivuser_away TO kivuser"));
}
