// Receipt matching: records re-keyed with the SMSC's id and found again by it (leading zeros
// ignored), address tails under one id, keyword-less matching, part ids, the receipt's error text
// read into a detailed status, DLR_IDSTRIP, and what becomes of a receipt that matches nothing
// (failover connector, or its message received as an ordinary one). Real connectors from a
// server.cfg, the message store open.
#include "services/dlr_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ozmstatus.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/option/ozmkeys.h"
#include "services/dlr.h"
#include "services/dlr_records.h"
#include "tests/connector/connectors_fixture.h"

namespace {

class DlrMatch : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    dir_.write("errors.map", "31 99\n");
    spool_.write("errors.map", "31 99\n");
  }
  void TearDown() override {
    dlr_store_clear();
    for (QE *qe : qes_) qe_free0(qe);
    for (const char *name : {"smsc", "fo"}) FreeQueuedMessages(name);
    ConnectorsTest::TearDown();
  }
  // `smsc` (outgoing, with the keys given), the failover connector `fo` and the incoming `in`.
  void Make(const std::string &smsc_keys) {
    dlr_store_clear();
    connectors_free();
    ASSERT_EQ(Create("CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n"
                     "ERRORCODE_MAP=" + dir_.path("errors.map") + "\n" + smsc_keys +
                     ">\nCONNECTOR fo <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n"
                     "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9\n"
                     "ROUTE=smsc\n>\n"),
              0);
  }
  static connectorchild_t *Smsc() { return Instance("smsc"); }

  // A message received on `in` with a report request, sent on `smsc` and given that SMSC id.
  QE *Pending(const char *id, const char *smscid, const char *dest = "4915100000",
              const char *source = "4930123") {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_ID, id);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, source);
    qe_option_add(qe, OZM_KEY_DESTADDR, dest);
    qes_.push_back(qe);
    dlr_t *dlr = dlr_add0(Instance("in"), qe, DLRVALUE_FINAL);
    EXPECT_NE(dlr, nullptr) << id;
    dlr_release(dlr);
    if (smscid != nullptr) dlr_update(Smsc(), qe, slice_from_str(smscid));
    return qe;
  }
  // The id of the record a receipt with that SMSC id and addresses finds ("" none); the record
  // is given back.
  static std::string Found(const char *smscid, const char *dest = "4915100000",
                           const char *source = "4930123") {
    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_set_slice(&info.destaddr, slice_from_str(dest));
    vbuf_set_slice(&info.sourceaddr, slice_from_str(source));
    dlr_t *dlr = dlr_extract(Smsc(), smscid, static_cast<int>(strlen(smscid)), &info);
    std::string id = dlr != nullptr ? vbuf_notnull(&dlr->id) : "";
    dlr_release(dlr);
    dlrinfo_destroy(&info);
    return id;
  }
  // The entries queued on a connector, taken out (the test frees them).
  std::vector<QE *> TakeQueued(const char *name) {
    std::vector<QE *> out;
    list_t *list = connector_getqueue_for(Conn(name), 0, nullptr, nullptr);
    while (QE *qe = static_cast<QE *>(list != nullptr ? list_extractfirst(list) : nullptr)) {
      out.push_back(qe);
      taken_.push_back(qe);
    }
    return out;
  }
  static std::string Text(const QE *qe, int key) {
    slice_t s = qe_option_get_slice(qe, key);
    return std::string(s.ptr != nullptr ? s.ptr : "", s.len);
  }
  std::vector<QE *> qes_;
  struct Taken {
    std::vector<QE *> v;
    void push_back(QE *qe) { v.push_back(qe); }
    ~Taken() {
      for (QE *qe : v) qe_free(qe);
    }
  } taken_;
};

