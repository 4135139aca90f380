// The credit check of a message and its reservation as one step, on a private MariaDB: sixteen
// sessions of one account checking at once get exactly what the column pays for, written at once
// and batched, with and without the same-second answer; the charge takes the reservation instead
// of reserving again; a refusal and the session's end give it back; the statement's text; and
// the amounts the queue counts as not yet written.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "policy/access.h"
#include "policy/amount_int.h"
#include "policy/charging.h"
#include "policy/userops.h"
#include "tests/policy/kivuser_db.h"
#include "tests/support/accessuser_fixture.h"

namespace {

constexpr int kSessions = 16;

class ChargingReserve : public KivuserDb {
 protected:
  std::string GeneralKeys() override { return "DEFAULT_CHARGE=0.0001\n"; }
  void SetUp() override {
    KivuserDb::SetUp();
    ozm_init_options();
    access_charging_configure(conf_);
    connectors_init();
    in_ = connector_create("in");
    in_->auh = accessuserholder_create();
    vbuf_set_slice(&in_->auh->dbname, slice_from_str("kiv"));
    in_->auh->dbprofile = profile_;
    connector_add(in_);
    credits_ = Account("credits", 1, ACCESSUSER_FLAG_CREDITS);
    balance_ = Account("balance", 2, ACCESSUSER_FLAG_BALANCE);
    for (int n = 0; n < kSessions; n++) cc_.push_back(connectorchild_create(in_, 1));
  }
  void TearDown() override {
    for (connectorchild_t *cc : cc_) {
      access_charge_giveback_all(cc);
      cc->au = nullptr;  // the accounts belong to the set
      connectorchild_destroy(cc);
    }
    connectors_free();
    user_ops_shutdown();
    KivuserDb::TearDown();
  }
  accessuser_t *Account(const char *name, int userid, int flags) {
    accessuser_t *au = test_accessuser(name);
    au->userid = userid;
    au->flags = flags;
    tree_setvalue(in_->auh->accessusers, &au->username_buf, au);
    return au;
  }
  // Every session checks one message of the account at the same moment: how many may send.
  int Race(accessuser_t *au) {
    std::vector<int> rc(kSessions, -1);
    std::latch start(kSessions);
    std::vector<std::thread> threads;
    for (int n = 0; n < kSessions; n++) {
      cc_[n]->au = au;
      threads.emplace_back([&, n] {
        start.arrive_and_wait();
        rc[n] = access_checkcredit_for_pdus(cc_[n], 1, nullptr);
      });
    }
    for (std::thread &t : threads) t.join();
    int passed = 0;
    for (int r : rc) {
      passed += r == 0;
      EXPECT_TRUE(r == 0 || r == 16) << r;
    }
    return passed;
  }
  int Holds() {
    int n = 0;
    for (connectorchild_t *cc : cc_) n += charging_holds(cc);
    return n;
  }

  connector_t *in_ = nullptr;
  accessuser_t *credits_ = nullptr, *balance_ = nullptr;
  std::vector<connectorchild_t *> cc_;
};

}  // namespace

TEST_F(ChargingReserve, SixteenSessionsReserveExactlyWhatTheColumnPays) {
  const struct {
    const char *what;
    bool balance;
    const char *start;
    int flags;  // connector flags of word 2
    int passed;
    const char *end;
  } cases[] = {
      {"one credit", false, "1", 0, 1, "0"},
      {"five credits", false, "5", 0, 5, "0"},
      {"three default charges", true, "0.0003", 0, 3, "0.000000000"},
      {"five credits, cached", false, "5", CONNECTOR_FLAG3_CACHE_USER_READS, 5, "0"},
      {"five credits, batched", false, "5", CONNECTOR_FLAG3_BATCH_USER_UPDATES, 5, "0"},
      {"three default charges, batched and cached", true, "0.0003",
       CONNECTOR_FLAG3_BATCH_USER_UPDATES | CONNECTOR_FLAG3_CACHE_USER_READS, 3, "0.000000000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Row(1, c.balance ? "0" : c.start, "0", c.balance ? c.start : "NULL");
    Row(2, c.balance ? "0" : c.start, "0", c.balance ? c.start : "NULL");
    accessuser_t *au = c.balance ? balance_ : credits_;
    const int userid = c.balance ? 2 : 1;
    const char *column = c.balance ? "charge_balance" : "creditssend";
    au->credit_check_at = 0;
    connector_clearflags(in_, CONNECTOR_FLAGS_WORD2,
                         CONNECTOR_FLAG3_CACHE_USER_READS | CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    connector_setflags(in_, CONNECTOR_FLAGS_WORD2, c.flags);
    EXPECT_EQ(Race(au), c.passed);
    EXPECT_EQ(Holds(), c.passed);
    // The accepted messages take their reservations: nothing more is subtracted.
    for (connectorchild_t *cc : cc_)
      if (charging_holds(cc) > 0) access_charge(cc);
    EXPECT_EQ(Holds(), 0);
    user_ops_flush(1);
    EXPECT_EQ(Column(userid, column), c.end);
    // The last check in the same second with the cache: still no credit.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_[0], 1, nullptr), 16);
    EXPECT_EQ(Column(userid, column), c.end);
  }
}

TEST_F(ChargingReserve, ChargeTakesTheReservationARefusalAndTheSessionEndGiveItBack) {
  Row(1, "2", "0", "NULL");
  connectorchild_t *cc = cc_[0];
  cc->au = credits_;
  ASSERT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
  EXPECT_EQ(Column(1, "creditssend"), "1") << "reserved by the check";
  access_charge(cc);
  EXPECT_EQ(Column(1, "creditssend"), "1") << "the charge took the check's reservation";
  access_charge(cc);
  EXPECT_EQ(Column(1, "creditssend"), "0") << "a charge without a check reserves as before";

  Row(1, "1", "0", "NULL");
  ASSERT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
  cc_[1]->au = credits_;
  EXPECT_EQ(access_checkcredit_for_pdus(cc_[1], 1, nullptr), 16);
  access_charge_giveback(cc);  // routing refused the message
  EXPECT_EQ(Column(1, "creditssend"), "1");
  access_charge_giveback(cc);  // nothing more is held
  EXPECT_EQ(Column(1, "creditssend"), "1");
  credits_->credit_check_at = 0;  // the refusal of this second is not kept for the test
  ASSERT_EQ(access_checkcredit_for_pdus(cc_[1], 1, nullptr), 0);
  EXPECT_EQ(Column(1, "creditssend"), "0");
  accessuser_release(cc_[1], nullptr);  // the session ends with the reservation held
  user_ops_flush(1);
  EXPECT_EQ(Column(1, "creditssend"), "1");

  // A check with a column (a login's, the HTTP API's) reserves nothing; neither does a pre-split
  // message the check refuses for its three PDUs.
  EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, ""), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(cc, 3, nullptr), 16);
  EXPECT_EQ(Column(1, "creditssend"), "1");
  EXPECT_EQ(charging_holds(cc), 0);
}

