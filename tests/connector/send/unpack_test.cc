// The message record that drivers read, filled from a message or one of its PDUs on connectors
// built from server.cfg: the failures (REJECT_EMPTY in the plain and the SPLIT form, addresses,
// splitting), the PDUs of SPLIT, a PDU's own text and header, the per-message fields, and which
// options reach the record's options.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/text/gsmchar.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/record/messagetype.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/split_fixture.h"

namespace {

// Built at run time because split_connector returns strings to be joined. Between them the four
// connectors cover the text kept whole (plain), cut into PDUs (split), refused when too long
// (splitreject), and custom options, ports and delivery time handled differently (custom).
const std::string kConfig =
    split_connector("plain", "SMPP", 2775,
                    "DLR_SUPPORT=1\nREJECT_EMPTY=1\nALLOW_CUSTOM_OPTIONS_OUT=0\n") +
    split_connector("split", "SMPP", 2776, "DLR_SUPPORT=1\nREJECT_EMPTY=1\nSPLIT=1\n") +
    split_connector("splitreject", "SMPP", 2778, "SPLIT=1\nLONGMESSAGE=1\nLONGMODE=REJECT\n") +
    split_connector("custom", "SMPP", 2777,
                    "ALLOW_CUSTOM_OPTIONS_OUT=1\nUDHVIAOPTIONAL=1\nUSEDELTIME=1\n");

class Unpack : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    connector_install_hooks();  // the record's PDU list frees qepdu_t records
    message_init(&m_);
  }
  // The order matters: the record may point at an entry, and the thread contexts point at
  // connector instances. So the record goes first, then the contexts and entries, and the base
  // class tears down the connectors last.
  void TearDown() override {
    message_destroy(&m_);
    for (connectorthread_t *ct : cts_) connectorthread_free(ct);
    for (QE *qe : qes_) qe_free0(qe);
    ConnectorsTest::TearDown();
  }
  // Each call makes a new writer context, even for the same connector. The vector holds pointers,
  // so its growth does not invalidate a context returned earlier; TearDown frees them.
  connectorthread_t *Ct(const char *name) {
    cts_.push_back(connectorthread_create(Instance(name), CT_FLAG_WRITER));
    return cts_.back();
  }
  // A GSM text with both addresses and a report request, which tests then change option by option.
  // The text is added with its length, so an empty string still becomes a message option. TearDown
  // frees the entry, so tests must not.
  QE *Qe(const std::string &text) {
    QE *qe = qe_create();
    qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), (int)text.size());
    qe_option_replaceint(qe, OZM_KEY_CHARCODE, CHARCODE_GSM);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "49176");
    qe_option_replaceint(qe, OZM_KEY_DLR, 1);
    qes_.push_back(qe);
    return qe;
  }
  // A fresh record for the next case.
  void Reset() {
    // Initialising over a filled record would lose what it holds, such as its PDU list, so it is
    // destroyed first.
    message_destroy(&m_);
    message_init(&m_);
  }

  message_t m_;
  std::vector<connectorthread_t *> cts_;
  std::vector<QE *> qes_;
};

