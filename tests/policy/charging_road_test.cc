// Charging on the message road with real connectors and account sets on a private MariaDB: the
// reservation of an accepted message by mode, settings and batching; the correction of a message
// ended on an outgoing session by message type, charge source, NOCHARGEFAILED and merged parts;
// the recipient of a delivery to a logged-in user; and the balance read.
#include <gtest/gtest.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/access.h"
#include "policy/charging.h"
#include "policy/filterlist.h"
#include "policy/userops.h"
#include "tests/policy/kivuser_db.h"
#include "tests/support/accessuser_fixture.h"

namespace {

class ChargingRoad : public KivuserDb {
 protected:
  std::string GeneralKeys() override { return "DEFAULT_CHARGE=0.5\n"; }
  void SetUp() override {
    KivuserDb::SetUp();
    ozm_init_options();
    access_charging_configure(conf_);
    globalprofile_schema = 48;  // the schema with `creditslookup`
    connectors_init();
    in_ = Connector("in", true);
    out_ = Connector("out", true);
    incc_ = connectorchild_create(in_, 1);
    outcc_ = connectorchild_create(out_, 1);
    credits_ = Account(in_, "credits", 1, ACCESSUSER_FLAG_CREDITS);
    balance_ = Account(in_, "balance", 2, ACCESSUSER_FLAG_BALANCE);
    Row(1, "10", "0", "NULL");
    Row(2, "0", "0", "10");
  }
  void TearDown() override {
    for (connectorchild_t *cc : {incc_, outcc_}) {
      access_charge_giveback_all(cc);  // a check's reservation is not left for the next test
      cc->au = nullptr;  // the accounts belong to the sets
      connectorchild_destroy(cc);
    }
    connectors_free();
    user_ops_shutdown();
    globalprofile_schema = -1;
    KivuserDb::TearDown();
  }
  connector_t *Connector(const char *name, bool userdb) {
    connector_t *c = connector_create(name);
    if (userdb) {
      c->auh = accessuserholder_create();
      vbuf_set_slice(&c->auh->dbname, slice_from_str("kiv"));
      c->auh->dbprofile = profile_;
    }
    connector_add(c);
    return c;
  }
  // A current account of the connector's set (found without the database).
  accessuser_t *Account(connector_t *c, const char *name, int userid, int flags) {
    accessuser_t *au = test_accessuser(name);
    au->userid = userid;
    au->flags = flags;
    tree_setvalue(c->auh->accessusers, &au->username_buf, au);
    return au;
  }
  // A message submitted by user on `in`, ended on `out` after npdus PDUs (acked of them).
  QE *Message(const char *user, int msgtype, int npdus, int acked, const char *charge = nullptr) {
    QE *qe = qe_create();
    qe_option_replace2(qe, OZM_KEY_CONNECTOR, "in", 2);
    if (user != nullptr) qe_option_replace2(qe, OZM_KEY_USERNAME, user, (int)strlen(user));
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
    qe_option_replaceint(qe, OZM_KEY_PDUSEQMAX, npdus);
    qe->npdusacked = static_cast<uint8_t>(acked);
    qe->npdusnaked = static_cast<uint8_t>(npdus - acked);
    if (charge != nullptr) qe_option_replace2(qe, OZM_KEY_CHARGE, charge, (int)strlen(charge));
    return qe;
  }
  void End(QE *qe) {
    access_chargemore(outcc_, qe);
    qe_free0(qe);
  }
  static std::string Credits() {
    return Column(1, "concat(creditssend, '/', creditssenddec, '/', creditslookup)");
  }

  connector_t *in_ = nullptr, *out_ = nullptr;
  connectorchild_t *incc_ = nullptr, *outcc_ = nullptr;
  accessuser_t *credits_ = nullptr, *balance_ = nullptr;
};

}  // namespace