// A receipt finds its record under the SMSC id without its leading zeros, whatever zeros either
// side wrote; an id of zeros only or another id finds nothing, and a record in use is passed over
// for the next one under that id. Ids that do not begin with a digit match like any other.
TEST_F(DlrMatch, SmscIdWithoutLeadingZeros) {
  Make("");
  Pending("m1", "42");
  Pending("m2", "0042");
  Pending("m3", "7");
  Pending("3f2a9c1e-uuid", "abc-77");
  struct Case {
    const char *receipt, *want;
  } const cases[] = {
      {"000042", "m1"}, {"42", "m1"}, {"00000", ""},  {"0", ""},
      {"7", "m3"},      {"43", ""},   {"420", ""},    {"abc-77", "3f2a9c1e-uuid"},
  };
  for (const Case &c : cases) EXPECT_EQ(Found(c.receipt), c.want) << c.receipt;

  dlr_t *held = dlr_extractbyid("m1", 2);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(Found("000042"), "m2");
  dlr_release(held);
}

// DLRMINMATCHLENGTH 4: among the records under one SMSC id the destination with the longest
// common tail (at least 4 characters) wins, an equal destination at once, the earlier record
// among equal tails; without the length the first record under the id wins.
TEST_F(DlrMatch, DestinationTailsTellRecordsUnderOneIdApart) {
  const char *receipt = "4917012345678";
  const char *tail0 = "4917012345670", *tail3 = "4900000000678", *tail4 = "4900000005678",
             *tail9 = "5551012345678", *tail9b = "6661012345678";
  struct Case {
    const char *keys;
    std::vector<const char *> dests;  // indexed in this order
    int want;                         // index of the winner, -1 none
  } const cases[] = {
      {"DLRMINMATCHLENGTH=4\n", {tail0, tail9}, 1},
      {"DLRMINMATCHLENGTH=4\n", {tail9, tail0}, 0},
      {"DLRMINMATCHLENGTH=4\n", {tail3}, -1},
      {"DLRMINMATCHLENGTH=4\n", {tail4}, 0},
      {"DLRMINMATCHLENGTH=4\n", {tail9, tail9b}, 0},
      {"DLRMINMATCHLENGTH=4\n", {tail9b, tail9}, 0},
      {"DLRMINMATCHLENGTH=4\n", {tail3, tail9, receipt}, 2},
      {"", {tail3, tail9}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.keys) + " case with " + std::to_string(c.dests.size()));
    Make(c.keys);
    for (size_t i = 0; i < c.dests.size(); i++)
      Pending(("r" + std::to_string(i)).c_str(), "77", c.dests[i]);
    EXPECT_EQ(Found("77", receipt), c.want < 0 ? "" : "r" + std::to_string(c.want));
  }
}

// DLRIGNOREKEYWORD: the addresses alone decide, over the records of every SMSC id.
TEST_F(DlrMatch, IgnoredKeywordMatchesByAddresses) {
  Make("DLRIGNOREKEYWORD=1\n");
  Pending("a", "1", "4915100000", "4930123");
  Pending("b", "2", "4915100001", "4930124");
  EXPECT_EQ(Found("999", "4915100001", "4930124"), "b");
  EXPECT_EQ(Found("", "4915100000", "4930123"), "a");
}