// Batched, the table does not show the reservations: the check counts what waits in the queue.
TEST_F(ChargingReserve, BatchedChecksCountTheReservationsStillInMemory) {
  Row(2, "0", "0", "0.0002");
  connector_setflags(in_, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
  connectorchild_t *cc = cc_[0];
  cc->au = balance_;
  ASSERT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
  ASSERT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 16);
  EXPECT_EQ(Column(2, "charge_balance"), "0.000200000");
  const amount_t waiting = user_ops_unwritten(profile_, 2, COL_CHARGE_BALANCE);
  EXPECT_EQ(waiting.i, 0);
  EXPECT_EQ(waiting.d, 200000);
  access_charge_giveback(cc);
  user_ops_flush(1);
  EXPECT_EQ(Column(2, "charge_balance"), "0.000100000");
  const amount_t none = user_ops_unwritten(profile_, 2, COL_CHARGE_BALANCE);
  EXPECT_EQ(none.i, 0);
  EXPECT_EQ(none.d, 0);
  // What went back pays for one more message, and then nothing is left.
  EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 16);
  EXPECT_EQ(charging_holds(cc), 2);
}

TEST(ChargingReserveSql, ConditionalUpdateByModeAndWhatWaitsInMemory) {
  ozm_init_options();
  userinfo_t info;
  userinfo_init(&info);
  info.userid = 7;
  const amount_t none{0, 0}, two{2, 0}, back{0, -500000000};
  const struct {
    int flags, npdus;
    const amount_t *unwritten;
    const char *sql;
  } cases[] = {
      {ACCESSUSER_FLAG_CREDITS, 1, &none,
       "UPDATE kivuser SET creditssend = creditssend - 1 WHERE userid=7 AND (allowpostpaid or "
       "creditssend >= 1)"},
      {ACCESSUSER_FLAG_CREDITS, 3, &two,
       "UPDATE kivuser SET creditssend = creditssend - 3 WHERE userid=7 AND (allowpostpaid or "
       "creditssend - 2 >= 3)"},
      {ACCESSUSER_FLAG_BALANCE, 2, &back,
       "UPDATE kivuser SET charge_balance = charge_balance - 2 * 0.0001 WHERE userid=7 AND "
       "((allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance + 0.5 > "
       "charge_balance_postpaid_limit)) or charge_balance + 0.5 >= 2 * 0.0001)"},
      {0, 1, &none, ""},
  };
  for (const auto &c : cases) {
    info.flags = c.flags;
    vbuf_t sql;
    vbuf_init0(&sql);
    accessuser_build_reserve_sql(&info, c.npdus, c.unwritten, &sql);
    EXPECT_STREQ(vbuf_tostring(&sql), c.sql);
    vbuf_freeptr(&sql);
  }
  userinfo_destroy(&info);
}

TEST(ChargingReserveSql, ChangeTextsSumToTheirAmounts) {
  const struct {
    const char *text;
    int rc, i, d;
  } cases[] = {
      {"", 0, 0, 0},
      {" + 1 + 1", 0, 2, 0},
      {" + 0.0001 + 3 * 0.0001", 0, 0, 400000},
      {" + 2 * 0.05 + -0.5", 0, 0, -400000000},
      {" + 1 +", -1, 0, 0},
      {" + 0.5 * 2", -1, 0, 0},
      {" - 1", -1, 0, 0},
  };
  for (const auto &c : cases) {
    amount_t sum{9, 9};
    EXPECT_EQ(user_ops_text_sum(slice_from_str(c.text), &sum), c.rc) << c.text;
    EXPECT_EQ(sum.i, c.i) << c.text;
    EXPECT_EQ(sum.d, c.d) << c.text;
  }
}
