// Flag words, the default and forced option sets, and the precedence between forced, message and
// default values.
#include "tests/connector/opts_fixture.h"

namespace {

using ConnectorFlags = ConnectorOpts;
using ConnectorOptions = ConnectorOpts;

TEST_F(ConnectorFlags, WordsAreSetClearedAndReadByIndexOnly) {
  // Each call names one word, and the bits given are added to that word alone. The reads below
  // check that the three words do not spill into each other.
  connector_setflags(c_, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_NODLR);
  connector_setflags(c_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DLR_SUPPORT);
  connector_setflags(c_, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_CSM);
  connector_setflags(c_, 3, -1);  // no such word: nothing changes
  // Clearing takes away only the bits given, so CONNECTOR_FLAG_CDMA in the same word stays.
  connector_clearflags(c_, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_NODLR);
  connector_clearflags(c_, -1, -1);

  EXPECT_EQ(connector_getflags(c_, 0), CONNECTOR_FLAG_CDMA);
  EXPECT_EQ(connector_getflags(c_, 1), CONNECTOR_FLAG2_DLR_SUPPORT);
  EXPECT_EQ(connector_getflags(c_, 2), CONNECTOR_FLAG3_CSM);
  EXPECT_EQ(connector_getflags(c_, 3), 0);
  EXPECT_EQ(connector_getflags(c_, -1), 0);
  EXPECT_EQ(connector_getflags(nullptr, 0), 0);

  // Filled with 7 beforehand so that a word the call fails to write shows up in the checks.
  int all[3] = {7, 7, 7};
  connector_get_all_flags(c_, all);
  EXPECT_EQ(all[0], CONNECTOR_FLAG_CDMA);
  EXPECT_EQ(all[1], CONNECTOR_FLAG2_DLR_SUPPORT);
  EXPECT_EQ(all[2], CONNECTOR_FLAG3_CSM);
  int none[3] = {7, 7, 7};
  connector_get_all_flags(nullptr, none);  // a context copying from no connector sees no bit
  EXPECT_EQ(none[0], 0);
  EXPECT_EQ(none[1], 0);
  EXPECT_EQ(none[2], 0);
}

TEST_F(ConnectorFlags, TheHighestBitOfAWordIsKeptAndCleared) {
  connector_setflags(c_, 1, static_cast<int>(CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID));
  // As an int this value is negative, so it is compared as unsigned.
  EXPECT_EQ(static_cast<unsigned>(connector_getflags(c_, 1)), 0x80000000u);
  connector_clearflags(c_, 1, static_cast<int>(CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID));
  EXPECT_EQ(connector_getflags(c_, 1), 0);
}

TEST_F(ConnectorOptions, DedicatedFieldsAnswerForVpProtocolIdAndRoute) {
  EXPECT_EQ(connector_option_getint(c_, OZM_KEY_VP, 77), 77);  // DEFAULT_VP not set
  c_->default_vp = 1440;
  // Once the field is set, the caller's fallback of 77 no longer matters.
  EXPECT_EQ(connector_option_getint(c_, OZM_KEY_VP, 77), 1440);
  // The option sets themselves are not where these keys live.
  connector_option_addint(c_, OZM_KEY_VP, 5);
  // The 5 added to the option set is not seen: reading this key still gives the field's 1440.
  EXPECT_EQ(connector_option_getint(c_, OZM_KEY_VP, 77), 1440);

  EXPECT_EQ(connector_option_getint(c_, OZM_KEY_PROTOCOLID, -3), -3);
  vbuf_append(&c_->default_protocolid, "127");
  // The field holds text. The integer getter converts it, while the slice getter below returns the
  // same text unchanged.
  EXPECT_EQ(connector_option_getint(c_, OZM_KEY_PROTOCOLID, -3), 127);
  EXPECT_EQ(Text(connector_option_get_slice(c_, OZM_KEY_PROTOCOLID)), "127");
  vbuf_append(&c_->force_protocolid, "64");
  EXPECT_EQ(connector_foption_getint(c_, OZM_KEY_PROTOCOLID, -3), 64);

  EXPECT_EQ(connector_option_get_slice(c_, OZM_KEY_ROUTE).ptr, nullptr);
  vbuf_append(&c_->route, "smsc2");
  EXPECT_EQ(Text(connector_option_get_slice(c_, OZM_KEY_ROUTE)), "smsc2");

  // default_vp is still 1440 here, so getting 9 shows that the forced getter does not fall back to
  // the default field.
  EXPECT_EQ(connector_foption_getint(c_, OZM_KEY_VP, 9), 9);  // FORCE_VP not set
  c_->force_vp = 60;
  EXPECT_EQ(connector_foption_getint(c_, OZM_KEY_VP, 9), 60);
}

TEST_F(ConnectorOptions, AddDeleteAndNullConnector) {
  connector_option_add(c_, OZM_KEY_USERNAME, "gw");
  connector_foption_add(c_, OZM_KEY_SOURCEADDR, "Shop");
  EXPECT_EQ(Text(connector_option_get_slice(c_, OZM_KEY_USERNAME)), "gw");
  EXPECT_STREQ(connector_foption_get(c_, OZM_KEY_SOURCEADDR), "Shop");
  connector_option_delete(c_, OZM_KEY_USERNAME);
  connector_foption_delete(c_, OZM_KEY_SOURCEADDR);
  EXPECT_EQ(connector_option_get_slice(c_, OZM_KEY_USERNAME).ptr, nullptr);
  EXPECT_EQ(connector_foption_get(c_, OZM_KEY_SOURCEADDR), nullptr);
  // For a missing option this getter gives an empty string where connector_foption_get gives null,
  // so its result can be used as text without a check.
  EXPECT_STREQ(connector_foption_getnonnull(c_, OZM_KEY_SOURCEADDR), "");

  EXPECT_EQ(connector_option_getint(nullptr, OZM_KEY_PRIORITY, 4), 4);
  EXPECT_EQ(connector_foption_getint(nullptr, OZM_KEY_PRIORITY, 4), 4);
  EXPECT_EQ(connector_option_get_slice(nullptr, OZM_KEY_ROUTE).ptr, nullptr);
  EXPECT_STREQ(connector_foption_getnonnull(nullptr, OZM_KEY_ROUTE), "");
  // Nothing is checked afterwards; the call only has to return without touching a connector.
  connector_option_add(nullptr, OZM_KEY_ROUTE, "x");  // ignored
}

// Forced, then message, then default; -2147483648 counts as unset at every step.
TEST_F(ConnectorOptions, IntegerPrecedenceForcedMessageDefault) {
  // Forced values are 1, message values 2 and defaults 3, so the expected number tells which step
  // answered; -7 is the caller's fallback. In "message holds the unset value" there is no forced
  // value, the message's CONNECTOR_UNSET is skipped and the default 3 is returned.
  struct Case {
    const char *what;
    bool forced, message, deflt;
    int message_value;
    int expected;
  } const cases[] = {
      {"all three", true, true, true, 2, 1},
      {"message and default", false, true, true, 2, 2},
      {"default only", false, false, true, 2, 3},
      {"none", false, false, false, 2, -7},
      {"message holds the unset value", false, true, true, CONNECTOR_UNSET, 3},
      {"message holds the unset value, no default", false, true, false, CONNECTOR_UNSET, -7},
      {"forced holds the unset value", true, true, true, 2, 2},
  };
  const int key = OZM_KEY_MSGCLASS;
  for (const Case &k : cases) {
    // Without this, options stored by one row would answer in the next, such as the forced 1 of
    // the first row.
    Reset();
    // Only the first row expects 1 and stores a real forced value. The last row stores
    // CONNECTOR_UNSET instead, which must let the message's 2 through.
    if (k.forced) connector_foption_addint(c_, key, k.expected == 1 ? 1 : CONNECTOR_UNSET);
    if (k.message) qe_option_replaceint(qe_, key, k.message_value);
    if (k.deflt) connector_option_addint(c_, key, 3);
    EXPECT_EQ(connector_fqeoption_getint(c_, qe_, key, -7), k.expected) << k.what;
  }
}

TEST_F(ConnectorOptions, UnsetValidityPeriodFallsThroughToTheMessage) {
  qe_option_replaceint(qe_, OZM_KEY_VP, 50);
  // Dedicated fields follow the same rule as the option sets: a field holding CONNECTOR_UNSET
  // counts as having no value.
  c_->default_vp = CONNECTOR_UNSET;
  EXPECT_EQ(connector_fqeoption_getint(c_, qe_, OZM_KEY_VP, -1), 50);
  c_->force_vp = 10;
  EXPECT_EQ(connector_fqeoption_getint(c_, qe_, OZM_KEY_VP, -1), 10);
  // qe_ carries 50, which would win over the default, so the default step needs a message without
  // a validity period.
  QE *bare = qe_create();
  c_->force_vp = CONNECTOR_UNSET;
  c_->default_vp = 100;
  EXPECT_EQ(connector_fqeoption_getint(c_, bare, OZM_KEY_VP, -1), 100);
  qe_free0(bare);
  vbuf_append(&c_->default_protocolid, "63");
  // qe_ was given no protocol id, so the connector's default text "63" is used, as a number.
  EXPECT_EQ(connector_getprotocolid(c_, qe_, 0), 63);
}

TEST_F(ConnectorOptions, TextPrecedenceWithAndWithoutTheForcedStep) {
  // The values are added from the weakest to the strongest, and each read shows the new one
  // displacing the one before.
  connector_option_add(c_, OZM_KEY_SMSCID, "default");
  EXPECT_STREQ(connector_fqeoption_get(c_, qe_, OZM_KEY_SMSCID), "default");
  qe_option_replace(qe_, OZM_KEY_SMSCID, "message");
  EXPECT_STREQ(connector_fqeoption_get(c_, qe_, OZM_KEY_SMSCID), "message");
  connector_foption_add(c_, OZM_KEY_SMSCID, "forced");
  EXPECT_STREQ(connector_fqeoption_get(c_, qe_, OZM_KEY_SMSCID), "forced");
  EXPECT_EQ(Text(connector_fqeoption_get_slice(c_, qe_, OZM_KEY_SMSCID)), "forced");
  // This variant leaves out the forced step, so it returns the message's text although a forced
  // one is set. With a null message it goes straight to the default.
  EXPECT_STREQ(connector_qeoption_get(c_, qe_, OZM_KEY_SMSCID), "message");
  EXPECT_STREQ(connector_qeoption_get(c_, nullptr, OZM_KEY_SMSCID), "default");
  EXPECT_EQ(connector_qeoption_get(c_, qe_, OZM_KEY_BILLINGID), nullptr);
}

TEST_F(ConnectorOptions, PriorityValue) {
  struct Case {
    const char *what;
    bool with_instance;
    // -1 in the first two columns means the option is not stored for that row; PRIORITY is stored
    // in every row.
    int forced, xpriority, priority;
    int expected;
  } const cases[] = {
      {"forced priority", true, 2, 5, 1, 2},
      {"forced -1 is no forced value", true, -1, 5, 1, 5},
      {"no instance: forced not asked", false, 2, 5, 1, 5},
      {"XPRIORITY -1, PRIORITY 1 gives high", true, -1, -1, 1, 90},
      {"neither gives low", true, -1, -1, 0, 10},
  };
  for (const Case &k : cases) {
    Reset();
    if (k.forced != -1) connector_foption_addint(c_, OZM_KEY_PRIORITY, k.forced);
    if (k.xpriority != -1) qe_option_replaceint(qe_, OZM_KEY_XPRIORITY, k.xpriority);
    qe_option_replaceint(qe_, OZM_KEY_PRIORITY, k.priority);
    // 10 and 90 are the low and high results used when neither a forced priority nor XPRIORITY is
    // found: PRIORITY 1 gives 90 and 0 gives 10. Without an instance the stored forced 2 is passed
    // over and XPRIORITY's 5 is returned.
    EXPECT_EQ(connector_getpriovalue(k.with_instance ? cc_ : nullptr, qe_, 10, 90), k.expected)
        << k.what;
  }
}

}  // namespace