TEST_F(Unpack, FailuresGiveTheirStatus) {
  struct Case {
    const char *what;
    const char *connector;
    std::string text;
    const char *dest;
    // A failure pairs result 2 with a status that tells the cause: 11 for an empty text, 8 for a
    // missing destination, 18 for a refused split, and 5 for a null entry or record at the end of
    // the test. Success gives 0 and 0.
    int result, status;
    const char *line;  // logged; null for none
  } const cases[] = {
      {"empty text, plain form", "plain", "", "49176", 2, 11, "rejecting empty message"},
      {"empty text, SPLIT form", "split", "", "49176", 2, 11, "rejecting empty message"},
      {"no destination", "plain", "x", "", 2, 8, nullptr},
      {"split refused (LONGMESSAGE 1, REJECT)", "splitreject", std::string(200, 'a'),
       "49176", 2, 18, "error splitting message"},
      {"a text, plain form", "plain", "x", "49176", 0, 0, nullptr},
      {"a text, SPLIT form", "split", "x", "49176", 0, 0, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    QE *qe = Qe(k.text);
    // Replaces the "49176" that Qe set; the empty string stands for a message without a
    // destination.
    qe_option_replace(qe, OZM_KEY_DESTADDR, k.dest);
    // Starts at a value that no row expects, so the check for 0 on success also proves that the
    // call wrote the status.
    int status = -1;
    LogLines log;
    EXPECT_EQ(qe_unpack(Ct(k.connector), qe, nullptr, &m_, &status), k.result);
    EXPECT_EQ(status, k.status);
    // Both lines are looked up in every row: the expected one must appear exactly once and the
    // other not at all, so a failure logged under the wrong reason is caught.
    for (const char *line : {"rejecting empty message", "error splitting message"})
      EXPECT_EQ(log.count(line), k.line != nullptr && strcmp(k.line, line) == 0 ? 1 : 0)
          << line << "\n" << log.text();
  }
  int status = -1;
  EXPECT_EQ(qe_unpack(Ct("plain"), nullptr, nullptr, &m_, &status), 2);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(qe_unpack(Ct("plain"), Qe("x"), nullptr, nullptr, &status), 2);
  EXPECT_EQ(status, 5);
}

// A single GSM message holds 160 characters, so 161 need two parts. The concatenation header
// leaves 153 per part, hence 153 + 8 and the eight letters expected in the second PDU. In this
// form the record's own text stays empty, while the plain form carries all 161 characters and no
// PDUs.
TEST_F(Unpack, SplitFillsPdusAndPlainFormCarriesTheText) {
  const std::string text(161, 'a');
  int status = -1;
  ASSERT_EQ(qe_unpack(Ct("split"), Qe(text), nullptr, &m_, &status), 0);
  ASSERT_EQ(pbuf_size(&m_.pdus), 2);
  EXPECT_EQ(m_.charcode, CHARCODE_GSM);
  EXPECT_EQ(m_.dlr, 1);  // from the first PDU
  EXPECT_EQ(vbuf_length(&m_.message), 0u);
  EXPECT_EQ(str(static_cast<qepdu_t *>(pbuf_getat(&m_.pdus, 1))->msg), std::string(8, 'a'));

  Reset();  // an MMS is not split
  // The connector splits and the text is just as long, so the message type alone keeps this one
  // whole. The length stays 161, and unpacking also leaves the MMS data attached to the entry.
  QE *mms = Qe(text);
  qe_option_replaceint(mms, OZM_KEY_MSGTYPE, OZM_MSGTYPE_MMS);
  ASSERT_EQ(qe_unpack(Ct("split"), mms, nullptr, &m_, &status), 0);
  EXPECT_EQ(pbuf_size(&m_.pdus), 0);
  EXPECT_EQ(m_.messagetype, OZM_MSGTYPE_MMS);
  EXPECT_NE(qe_more(mms)->mms, nullptr);
  EXPECT_EQ(m_.len, 161);

  Reset();
  ASSERT_EQ(qe_unpack(Ct("plain"), Qe(text), nullptr, &m_, &status), 0);
  EXPECT_EQ(pbuf_size(&m_.pdus), 0);
  EXPECT_EQ(str(m_.message), text);
  EXPECT_EQ(m_.len, 161);
  EXPECT_EQ(m_.charcode, CHARCODE_GSM);
  EXPECT_EQ(m_.dlr, 1);
  EXPECT_EQ(str(m_.sourceaddr), "4711");
  EXPECT_EQ(str(m_.destaddr), "49176");
  EXPECT_EQ(m_.udhlen, 0);
}

TEST_F(Unpack, PduGivesItsOwnTextHeaderAndReport) {
  QE *qe = Qe(std::string(161, 'a'));
  connectorthread_t *ct = Ct("plain");
  pbuf_t pdus;
  // The list is given a function that frees its PDUs, so pbuf_destroy at the end releases them. A
  // lambda without captures converts to the plain function pointer wanted here.
  pbuf_init(&pdus, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
  ASSERT_EQ(connector_split(ct->cc, &pdus, qe, nullptr), 0);
  ASSERT_EQ(pbuf_size(&pdus), 2);
  qepdu_t *second = static_cast<qepdu_t *>(pbuf_getat(&pdus, 1));
  // Now the PDU and its message disagree, "999" against "49176", so the address in the record
  // shows which of them was read.
  vbuf_set_slice(&second->destaddr, slice_t{3, "999"});  // the PDU's address counts
  int status = -1;
  ASSERT_EQ(qe_unpack(ct, qe, second, &m_, &status), 0);
  EXPECT_EQ(str(m_.message), std::string(8, 'a'));
  EXPECT_EQ(m_.len, 8);
  // The message asked for a report, but this is the second part; the request travels with the
  // first one, as the split test above shows.
  EXPECT_EQ(m_.dlr, 0);
  EXPECT_EQ(str(m_.destaddr), "999");
  // The reference is picked when splitting, so it is read back from the PDU; the last two bytes
  // are the number of parts and this part's number, both 2. The cast avoids a narrowing error in
  // the braces, and the string is built with its length because the second byte is zero and would
  // end it.
  char want[6] = {5, 0, 3, (char)second->udh->concatref, 2, 2};
  EXPECT_EQ(hex(str(m_.udh)), hex(std::string(want, 6)));
  EXPECT_EQ(m_.udhlen, 6);
  EXPECT_EQ(m_.qe, qe);
  pbuf_destroy(&pdus);
}

// The same options go in for each row, apart from the message class. A class of 6 comes out as 2,
// its low two bits, and an absent one as -1. The delivery time 12345 reaches the record on plain
// but is left at 0 on custom, while the port and the reference pass on custom alone and are -1 on
// plain.
TEST_F(Unpack, FieldsFollowTheConnectorFlags) {
  struct Case {
    const char *connector;
    int msgclass;  // -1: absent
    int want_msgclass;
    time_t want_deltime;
    int want_sourceport, want_concatref;
  } const cases[] = {
      {"plain", 6, 2, 12345, -1, -1},
      {"plain", -1, -1, 12345, -1, -1},
      {"custom", 1, 1, 0, 9200, 42},  // USEDELTIME leaves it unset; UDHVIAOPTIONAL passes ports
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.connector) + " class " + std::to_string(k.msgclass));
    Reset();
    QE *qe = Qe("hello");
    if (k.msgclass >= 0) qe_option_replaceint(qe, OZM_KEY_MSGCLASS, k.msgclass);
    qe_option_replacetime(qe, OZM_KEY_DELTIME, 12345);
    qe_option_replaceint(qe, OZM_KEY_STATUS, 3);
    qe_option_replaceint(qe, OZM_KEY_SOURCEPORT, 9200);
    qe_option_replaceint(qe, OZM_KEY_CONCATSMSREF, 42);
    int status = -1;
    ASSERT_EQ(qe_unpack(Ct(k.connector), qe, nullptr, &m_, &status), 0);
    EXPECT_EQ(m_.msgclass, k.want_msgclass);
    EXPECT_EQ(m_.deltime, k.want_deltime);
    EXPECT_EQ(m_.sourceport, k.want_sourceport);
    EXPECT_EQ(m_.concatsmsref, k.want_concatref);
    EXPECT_EQ(m_.status, 3);
    EXPECT_EQ(m_.messagetype, OZM_MSGTYPE_NORMAL);
    EXPECT_EQ(str(m_.id), std::string(qe_id_s(qe)));
  }
}

