// The data coding scheme of outgoing PDUs by protocol, charcode and message class, and the
// settings that override it.
#include "base/text/gsmchar.h"
#include "connector/core/core.h"
#include "tests/connector/opts_fixture.h"

namespace {

// Marks a message without the MSGCLASS option; Calc tests for it and never stores it, since 0 is a
// real class.
constexpr int kAbsent = -1;

class Dcs : public ConnectorOpts {
 protected:
  // The DCS for a message of that class (kAbsent: no MSGCLASS) seen through a thread context that
  // holds a copy of the connector's flag words, as an instance thread does.
  int Calc(int charcode, int msgclass) {
    // The message is shared by the calls of a test, so the class of the previous call goes first:
    // in the table below a row ends with class 2 and the next begins with none.
    qe_option_delete(qe_, OZM_KEY_MSGCLASS);
    if (msgclass != kAbsent) qe_option_replaceint(qe_, OZM_KEY_MSGCLASS, msgclass);
    connectorthread_t ct{};
    ct.cc = cc_;
    // Copied on each call, so flags a test case has just set on the connector are seen; a copy
    // taken earlier would miss them.
    connector_get_all_flags(c_, ct.connector_flags);
    return qe_calculate_dcs(&ct, qe_, charcode);
  }
};

TEST_F(Dcs, ByProtocolCharcodeAndClass) {
  struct Case {
    protocol_t protocol;
    int charcode;
    // For 8-bit the value is 0xF4 plus the class, no class reading as 1 (0xF5); for UCS-2 it is
    // 0x18 plus the class, or plain 8 without one.
    int expected[4];  // MSGCLASS absent, 0, 1, 2; class 1 counts as no class
  } const cases[] = {
      {PROTOCOL_SMPP, CHARCODE_GSM, {1, 0xF0, 1, 0xF2}},  // DCS_FOR_IA5
      {PROTOCOL_SMPP, CHARCODE_8BIT, {0xF5, 0xF4, 0xF5, 0xF6}},
      {PROTOCOL_SMPP, CHARCODE_LATIN1, {3, 0xF0, 3, 0xF2}},  // DCS_FOR_LATIN1
      {PROTOCOL_SMPP, CHARCODE_UCS2, {8, 0x18, 8, 0x1A}},
      {PROTOCOL_UCP, CHARCODE_GSM, {0, 0xF0, 0, 0xF2}},
      {PROTOCOL_UCP, CHARCODE_8BIT, {0xF5, 0xF4, 0xF5, 0xF6}},
      {PROTOCOL_UCP, CHARCODE_LATIN1, {0, 0xF0, 0, 0xF2}},
      {PROTOCOL_UCP, CHARCODE_UCS2, {8, 0x18, 8, 0x1A}},
      {PROTOCOL_CIMD2, CHARCODE_LATIN1, {3, 0xF0, 3, 0xF2}},
      {PROTOCOL_SMPP, CHARCODE_UTF8, {0, 0, 0, 0}},
  };
  // In the order of the columns of expected, which the same index reads.
  const int classes[4] = {kAbsent, 0, 1, 2};
  for (const Case &k : cases) {
    c_->protocol = k.protocol;
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(Calc(k.charcode, classes[i]), k.expected[i])
          << connector_getprotocolstr(k.protocol) << " charcode " << k.charcode << " class "
          << classes[i];
  }
}

TEST_F(Dcs, OverridesAndConnectorSettings) {
  struct Case {
    const char *what;
    // -1 leaves a setting out, while 0 is a value of its own, as the second row shows.
    int force_dcs, message_dcs, force_dcs_text, dcs_for_ia5;
    int flags0, flags1;
    // Class 6 in the last row is binary 110; its low two bits give 2, hence 0x1A as for class 2.
    int charcode, msgclass;
    int expected;
  } const cases[] = {
      {"FORCE_DCS wins over everything", 0x11, 0xF1, -1, 1, 0, 0, CHARCODE_UCS2, 2, 0x11},
      {"FORCE_DCS 0 is a value", 0, -1, -1, 1, 0, 0, CHARCODE_UCS2, 2, 0},
      {"the message's DCS", -1, 0xF1, -1, 1, 0, 0, CHARCODE_UCS2, 2, 0xF1},
      {"FORCE_DCS_TEXT for text without class", -1, -1, 0x10, 1, 0, 0, CHARCODE_GSM, kAbsent,
       0x10},
      {"FORCE_DCS_TEXT for class 1", -1, -1, 0x10, 1, 0, 0, CHARCODE_GSM, 1, 0x10},
      {"FORCE_DCS_TEXT not for a real class", -1, -1, 0x10, 1, 0, 0, CHARCODE_GSM, 2, 0xF2},
      {"FORCE_DCS_TEXT not for UCS-2", -1, -1, 0x10, 1, 0, 0, CHARCODE_UCS2, kAbsent, 8},
      {"DCS_FOR_IA5 configured", -1, -1, -1, 0, 0, 0, CHARCODE_GSM, kAbsent, 0},
      {"USESUBUNIT ignores the class of UCS-2", -1, -1, -1, 1, CONNECTOR_FLAG_USESUBUNIT, 0,
       CHARCODE_UCS2, 2, 8},
      {"USESUBUNIT ignores the class of text", -1, -1, -1, 1, CONNECTOR_FLAG_USESUBUNIT, 0,
       CHARCODE_GSM, 2, 1},
      {"USESUBUNIT gives 8-bit DCS 4", -1, -1, -1, 1, CONNECTOR_FLAG_USESUBUNIT, 0,
       CHARCODE_8BIT, 0, 4},
      {"CDMA gives 8-bit DCS 4", -1, -1, -1, 1, CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL,
       0, CHARCODE_8BIT, 0, 4},
      {"CDMA leaves text alone", -1, -1, -1, 1, CONNECTOR_FLAG_CDMA, 0, CHARCODE_GSM, 2, 0xF2},
      {"USE_DCS4_FOR_8BIT", -1, -1, -1, 1, 0, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT, CHARCODE_8BIT,
       0, 4},
      {"MSGCLASS keeps only its low bits", -1, -1, -1, 1, 0, 0, CHARCODE_UCS2, 6, 0x1A},
  };
  for (const Case &k : cases) {
    // Each row starts afresh: the third leaves DCS 0xF1 on the message and the fourth sets none,
    // so a leftover would hide FORCE_DCS_TEXT.
    Reset();
    c_->force_dcs = k.force_dcs;
    c_->force_dcs_text = k.force_dcs_text;
    c_->dcs_for_ia5 = k.dcs_for_ia5;
    // Added only when the row has one, so that -1 means no option at all, not an option holding
    // -1.
    if (k.message_dcs >= 0) qe_option_replaceint(qe_, OZM_KEY_DCS, k.message_dcs);
    connector_setflags(c_, 0, k.flags0);
    connector_setflags(c_, 1, k.flags1);
    EXPECT_EQ(Calc(k.charcode, k.msgclass), k.expected) << k.what;
  }
}

// Either argument missing gives -1, which no DCS expected above can be mistaken for; each call
// leaves out just one, so each check is tested alone.
TEST_F(Dcs, NoMessageGivesMinusOne) {
  connectorthread_t ct{};
  ct.cc = cc_;
  EXPECT_EQ(qe_calculate_dcs(&ct, nullptr, CHARCODE_GSM), -1);
  EXPECT_EQ(qe_calculate_dcs(nullptr, qe_, CHARCODE_GSM), -1);
}

}  // namespace