// The receipt's error text becomes its detailed status: "000" on a failed receipt stands for an
// info text of 1 to 5 characters; DLR_ERR_HEX reads it in hexadecimal; the error-code map applies
// after (31 -> 99), a number it lacks stays itself. A text that is no number (or too large) is
// logged and leaves the status unset, and the receipt is still matched.
TEST_F(DlrMatch, ErrorTextBecomesTheDetailedStatus) {
  struct Case {
    const char *keys, *err;
    ozm_status_t status;
    const char *infotext;
    int want;
  } const cases[] = {
      {"", "000", OZM_STATUS_FAILED, "12", 12},
      {"", "000", OZM_STATUS_DELIVERED, "12", -1},
      {"", "000", OZM_STATUS_FAILED, "123456", -1},
      {"DLR_ERR_HEX=1\n", "1f", OZM_STATUS_FAILED, "", 99},
      {"", "31", OZM_STATUS_FAILED, "", 99},
      {"", "017", OZM_STATUS_FAILED, "", 17},
      {"", "abc", OZM_STATUS_FAILED, "", -1},
      {"", "99999999999", OZM_STATUS_FAILED, "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.keys) + c.err);
    Make(c.keys);
    Pending("m", "42");
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = c.status;
    vbuf_set_slice(&info.keyword, slice_from_str("42"));
    info.err = slice_from_str(c.err);
    info.infotext = slice_from_str(c.infotext);
    EXPECT_EQ(dlr_extract_and_send(Smsc(), slice_from_str("4930123"),
                                   slice_from_str("4915100000"), &info, nullptr),
              1);
    EXPECT_EQ(info.bufferedstatus, c.want);
    dlrinfo_destroy(&info);
  }
}

// DLR_IDSTRIP 3: an id of 3 bytes or fewer is refused (its message freed); a longer one loses
// its first 3 bytes and matches under the rest.
TEST_F(DlrMatch, IdStripCutsTheFrontOrRefusesShortIds) {
  Make("DLR_IDSTRIP=3\n");
  Pending("m", "42");
  struct Case {
    const char *id;
    int want;
  } const cases[] = {{"abc", 0}, {"ab", 0}, {"xyz42", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = OZM_STATUS_INPROCESS;
    vbuf_set_slice(&info.keyword, slice_from_str(c.id));
    info.qe = qe_create();
    EXPECT_EQ(dlr_extract_and_send(Smsc(), slice_t{}, slice_t{}, &info, nullptr), c.want);
    EXPECT_EQ(info.qe, nullptr);
    dlrinfo_destroy(&info);
  }
  EXPECT_TRUE(TakeQueued("smsc").empty());
}

// A part id finds the part's record by the gateway's id alone, whatever the SMSC id and the
// addresses say; the receipt's dates go to the record.
TEST_F(DlrMatch, PartIdMatchesAloneAndDatesGoToTheRecord) {
  Make("DLRMINMATCHLENGTH=4\n");
  Pending("part-1", nullptr, "4915100000");
  dlrinfo_t info;
  dlrinfo_init(&info);
  info.status = OZM_STATUS_INPROCESS;
  vbuf_set_slice(&info.keyword, slice_from_str("999"));
  info.part_id = slice_from_str("part-1");
  info.sdate = 1797516300;
  info.ddate = 1797516600;
  EXPECT_EQ(dlr_extract_and_send(Smsc(), slice_from_str("1"), slice_from_str("2"), &info, nullptr),
            1);
  dlrinfo_destroy(&info);
  dlr_t *dlr = dlr_extractbyid("part-1", 6);
  ASSERT_NE(dlr, nullptr);
  EXPECT_EQ(dlr->submitted, 1797516300);
  EXPECT_EQ(dlr->donets, 1797516600);
  dlr_release(dlr);
}

// A receipt that matches nothing: with DLR_FAILOVER a tunnelled report goes to that connector
// (its message dropped; nothing when no connector has that name); without, its message is
// received as an ordinary one and routed; a matched receipt's message goes nowhere.
TEST_F(DlrMatch, UnmatchedReceiptToFailoverOrReceived) {
  struct Case {
    const char *keys, *receipt;
    int want;
    size_t at_fo, at_smsc;  // entries queued on fo (tunnelled report or message) and on smsc
  } const cases[] = {
      {"DLR_FAILOVER=fo\n", "555", 1, 1, 0},
      {"DLR_FAILOVER=nosuch\n", "555", 0, 0, 0},
      {"ROUTE=fo\n", "555", 0, 1, 0},
      {"ROUTE=fo\n", "42", 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.keys) + c.receipt);
    Make(c.keys);
    Pending("m", "42");
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = OZM_STATUS_FAILED;
    info.err = slice_from_str("31");
    vbuf_set_slice(&info.keyword, slice_from_str(c.receipt));
    info.qe = connector_createqe(Smsc());
    qe_option_add(info.qe, OZM_KEY_SOURCEADDR, "4915100000");
    qe_option_add(info.qe, OZM_KEY_DESTADDR, "4930123");
    qe_option_add(info.qe, OZM_KEY_MESSAGE, "id:555 stat:UNDELIV");
    EXPECT_EQ(dlr_extract_and_send(Smsc(), slice_from_str("4930123"),
                                   slice_from_str("4915100000"), &info, nullptr),
              c.want);
    EXPECT_EQ(info.qe, nullptr);
    dlrinfo_destroy(&info);
    std::vector<QE *> fo = TakeQueued("fo");
    EXPECT_EQ(fo.size(), c.at_fo);
    EXPECT_EQ(TakeQueued("smsc").size(), c.at_smsc);
    if (fo.size() == 1 && std::string(c.keys).find("FAILOVER") != std::string::npos) {
      QE *t = fo[0];
      EXPECT_EQ(qe_option_getint(t, OZM_KEY_MSGTYPE, 0), OZM_MSGTYPE_TUNNEL_DLR);
      EXPECT_EQ(Text(t, OZM_KEY_MESSAGEIDIN), "555");
      EXPECT_EQ(qe_option_getint(t, OZM_KEY_STATUS, 0), OZM_STATUS_FAILED);
      EXPECT_EQ(Text(t, OZM_KEY_SOURCEADDR), "4930123");
      EXPECT_EQ(Text(t, OZM_KEY_DESTADDR), "4915100000");
      EXPECT_EQ(qe_option_getint(t, OZM_KEY_BUFFEREDSTATUS, 0), 99);
    } else if (fo.size() == 1) {
      EXPECT_EQ(Text(fo[0], OZM_KEY_MESSAGE), "id:555 stat:UNDELIV");
    }
  }
}

// Re-keying: a message without record changes nothing; a message sent as parts reports through
// the parts' ids; a message a client deleted before its SMSC id came has the delete forwarded on
// its own connector with that id.
TEST_F(DlrMatch, UpdateRekeysNotesPartsAndForwardsDeletes) {
  Make("");
  QE *stray = qe_create();
  qe_option_add(stray, OZM_KEY_ID, "nothing");
  qes_.push_back(stray);
  dlr_update(Smsc(), stray, slice_from_str("1"));
  EXPECT_EQ(Found("1"), "");

  QE *joined = Pending("joined", nullptr);
  QE *p1 = qe_create(), *p2 = qe_create();
  qe_option_add(p1, OZM_KEY_ID, "p1");
  qe_option_add(p2, OZM_KEY_ID, "p2");
  qes_.push_back(p1);
  qes_.push_back(p2);
  qe_more_t *more = qe_more(joined);
  more->parts = pbuf_create(2, 0, PBUF_NOFREE);
  pbuf_append(more->parts, p1);
  pbuf_append(more->parts, p2);
  dlr_update(Smsc(), joined, slice_from_str("900"));
  dlr_t *dlr = dlr_extractbyid("joined", 6);
  ASSERT_NE(dlr, nullptr);
  ASSERT_NE(dlr->parts, nullptr);
  ASSERT_EQ(pbuf_size(dlr->parts), 2);
  EXPECT_STREQ(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(dlr->parts, 0))), "p1");
  EXPECT_STREQ(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(dlr->parts, 1))), "p2");
  dlr_release(dlr);
  pbuf_free(more->parts);
  more->parts = nullptr;
  EXPECT_EQ(Found("900"), "joined");

  QE *dead = Pending("dead", nullptr);
  dlr = dlr_extractbyid("dead", 4);
  ASSERT_NE(dlr, nullptr);
  dlr_change_flags(dlr, DLR_FLAG_DEAD, 0);
  dlr_release(dlr);
  dlr_update(Smsc(), dead, slice_from_str("4711"));
  std::vector<QE *> queued = TakeQueued("smsc");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(qe_option_getint(queued[0], OZM_KEY_MSGTYPE, 0), OZM_MSGTYPE_DELETE);
  EXPECT_EQ(Text(queued[0], OZM_KEY_MESSAGEID), "4711");
}

}  // namespace
