// Charging texts and their effect on a user's row: the credit expression and what it answers for
// credits and balance users, the credits-mode and balance-mode corrections (with the carry of the
// fraction and merged parts), and DEFAULT_CHARGE as configured.
#include <gtest/gtest.h>

#include <string>

#include "policy/accesstype.h"
#include "policy/charging.h"
#include "policy/userops.h"
#include "tests/policy/kivuser_db.h"

namespace {

// Builds the SQL texts used for charging, compares them word for word, and runs them on a user's
// row to see that they also compute the right result. Credit expressions are evaluated in a
// SELECT, credits corrections go straight to an update, and balance corrections pass through the
// queue of user operations, which must be flushed before the row is read. The charging settings
// are shared by the whole process, so the database fixture configures them before each test, and
// the last test replaces them case by case.
std::string Text(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

class ChargingDb : public KivuserDb {
 protected:
  void SetUp() override {
    KivuserDb::SetUp();
    access_charging_configure(conf_);
  }
  void TearDown() override {
    // The queue is shut down before the base fixture goes, because its operations were added for
    // that fixture's profile.
    user_ops_shutdown();
    KivuserDb::TearDown();
  }
  // Only the flags of the account are set, the rest is zero, so the text depends on the mode, the
  // PDU count and the optional column alone.
  std::string Expression(int flags, int npdus, const char *colname = nullptr) {
    accessuser_t au{};
    au.flags = flags;
    vbuf_t sql;
    vbuf_init0(&sql);
    accessuser_build_creditcheck_sql(&au, npdus, colname, &sql);
    // The text is copied out before the buffer is freed.
    std::string text = Text(&sql);
    vbuf_freeptr(&sql);
    return text;
  }
};

}  // namespace

TEST_F(ChargingDb, CreditExpressionsAnswerByModeAndPostpaidLimit) {
  EXPECT_EQ(Expression(ACCESSUSER_FLAG_CREDITS, 1), "allowpostpaid or creditssend >= 1");
  EXPECT_EQ(Expression(ACCESSUSER_FLAG_BALANCE, 1),
            "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
            "charge_balance_postpaid_limit)) or charge_balance >= 0.0001 AS cansend");
  // Only the end of the text is compared: the PDU count appears there as the factor 3, which is
  // left out for a single PDU.
  EXPECT_NE(Expression(ACCESSUSER_FLAG_BALANCE, 3).find(") or charge_balance >= 3 * 0.0001 AS cansend"),
            std::string::npos);
  // A named column takes the place of the mode's own column, and the postpaid alternative is
  // dropped with it.
  EXPECT_EQ(Expression(ACCESSUSER_FLAG_CREDITS, 1, "creditslookup"), "creditslookup >= 1");
  EXPECT_EQ(Expression(0, 1), "");

  const struct {
    const char *what;
    int flags, npdus;
    const char *creditssend, *balance, *postpaid, *limit;
    const char *answer;
  } cases[] = {
      {"two credits, two PDUs", ACCESSUSER_FLAG_CREDITS, 2, "2", "NULL", "0", "NULL", "1"},
      {"two credits, three PDUs", ACCESSUSER_FLAG_CREDITS, 3, "2", "NULL", "0", "NULL", "0"},
      {"no credit but postpaid", ACCESSUSER_FLAG_CREDITS, 1, "0", "NULL", "1", "NULL", "1"},
      {"balance covers the default", ACCESSUSER_FLAG_BALANCE, 1, "0", "0.0001", "0", "NULL", "1"},
      {"balance below the default", ACCESSUSER_FLAG_BALANCE, 1, "0", "0.00005", "0", "NULL", "0"},
      {"balance for two PDUs", ACCESSUSER_FLAG_BALANCE, 2, "0", "0.00015", "0", "NULL", "0"},
      {"negative, above the postpaid limit", ACCESSUSER_FLAG_BALANCE, 1, "0", "-5", "1", "-10",
       "1"},
      {"negative, below the postpaid limit", ACCESSUSER_FLAG_BALANCE, 1, "0", "-11", "1", "-10",
       "0"},
      {"postpaid without a limit", ACCESSUSER_FLAG_BALANCE, 1, "0", "-1000", "1", "NULL", "1"},
  };
  for (const auto &c : cases) {
    // The row is written anew for each case, so no case depends on the one before it.
    Row(1, c.creditssend, "0", c.balance, c.postpaid, c.limit);
    // The database does the comparing, nulls included. With a balance of -11 and a limit of -10
    // the postpaid branch fails, as -11 is not above -10, and so does the plain comparison with
    // 0.0001, which gives 0. For two PDUs a balance of 0.00015 is short of 2 * 0.0001.
    EXPECT_EQ(testdb_value("SELECT " + Expression(c.flags, c.npdus) +
                           " FROM kivuser WHERE userid=1"),
              c.answer)
        << c.what;
  }
}

// The net change is the reserved credits less PDUs times charge, with whole credits in creditssend
// and the rest in creditssenddec as billionths. One reserved and three PDUs at 0.5 give 1 - 1.5 =
// -0.5, kept as -500000000. With 800000000 already there, 1 - 0.7 adds 300000000; of the
// 1100000000, DIV moves one credit over and MOD leaves 100000000. The statement sets creditssend
// first because MariaDB by default assigns from left to right, and the carry needs the old
// creditssenddec.
TEST_F(ChargingDb, CreditsCorrectionGivesBackTheReservationAndTakesTheCharge) {
  const struct {
    const char *what;
    int npdus;
    const char *charge;
    int nreserved;
    const char *dec;  // creditssenddec before
    const char *sql;
    const char *creditssend, *creditssenddec;  // after, from 9 credits
  } cases[] = {
      {"one PDU at 1", 1, "1", 1, "0", "", "9", "0"},
      {"three PDUs at 0.5", 3, "0.5", 1, "0",
       "creditssend = creditssend + (COALESCE(creditssenddec, 0)-500000000) DIV 1000000000, "
       "creditssenddec = MOD(COALESCE(creditssenddec, 0)-500000000, 1000000000)",
       "9", "-500000000"},
      {"one PDU at 0", 1, "0", 1, "0", "creditssend = creditssend+1", "10", "0"},
      {"two PDUs at 1.5", 2, "1.5", 1, "0", "creditssend = creditssend-2", "7", "0"},
      {"three merged parts at 1", 3, "1", 3, "0", "", "9", "0"},
      {"three merged parts at 0.5", 3, "0.5", 3, "0",
       "creditssend = creditssend+1 + (COALESCE(creditssenddec, 0)+500000000) DIV 1000000000, "
       "creditssenddec = MOD(COALESCE(creditssenddec, 0)+500000000, 1000000000)",
       "10", "500000000"},
      {"fraction carried into a credit", 1, "0.7", 1, "800000000",
       "creditssend = creditssend + (COALESCE(creditssenddec, 0)+300000000) DIV 1000000000, "
       "creditssenddec = MOD(COALESCE(creditssenddec, 0)+300000000, 1000000000)",
       "10", "100000000"},
      {"nothing reserved, charge 2", 1, "2", 0, "0", "creditssend = creditssend-2", "7", "0"},
  };
  for (const auto &c : cases) {
    // The 9 credits stand for the state after the reservation, so a charge equal to it must leave
    // them at 9.
    Row(1, "9", c.dec, "NULL");
    vbuf_t charge, sql;
    vbuf_init0(&charge);
    vbuf_init0(&sql);
    vbuf_set_slice(&charge, slice_from_str(c.charge));
    accessuser_build_adjust_credits_sql(c.npdus, &charge, c.nreserved, &sql);
    EXPECT_EQ(Text(&sql), c.sql) << c.what;
    // Success is expected even where reservation and charge cancel out and the row does not
    // change.
    EXPECT_TRUE(access_update_user(profile_, 1, &sql)) << c.what;
    EXPECT_EQ(Column(1, "creditssend"), c.creditssend) << c.what;
    EXPECT_EQ(Column(1, "creditssenddec"), c.creditssenddec) << c.what;
    vbuf_freeptr(&charge);
    vbuf_freeptr(&sql);
  }
}

// The reservation returns as an addition and the real price goes out as a subtraction, so the
// balance ends at 10 less PDUs times charge. For two PDUs at 0.05 that is 10 - 0.0001 + 0.0001 -
// 0.1 = 9.9.
TEST_F(ChargingDb, BalanceCorrectionMovesByReservationLessPdusTimesCharge) {
  const struct {
    const char *what;
    int npdus;
    const char *charge, *reserved;
    const char *adds, *subs;
    const char *balance;  // after the reservation and the correction, from 10
  } cases[] = {
      {"two PDUs at 0.05", 2, "0.05", "0.0001", " + 0.0001", " + 2 * 0.05", "9.900000000"},
      {"none acknowledged", 0, "0.05", "0.0001", " + 0.0001", "", "10.000000000"},
      {"one PDU at 0.2, empty default", 1, "0.2", "", " + 1", " + 0.2", "9.800000000"},
      {"three merged parts", 3, "0.05", "3 * 0.0001", " + 3 * 0.0001", " + 3 * 0.05",
       "9.850000000"},
  };
  userinfo_t info;
  userinfo_init(&info);
  info.userid = 1;
  info.flags = ACCESSUSER_FLAG_BALANCE;
  for (const auto &c : cases) {
    Row(1, "0", "0", "10");
    // The reservation the correction gives back.
    const std::string reserve = std::string(" + ") + (*c.reserved ? c.reserved : "1");
    // The first slice holds what is added and the second what is subtracted; the reservation is a
    // subtraction only, so the first has length 0.
    user_add_op(profile_, &info, COL_CHARGE_BALANCE, slice_t{0, nullptr}, slice_from_str(reserve.c_str()));
    vbuf_t charge, adds, subs;
    for (vbuf_t *v : {&charge, &adds, &subs}) vbuf_init0(v);
    vbuf_set_slice(&charge, slice_from_str(c.charge));
    // With no PDU acknowledged there is nothing to subtract, and the reservation comes back whole,
    // leaving 10.
    accessuser_build_adjust_charge_sql(c.npdus, &charge, slice_from_str(c.reserved), &adds, &subs);
    EXPECT_EQ(Text(&adds), c.adds) << c.what;
    EXPECT_EQ(Text(&subs), c.subs) << c.what;
    user_add_op(profile_, &info, COL_CHARGE_BALANCE, slice_from_vbuf(&adds), slice_from_vbuf(&subs));
    // Both operations of the case must have reached the table before the column is read.
    user_ops_flush(0);
    EXPECT_EQ(Column(1, "charge_balance"), c.balance) << c.what;
    for (vbuf_t *v : {&charge, &adds, &subs}) vbuf_freeptr(v);
  }
  userinfo_destroy(&info);
}

class DefaultCharge : public ConfTest {};

// The charge is placed in the SQL expressions as a bare number without quotes, so a value that is
// not wholly an amount must not get through; it is replaced by 0.0001.
TEST_F(DefaultCharge, AbsentEmptyAndInvalidValues) {
  const struct {
    const char *cfg;
    const char *charge;
    bool error;
  } cases[] = {
      {"", "0.0001", false},
      {"DEFAULT_CHARGE=0.05\n", "0.05", false},
      {"DEFAULT_CHARGE=\"\"\n", "0.0001", true},  // quotes are part of the value
      {"DEFAULT_CHARGE=abc\n", "0.0001", true},
      {"DEFAULT_CHARGE=0.1234567890\n", "0.0001", true},
      {"DEFAULT_CHARGE=1);DROP TABLE kivuser\n", "0.0001", true},
  };
  for (const auto &c : cases) {
    // The log is captured from before the configuring, and afresh for each case, so a line from an
    // earlier value is not counted.
    LogLines log;
    access_charging_configure(build(c.cfg));
    vbuf_t charge;
    vbuf_init0(&charge);
    access_default_charge(&charge);
    EXPECT_EQ(Text(&charge), c.charge) << c.cfg;
    // Checked both ways: an invalid value must be logged, while an absent one takes the default
    // silently.
    EXPECT_EQ(log.count("is not an amount") > 0, c.error) << c.cfg;
    vbuf_freeptr(&charge);
  }
  access_charging_configure(build("DISABLE_CREDITS=1\n"));
  EXPECT_EQ(access_credits_disabled(), 1);
  // Configuring without the key must clear the switch again, not keep the last value.
  access_charging_configure(build(""));
  EXPECT_EQ(access_credits_disabled(), 0);
}