TEST_F(ChargingRoad, AcceptedMessageReservesOneCreditOrTheDefaultCharge) {
  incc_->au = credits_;
  access_charge(incc_);
  EXPECT_EQ(Credits(), "9/0/5");
  incc_->au = balance_;
  access_charge(incc_);
  EXPECT_EQ(Column(2, "charge_balance"), "9.500000000");

  // Without a mode, without an account or with DISABLE_CREDITS nothing is reserved.
  accessuser_t *none = Account(in_, "none", 1, 0);
  incc_->au = none;
  access_charge(incc_);
  incc_->au = nullptr;
  access_charge(incc_);
  dir_.write("server.cfg", "DISABLE_CREDITS=1\n");
  dynconf3_t *off = dynconf3_new();
  access_charging_configure(off);
  incc_->au = credits_;
  access_charge(incc_);
  End(Message("credits", OZM_MSGTYPE_NORMAL, 1, 1, "7"));
  dynconf3_discard(off);
  access_charging_configure(conf_);
  EXPECT_EQ(Credits(), "9/0/5");

  // Batched on the connector: the reservation waits for the flush.
  connector_setflags(in_, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
  access_charge(incc_);
  EXPECT_EQ(user_ops_pending(), 1);
  EXPECT_EQ(Credits(), "9/0/5");
  user_ops_flush(1);
  EXPECT_EQ(Credits(), "8/0/5");
}

TEST_F(ChargingRoad, EndedMessageIsCorrectedByTypeAndChargeSource) {
  const struct {
    const char *what;
    int msgtype, npdus, acked;
    const char *charge;  // CHARGE option, or null
    bool nochargefailed;
    const char *credits;  // creditssend/creditssenddec/creditslookup after, from 10/0/5
  } cases[] = {
      {"one PDU at DEFAULT_CHARGE 0.5", OZM_MSGTYPE_NORMAL, 1, 1, nullptr, false, "10/500000000/5"},
      {"CHARGE option 0.2 on three PDUs", OZM_MSGTYPE_NORMAL, 3, 3, "0.2", false,
       "10/400000000/5"},
      {"CHARGE option that is no amount", OZM_MSGTYPE_NORMAL, 1, 1, "0.2; DROP", false,
       "10/500000000/5"},
      {"CHARGE option 2", OZM_MSGTYPE_NORMAL, 1, 1, "2", false, "9/0/5"},
      {"NOCHARGEFAILED, nothing acknowledged", OZM_MSGTYPE_NORMAL, 2, 0, "2", true, "11/0/5"},
      {"NOCHARGEFAILED, one of two acknowledged", OZM_MSGTYPE_NORMAL, 2, 1, "2", true, "9/0/5"},
      {"HLR lookup", OZM_MSGTYPE_HLR_LOOKUP, 1, 1, "2", false, "10/0/4"},
      {"delivery report", OZM_MSGTYPE_DLR, 1, 1, "2", false, "10/0/5"},
      {"query", OZM_MSGTYPE_QUERY, 1, 1, "2", false, "10/0/5"},
      {"delete", OZM_MSGTYPE_DELETE, 1, 1, "2", false, "10/0/5"},
      {"query response", OZM_MSGTYPE_QUERY_RESP, 1, 1, "2", false, "10/0/5"},
      {"delete response", OZM_MSGTYPE_DELETE_RESP, 1, 1, "2", false, "10/0/5"},
      {"modify", OZM_MSGTYPE_MODIFY, 1, 1, "2", false, "10/0/5"},
      {"raw", OZM_MSGTYPE_RAW, 1, 1, "2", false, "10/0/5"},
      {"tunnelled report", OZM_MSGTYPE_TUNNEL_DLR, 1, 1, "2", false, "10/0/5"},
  };
  for (const auto &c : cases) {
    Row(1, "10", "0", "NULL");
    if (c.nochargefailed)
      connector_setflags(out_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_NOCHARGEFAILED);
    else
      connector_clearflags(out_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_NOCHARGEFAILED);
    End(Message("credits", c.msgtype, c.npdus, c.acked, c.charge));
    EXPECT_EQ(Credits(), c.credits) << c.what;
  }
}

// A charge list prices each PDU by condition, the user's list before the outgoing connector's;
// a result that is no amount, and a message no line holds for, fall back to DEFAULT_CHARGE. The
// balance starts at 10 and gets the reservation of 0.5 back.
TEST_F(ChargingRoad, ChargeListsPriceByCondition) {
  dir_.write("charges.txt", "0.2\tDESTADDR^46\nfree\tDESTADDR^35\n");
  dir_.write("user-charges.txt", "0.1\tDESTADDR^46\n");
  out_->charges = filterlist_findbyname(slice_from_str("charges.txt"));
  filterlist_t *user_list = filterlist_findbyname(slice_from_str("user-charges.txt"));
  const struct {
    const char *destaddr;
    bool user_list;
    int npdus;
    const char *balance;
  } cases[] = {
      {"4670", false, 2, "10.100000000"},  // 2 * 0.2
      {"3570", false, 1, "10.000000000"},  // "free" is no amount
      {"4912", false, 1, "10.000000000"},  // no line holds
      {"4670", true, 1, "10.400000000"},   // the user's 0.1
  };
  for (const auto &c : cases) {
    Row(2, "0", "0", "10");
    balance_->charges = c.user_list ? user_list : nullptr;
    QE *qe = Message("balance", OZM_MSGTYPE_NORMAL, c.npdus, c.npdus);
    qe_option_replace2(qe, OZM_KEY_DESTADDR, c.destaddr, 4);
    End(qe);
    EXPECT_EQ(Column(2, "charge_balance"), c.balance) << c.destaddr << " " << c.user_list;
  }
  balance_->charges = nullptr;
  out_->charges = nullptr;
}

TEST_F(ChargingRoad, MergedPartsGiveBackEveryReservation) {
  // Three received parts, each reserved, merged into one message of three PDUs at 0.5: 1.5 paid.
  QE *qe = Message("credits", OZM_MSGTYPE_NORMAL, 3, 3);
  qe_more(qe)->merged_parts = pbuf_create(4, 4, PBUF_NOFREE);
  for (int n = 0; n < 3; n++) pbuf_append(qe_more(qe)->merged_parts, qe);
  End(qe);
  EXPECT_EQ(Credits(), "11/500000000/5");

  QE *bal = Message("balance", OZM_MSGTYPE_NORMAL, 3, 3, "0.05");
  qe_more(bal)->merged_parts = pbuf_create(4, 4, PBUF_NOFREE);
  for (int n = 0; n < 3; n++) pbuf_append(qe_more(bal)->merged_parts, bal);
  End(bal);
  EXPECT_EQ(Column(2, "charge_balance"), "11.350000000");  // + 3 * 0.5 - 3 * 0.05
}

TEST_F(ChargingRoad, DeliveryToALoggedInUserIsChargedWithoutReservation) {
  // No submitting user: the account of the outgoing session pays the message's CHARGE.
  accessuser_t *receiver = Account(out_, "receiver", 1, ACCESSUSER_FLAG_CREDITS);
  outcc_->au = receiver;
  End(Message(nullptr, OZM_MSGTYPE_NORMAL, 1, 1, "2"));
  EXPECT_EQ(Credits(), "8/0/5");
  // Without a CHARGE option nothing is charged.
  End(Message(nullptr, OZM_MSGTYPE_NORMAL, 1, 1));
  EXPECT_EQ(Credits(), "8/0/5");
}

TEST_F(ChargingRoad, BalanceReadByNameOrSessionAccount) {
  vbuf_t balance, name;
  vbuf_init0(&balance);
  vbuf_init0(&name);
  incc_->au = balance_;
  access_get_charge_balance(incc_, &balance, nullptr, nullptr);
  EXPECT_STREQ(vbuf_tostring(&balance), "10.000000000");
  incc_->au = credits_;
  access_get_charge_balance(incc_, &balance, nullptr, nullptr);
  EXPECT_EQ(vbuf_length(&balance), 0u) << "a credits user has no balance";
  access_get_charge_balance(incc_, &balance, "creditslookup", nullptr);
  EXPECT_STREQ(vbuf_tostring(&balance), "5");
  vbuf_set_slice(&name, slice_from_str("user2"));
  access_get_charge_balance(incc_, &balance, nullptr, &name);
  EXPECT_STREQ(vbuf_tostring(&balance), "10.000000000");
  vbuf_set_slice(&name, slice_from_str("user2' OR '1'='1"));
  access_get_charge_balance(incc_, &balance, nullptr, &name);
  EXPECT_EQ(vbuf_length(&balance), 0u);
  vbuf_freeptr(&balance);
  vbuf_freeptr(&name);
}

TEST_F(ChargingRoad, CreditCheckAnswersFromTheSameSecondAndEndsALockedSession) {
  incc_->au = credits_;
  // A stored answer of this second: used only with CACHE_USER_READS on the connector.
  credits_->credit_check_at = get_timing_secs(nullptr);
  credits_->credit_check_result = 16;
  connector_setflags(in_, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_CACHE_USER_READS);
  EXPECT_EQ(access_checkcredit_for_pdus(incc_, 1, nullptr), 16);
  connector_clearflags(in_, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_CACHE_USER_READS);
  credits_->credit_check_at = get_timing_secs(nullptr);
  EXPECT_EQ(access_checkcredit_for_pdus(incc_, 1, nullptr), 0) << "read again: 10 credits";

  // A user locked by flood control passes the expression but is refused, its session ended.
  ASSERT_TRUE(
      testdb_exec("UPDATE kivuser SET lockeduntil = NOW() + INTERVAL 1 HOUR WHERE userid=1"));
  EXPECT_EQ(access_checkcredit_for_pdus(incc_, 1, nullptr), 10);
  EXPECT_EQ(incc_->unbindreceived, -1);
  EXPECT_EQ(credits_->credit_check_result, 0);

  // Without a user database on the connector nothing is checked.
  connectorchild_t *plain = connectorchild_create(Connector("plain", false), 1);
  plain->au = credits_;
  EXPECT_EQ(access_checkcredit_for_pdus(plain, 1, nullptr), 0);
  plain->au = nullptr;
  connectorchild_destroy(plain);
}