// Options that have a field of their own, and system ones, must not appear a second time among the
// record's options. SYSTEMTYPE passes on both connectors; the SMPP and custom options pass where
// ALLOW_CUSTOM_OPTIONS_OUT is 1.
TEST_F(Unpack, OptionsCopiedExceptSystemFieldAndCustomOnes) {
  struct Case {
    const char *connector;
    bool custom;
  } const cases[] = {{"plain", false}, {"custom", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.connector);
    Reset();
    QE *qe = Qe("hello");
    qe_option_add(qe, OZM_KEY_SYSTEMTYPE, "sys");    // an ordinary option
    qe_option_add(qe, OZM_KEY_USERNAME, "alice");    // system
    qe_option_add(qe, OZM_KEY_ROUTE, "r1");          // system and carried by a field
    qe_option_add(qe, OZM_KEY_KEYWORD, "KW");        // carried by a field
    qe_option_add(qe, OZM_KEY_SMPPOPTION, "1400=x");
    // The 4 and the 5 are the lengths of "name" and "value"; change them along with the strings.
    qe_option_add_custom(qe, 4, "name", "value", 5);
    int status = -1;
    ASSERT_EQ(qe_unpack(Ct(k.connector), qe, nullptr, &m_, &status), 0);
    EXPECT_STREQ(ozm_oh_get(&m_.oh, OZM_KEY_SYSTEMTYPE), "sys");
    for (int key : {OZM_KEY_USERNAME, OZM_KEY_ROUTE, OZM_KEY_KEYWORD, OZM_KEY_SOURCEADDR,
                    OZM_KEY_DESTADDR, OZM_KEY_DLR, OZM_KEY_CHARCODE, OZM_KEY_MSGTYPE, OZM_KEY_ID})
      EXPECT_EQ(ozm_option_get0(&m_.oh, key), nullptr) << key;
    EXPECT_EQ(ozm_option_get0(&m_.oh, OZM_KEY_SMPPOPTION) != nullptr, k.custom);
    EXPECT_EQ(ozm_option_get0(&m_.oh, OZM_KEY_CUSTOM_OPTION) != nullptr, k.custom);
    // The keyword was missing from the options above, and this shows that it was moved to its
    // field rather than lost.
    EXPECT_EQ(str(m_.keyword), "KW");
  }
}

// The entry's TON and NPI options are plain integers: one the enums do not name reaches the record
// as not set, a named one as it is.
TEST_F(Unpack, UnnamedTonAndNpiGoOutAsNotSet) {
  QE *qe = Qe("hello");
  // The source gets two values without a name, 21 and 99, and the destination two named ones. Both
  // outcomes are thus seen in one record, and a bad source value must not disturb the destination.
  qe_option_replaceint(qe, OZM_KEY_SOURCEADDRTON, 21);
  qe_option_replaceint(qe, OZM_KEY_SOURCEADDRNPI, 99);
  qe_option_replaceint(qe, OZM_KEY_DESTADDRTON, 1);
  qe_option_replaceint(qe, OZM_KEY_DESTADDRNPI, 1);
  int status = -1;
  ASSERT_EQ(qe_unpack(Ct("plain"), qe, nullptr, &m_, &status), 0);
  EXPECT_EQ(m_.sourceaddr_ton, OZM_ADDRTON_NOT_SET);
  EXPECT_EQ(m_.sourceaddr_npi, OZM_ADDRNPI_NOT_SET);
  EXPECT_EQ(m_.destaddr_ton, OZM_ADDRTON_INTERNATIONAL);
  EXPECT_EQ(m_.destaddr_npi, OZM_ADDRNPI_ISDN);
}

}  // namespace
