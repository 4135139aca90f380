// SMPP delivery receipts: receipt texts read in the labelled and the fixed-width layouts, the
// receipt dates, the status tables, the receipt texts written for clients in every layout, and a
// received receipt PDU handed to the delivery-report store (captured here in place of the store).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/response.h"
#include "connector/send/qepdu.h"
#include "message/option/ozmkeys.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_dlr.h"
#include "services/dlr.h"
#include "tests/base/time_zone.h"
#include "tests/protocol/smpp/smpp_pdu.h"
#include "tests/connector/connectors_fixture.h"

// ---- the delivery-report store, as the receipt handler sees it ----

namespace {

struct Handed {
  int calls = 0;
  std::string keyword, source, dest, service_type;
  int status = 0, network_error = 0;
  time_t sdate = 0, ddate = 0;
  bool has_post_response = false, has_delayed = false;
  int pd_operation = 0, pd_trn = 0;
};
Handed g_handed;
int g_store_result = 1;  // what the store answers: 1 sent on, 0 matched nothing
bool g_keep_answer = false;  // the store keeps the answer (a proxied report, a held receipt)
// The answer kept for later, as the store does: the hook and its data.
post_response_t g_kept_hook = nullptr;
void *g_kept_data = nullptr;

std::string Str(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

}  // namespace

int dlr_extract_and_send(connectorchild_t * /*cc*/, slice_t source, slice_t dest, dlrinfo_t *info,
                         qeid_t * /*qeid*/) {
  g_handed.calls++;
  g_handed.keyword = Str(slice_from_vbuf(&info->keyword));
  g_handed.source = Str(source);
  g_handed.dest = Str(dest);
  g_handed.service_type = Str(info->service_type);
  g_handed.status = info->status;
  g_handed.network_error = info->network_error;
  g_handed.sdate = info->sdate;
  g_handed.ddate = info->ddate;
  g_handed.has_post_response = info->post_response != nullptr;
  g_handed.has_delayed = info->delayed != nullptr;
  const smpp_pd_t *pd = static_cast<const smpp_pd_t *>(info->proxydata);
  g_handed.pd_operation = pd != nullptr ? pd->operation : 0;
  g_handed.pd_trn = pd != nullptr ? pd->trn : 0;
  if (g_keep_answer && info->post_response != nullptr) {
    if (info->delayed != nullptr) *info->delayed = 1;
    g_kept_hook = info->post_response;
    g_kept_data = info->proxydata;
    info->proxydata = nullptr;
  }
  return g_store_result;
}

namespace {

// ---- reading receipt texts ----

class SmppDlrRead : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(smpp_initialize_regexps(), 0); }
  TimeZone zone_{"UTC"};
};

// 2026-12-17 14:05 and 14:10 UTC.
constexpr time_t kSubmit = 1797516300, kDone = 1797516600;

TEST_F(SmppDlrRead, TextsInBothLayouts) {
  struct Case {
    const char *text;
    int parsed;
    const char *keyword;
    int status;
    time_t sdate, ddate;
    const char *err, *mcc, *mnc, *infotext;
  } cases[] = {
      {"id:12345 sub:001 dlvrd:001 submit date:2612171405 done date:2612171410 stat:DELIVRD "
       "err:000 text:hello there",
       1, "12345", OZM_STATUS_DELIVERED, kSubmit, kDone, "000", "", "", "hello there"},
      // Capital S and T labels; equal dates give one parse.
      {"id:ab7 Submit date:2612171405 done date:2612171405 stat:UNDELIV err:001 Text:x",
       1, "ab7", OZM_STATUS_FAILED, kSubmit, kSubmit, "001", "", "", "x"},
      // No submit date part: the done date is still read.
      {"id:7 done date:2612171410 stat:ACCEPTD", 1, "7", OZM_STATUS_RELAYED, 0, kDone, "", "", "",
       ""},
      {"id:9 sub:001 dlvrd:000 submit date:2612171405 done date:2612171410 stat:EXPIRED err:012 "
       "MCC:262 MNC:01 IMSI:262011234 text:t",
       1, "9", OZM_STATUS_EXPIRED, kSubmit, kDone, "012", "262", "01", "t"},
      // Full 14-digit dates.
      {"id:1 submit date:20261217140500 done date:20261217141000 stat:DELETED", 1, "1",
       OZM_STATUS_DELETED, kSubmit, kDone, "", "", "", ""},
      // A date that names no time is -1 and the receipt still counts.
      {"id:2 submit date:2613171405 done date:2612171410 stat:REJECTD", 1, "2",
       OZM_STATUS_REJECTED, -1, kDone, "", "", "", ""},
      // An unknown word: neither layout.
      {"id:3 done date:2612171410 stat:delivrd", 0, "3", 0, 0, 0, "", "", "", ""},
      {"hello, this is no receipt", 0, "", 0, 0, 0, "", "", "", ""},
      // Fixed width: id, sub, dlvrd, two dates, status word, error.
      {"0123456789001001261217140526121714" "10REJECTD000", 1, "0123456789",
       OZM_STATUS_REJECTED, kSubmit, kDone, "", "", "", ""},
      {"0123456789001001261217140526121714" "10BUFFERD000", 1, "0123456789", 0, kSubmit, kDone, "",
       "", "", ""},
      {"012345678900100126121714052612171410REJECTD", 0, "", 0, 0, 0, "", "", "", ""},  // short
  };
  for (const Case &c : cases) {
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.mess = slice_from_str(c.text);
    EXPECT_EQ(smpp_handle_dlr_body(nullptr, &info), c.parsed) << c.text;
    if (c.parsed == 1) {
      EXPECT_EQ(Str(slice_from_vbuf(&info.keyword)), c.keyword) << c.text;
      EXPECT_EQ((int)info.status, c.status) << c.text;
      EXPECT_EQ(info.sdate, c.sdate) << c.text;
      EXPECT_EQ(info.ddate, c.ddate) << c.text;
      EXPECT_EQ(Str(info.err), c.err) << c.text;
      EXPECT_EQ(Str(info.mcc), c.mcc) << c.text;
      EXPECT_EQ(Str(info.mnc), c.mnc) << c.text;
      EXPECT_EQ(Str(info.infotext), c.infotext) << c.text;
    }
    dlrinfo_destroy(&info);
  }
}

TEST_F(SmppDlrRead, Dates) {
  struct Case {
    const char *text;
    time_t want;
  } cases[] = {
      {"2612171405", kSubmit},
      {"261217140599", kSubmit},           // only the first ten digits count
      {"20261217140530", kSubmit + 30},    // exactly 14: with seconds
      {"6912312359", 3155759940},          // below 70: 20yy
      {"7001010100", 3600},                // 70 and above: 19yy
      {"261217140", 0},                    // too short
      {"26x2171405", 0},
      {"2613171405", -1},                  // month 13
      {"2604310000", -1},                  // 31 April
      {"2612172460", -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(smpp_parsedate((int)strlen(c.text), c.text), c.want) << c.text;
  EXPECT_EQ(smpp_parsedate(10, nullptr), 0);
}

// Receipt dates come in runs of one hour, which the reader keeps: in zones whose offset changes
// by an hour or by half an hour, each date of a run (one that does not exist locally included)
// reads as mktime reads it alone, and the same date read under another zone moves with it.
TEST(SmppDlrDates, FollowTheZone) {
  auto alone = [](const char *text) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    sscanf(text, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
           &tm.tm_min, &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return mktime(&tm);
  };
  struct Case {
    const char *zone;
    std::vector<const char *> run;
  } cases[] = {
      {"Europe/Berlin",  // an hour forward at 02:00 on 29 March
       {"20260329013000", "20260329015959", "20260329020000", "20260329023000", "20260329030000",
        "20260329033010", "20260329035959"}},
      {"Australia/Lord_Howe",  // half an hour forward at 02:00 on 4 October
       {"20261004013000", "20261004020000", "20261004021500", "20261004023000", "20261004024500",
        "20261004031500"}},
  };
  for (const Case &c : cases) {
    TimeZone zone(c.zone);
    for (const char *text : c.run) {
      for (int again = 0; again < 2; again++)
        EXPECT_EQ(smpp_parsedate(14, text), alone(text)) << c.zone << " " << text;
    }
  }
  const char *noon = "20260701120000";
  time_t utc = 0, berlin = 0;
  {
    TimeZone zone("UTC");
    utc = smpp_parsedate(14, noon);
  }
  {
    TimeZone zone("Europe/Berlin");
    berlin = smpp_parsedate(14, noon);
  }
  EXPECT_EQ(utc - berlin, 7200);
}

TEST(SmppDlrStatus, TheFourTables) {
  struct Row {
    int status, message_state;
    const char *word;
  } from[] = {
      {0, 7, "UNKNOWN"},          {OZM_STATUS_DELIVERED, 2, "DELIVRD"},
      {OZM_STATUS_INPROCESS, 1, "UNKNOWN"}, {OZM_STATUS_FAILED, 5, "UNDELIV"},
      {OZM_STATUS_DELETED, 4, "DELETED"},   {OZM_STATUS_EXPIRED, 3, "EXPIRED"},
      {OZM_STATUS_REJECTED, 8, "REJECTD"},  {OZM_STATUS_CANCELED, 4, "DELETED"},
      {OZM_STATUS_QUEUED, 1, "UNKNOWN"},    {OZM_STATUS_ORPHANED, 7, "UNKNOWN"},
      {OZM_STATUS_RELAYED, 1, "BUFFERD"},   {OZM_STATUS_UNKNOWN, 7, "UNKNOWN"},
  };
  for (const Row &r : from) {
    EXPECT_EQ(smpp_statusfromozm(r.status), r.message_state) << r.status;
    EXPECT_STREQ(smpp_statustextfromozm(r.status), r.word) << r.status;
  }
  const int to[] = {OZM_STATUS_UNKNOWN, OZM_STATUS_INPROCESS, OZM_STATUS_DELIVERED,
                    OZM_STATUS_EXPIRED, OZM_STATUS_DELETED,   OZM_STATUS_FAILED,
                    OZM_STATUS_RELAYED, OZM_STATUS_FAILED,    OZM_STATUS_REJECTED,
                    OZM_STATUS_UNKNOWN};
  for (int state = 0; state < 10; state++) EXPECT_EQ(smpp_statustoozm(state), to[state]) << state;
  // Receipt words are exact and case-sensitive; the fixed-width layout knows fewer.
  EXPECT_EQ(smpp_receipt_status(slice_from_str("UNKNOWN")), OZM_STATUS_FAILED);
  EXPECT_EQ(smpp_receipt_status(slice_from_str("BUFFERD")), OZM_STATUS_RELAYED);
  EXPECT_EQ(smpp_receipt_status(slice_from_str("Delivrd")), 0);
  EXPECT_EQ(smpp_receipt_status(slice_from_str("DELIVRD ")), 0);
  EXPECT_EQ(smpp_receipt_status_fixed(slice_from_str("UNKNOWN")), 0);
  EXPECT_EQ(smpp_receipt_status_fixed(slice_from_str("ENROUTE")), OZM_STATUS_RELAYED);
}

// ---- writing receipt texts ----

TEST(SmppDlrWrite, EveryLayout) {
  smpp_dlr_info_t info;
  smpp_dlr_info_init(&info);
  info.dlrid = slice_from_str("42");
  info.sdate = slice_from_str("261217140530000+");
  info.ddate = slice_from_str("261217141045000+");
  info.statustext = slice_from_str("DELIVRD");
  vbuf_append(&info.errbuf, "000");
  info.infotext = slice_from_str("hello");
  const char *want[] = {
      "id:42 sub:001 dlvrd:001 submit date:2612171405 done date:2612171410 stat:DELIVRD err:000 "
      "text:hello",
      "id:42 submit date:2612171405 done date:2612171410 stat:DELIVRD err:000",
      "id:42 submit date:2612171405 done date:2612171410 stat:DELIVRD err:000 text:hello",
      "id:42 submit date:2612171405 done date:2612171410 stat:DELIVRD",
      "id:42 submit date:2612171405 done date:2612171410 stat:DELIVRD text:hello",
      "id:42 sub:001 dlvrd:001 done date:2612171410 stat:DELIVRD err:000",
      "id:42 sub:001 dlvrd:001 done date:2612171410 stat:DELIVRD err:000 text:hello",
      "id:42 submit date:20261217140530 done date:20261217141045 stat:DELIVRD err:000",
  };
  for (int layout = 0; layout < 8; layout++) {
    vbuf_t text;
    vbuf_init0(&text);
    smpp_build_dlr_message(&text, layout, &info);
    EXPECT_EQ(Str(slice_from_vbuf(&text)), want[layout]) << layout;
    vbuf_freeptr(&text);
  }
  smpp_dlr_info_destroy(&info);
}

const char *const kConfig =
    "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR rev <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n"
    "REVDLR_IN=1\nDLR_IGNORE_RECEIPTED_MESSAGE_ID=1\n>\n"
    "CONNECTOR hex <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n"
    "HEXID=1\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17320\n"
    "ROUTE=smsc\n>\n"
    "CONNECTOR inject <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17321\n"
    "ROUTE=smsc\nALLOW_INJECT_DLR=1\n>\n"
    "CONNECTOR short <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17322\n"
    "ROUTE=smsc\nDLR_TEXT_FORMAT=5\nDLR_ERR_HEX=1\n>\n"
    "CONNECTOR long <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17323\n"
    "ROUTE=smsc\nDLR_TEXT_FORMAT=7\nHEXID=1\n>\n";

class SmppDlrConnectors : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    ASSERT_EQ(smpp_initialize_regexps(), 0);
    g_handed = Handed();
    g_store_result = 1;
  }
  static connectorchild_t *Child(const char *name) {
    connector_t *c = Conn(name);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }
  TimeZone zone_{"UTC"};
};

TEST_F(SmppDlrConnectors, ReportTextsFromEntries) {
  struct Case {
    const char *connector;
    int status;
    int message_error;
    const char *want;
  } cases[] = {
      // Layout 5 without submit date; the error in hexadecimal.
      {"short", OZM_STATUS_FAILED, 255,
       "id:1234 sub:001 dlvrd:001 done date:2612171410 stat:UNDELIV err:0ff"},
      {"short", OZM_STATUS_DELIVERED, 255,
       "id:1234 sub:001 dlvrd:001 done date:2612171410 stat:DELIVRD err:000"},
      // Layout 7: twelve digits after a literal 20; the id in hexadecimal on a HEXID connector.
      {"long", OZM_STATUS_EXPIRED, 255,
       "id:4D2 submit date:20261217140530 done date:20261217141045 stat:EXPIRED err:255"},
      // Layout 0: the free text cut to 20 bytes.
      {"in", OZM_STATUS_REJECTED, 7,
       "id:1234 sub:001 dlvrd:001 submit date:2612171405 done date:2612171410 stat:REJECTD "
       "err:007 text:abcdefghijklmnopqrst"},
  };
  for (const Case &c : cases) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_MESSAGEIDIN, "1234");
    qe_option_addtime(qe, OZM_KEY_SUBMITTS, 1797516330);
    qe_option_addtime(qe, OZM_KEY_DONETS, 1797516645);
    qe_option_addint(qe, OZM_KEY_STATUS, c.status);
    qe_option_addint(qe, OZM_KEY_MESSAGE_ERROR, c.message_error);
    qe_option_add(qe, OZM_KEY_SMPP_DLR_TEXT, "abcdefghijklmnopqrstuvwxyz0123");
    vbuf_t text;
    vbuf_init0(&text);
    smpp_build_dlr_text(Child(c.connector), qe, &text);
    EXPECT_EQ(Str(slice_from_vbuf(&text)), c.want) << c.connector << " " << c.status;
    vbuf_freeptr(&text);
    qe_free(qe);
  }
}

// A receipt deliver_sm from 4915100000 to 4930123 (the reverse of the message it reports on).
void Receipt(smpp_op_t *op, const char *text) {
  smpp_op_init(op);
  op->header.command_id = SMPP_OP_DELIVER_SM;
  op->header.trn = 77;
  op->esm_class = 0x04;
  vbuf_set_slice(&op->sourceaddr, slice_from_str("4915100000"));
  vbuf_set_slice(&op->destaddr, slice_from_str("4930123"));
  vbuf_set_slice(&op->service_type, slice_from_str("CMT"));
  vbuf_set_slice(&op->shortmessage, slice_from_str(text));
}

constexpr const char *kDelivered =
    "id:0A1B sub:001 dlvrd:001 submit date:2612171405 done date:2612171410 stat:DELIVRD err:000 "
    "text:hi";

int Handle(connectorchild_t *cc, smpp_op_t *op, connectorresp_t *resp,
           connectorchild_t *pcc = nullptr) {
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_READER);
  ct_update2(&ct, CT_UPDATE_INSTANCE);
  connectorresp_init(resp, nullptr);
  const int status = smpp_handle_dlr(&ct, op, &op->header, resp, pcc);
  ct_destroy(&ct);
  return status;
}

TEST_F(SmppDlrConnectors, ReceiptHandedToTheStore) {
  smpp_op_t op;
  Receipt(&op, kDelivered);
  op.message_state2 = 5;  // UNDELIVERABLE overrides the text's DELIVRD
  vbuf_set_slice(&op.receipted_message_id, slice_t{6, "ffee1\0"});
  vbuf_set_slice(&op.network_error_code, slice_t{3, "\x03\x01\x02"});
  connectorresp_t resp;
  EXPECT_EQ(Handle(Child("smsc"), &op, &resp), 0);
  EXPECT_EQ(resp.delayed, 0);
  ASSERT_EQ(g_handed.calls, 1);
  EXPECT_EQ(g_handed.keyword, "ffee1");  // the TLV's id, without its terminator
  EXPECT_EQ(g_handed.status, OZM_STATUS_FAILED);
  EXPECT_EQ(g_handed.source, "4930123");  // swapped back to the original message's
  EXPECT_EQ(g_handed.dest, "4915100000");
  EXPECT_EQ(g_handed.network_error, 0x0102);
  EXPECT_EQ(g_handed.sdate, kSubmit);
  EXPECT_EQ(g_handed.ddate, kDone);
  EXPECT_EQ(g_handed.service_type, "CMT");
  EXPECT_TRUE(g_handed.has_post_response);  // every receipt can be answered later
  smpp_op_destroy(&op);

  // REVDLR_IN keeps the addresses; DLR_IGNORE_RECEIPTED_MESSAGE_ID keeps the text's id; a
  // truncated network_error_code is ignored.
  Receipt(&op, kDelivered);
  vbuf_set_slice(&op.receipted_message_id, slice_from_str("ffee1"));
  vbuf_set_slice(&op.network_error_code, slice_t{2, "\x01\x02"});
  EXPECT_EQ(Handle(Child("rev"), &op, &resp), 0);
  ASSERT_EQ(g_handed.calls, 2);
  EXPECT_EQ(g_handed.keyword, "0A1B");
  EXPECT_EQ(g_handed.status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(g_handed.source, "4915100000");
  EXPECT_EQ(g_handed.dest, "4930123");
  EXPECT_EQ(g_handed.network_error, -1);
  smpp_op_destroy(&op);

  // On a HEXID connector the id is kept as its decimal number, as the answers to submits are.
  Receipt(&op, kDelivered);
  vbuf_set_slice(&op.receipted_message_id, slice_from_str("0000000100000000"));
  EXPECT_EQ(Handle(Child("hex"), &op, &resp), 0);
  ASSERT_EQ(g_handed.calls, 3);
  EXPECT_EQ(g_handed.keyword, "4294967296");
  smpp_op_destroy(&op);
}

TEST_F(SmppDlrConnectors, WhoMayDeliverReceipts) {
  struct Case {
    const char *connector;
    const char *text;
    int status;
    int handed;
  } cases[] = {
      {"in", kDelivered, 0x43, 0},      // a client forging reports is refused
      {"inject", kDelivered, 0, 1},     // unless the connector allows it
      {"smsc", "id:1 done date:2612171410 stat:WHATEVR", 0, 0},  // unreadable: answered, dropped
      {"smsc", "not a receipt at all", 0, 0},
  };
  for (const Case &c : cases) {
    g_handed = Handed();
    smpp_op_t op;
    Receipt(&op, c.text);
    connectorresp_t resp;
    EXPECT_EQ(Handle(Child(c.connector), &op, &resp), c.status) << c.connector << " " << c.text;
    EXPECT_EQ(g_handed.calls, c.handed) << c.connector << " " << c.text;
    smpp_op_destroy(&op);
  }
}

TEST_F(SmppDlrConnectors, ProxiedSessionAnswersWhenThePartnerDid) {
  connectorchild_t *partner = Child("rev");
  for (int sent : {1, 0}) {
    g_handed = Handed();
    g_store_result = sent;
    g_keep_answer = sent != 0;
    smpp_op_t op;
    Receipt(&op, kDelivered);
    connectorresp_t resp;
    const int status = Handle(Child("smsc"), &op, &resp, partner);
    ASSERT_EQ(g_handed.calls, 1);
    EXPECT_TRUE(g_handed.has_post_response);
    EXPECT_EQ(g_handed.pd_operation, (int)SMPP_OP_DELIVER_SM);
    EXPECT_EQ(g_handed.pd_trn, 77);
    if (sent) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(resp.delayed, 1);
      // The partner's answer goes to the instance's writer as deliver_sm_resp with the
      // receipt's sequence number and the partner's status (a refusal has no body), not onto
      // the socket.
      connectorchild_t *cc = Child("smsc");
      ASSERT_NE(g_kept_hook, nullptr);
      EXPECT_EQ(g_kept_hook(partner, g_kept_data, 0x45), 0);
      free(g_kept_data);
      g_kept_hook = nullptr;
      g_kept_data = nullptr;
      mutex_lock(&cc->pending_replies_lock);
      ASSERT_EQ(pbuf_size(&cc->pending_replies), 1);
      oppending_t *queued = static_cast<oppending_t *>(pbuf_extractfirst(&cc->pending_replies));
      mutex_unlock(&cc->pending_replies_lock);
      EXPECT_EQ(Str(slice_from_vbuf(&queued->vbuf)),
                B("\x00\x00\x00\x10\x80\x00\x00\x05\x00\x00\x00\x45\x00\x00\x00\x4d"));
      oppending_free(queued);
    } else {
      EXPECT_EQ(status, 0x0C);  // matched nothing: answered at once
      EXPECT_EQ(resp.delayed, 0);
    }
    smpp_op_destroy(&op);
  }
  g_keep_answer = false;
}

// A receipt the store held is not answered now; its later answer goes to the instance's writer:
// 0x0C when it matched no message (UNKNOWN), else 0, on a plain and on a proxied session.
TEST_F(SmppDlrConnectors, HeldReceiptAnsweredLater) {
  struct Case {
    bool proxied;
    int status;
  } const cases[] = {{false, OZM_STATUS_UNKNOWN}, {false, OZM_STATUS_DELIVERED},
                     {true, OZM_STATUS_UNKNOWN}, {true, OZM_STATUS_FAILED}};
  for (const Case &c : cases) {
    const int status = c.status;
    g_handed = Handed();
    g_store_result = 1;
    g_keep_answer = true;
    smpp_op_t op;
    Receipt(&op, kDelivered);
    connectorresp_t resp;
    EXPECT_EQ(Handle(Child("smsc"), &op, &resp, c.proxied ? Child("rev") : nullptr), 0);
    EXPECT_EQ(resp.delayed, 1);
    ASSERT_NE(g_kept_hook, nullptr);
    connectorchild_t *cc = Child("smsc");
    EXPECT_EQ(g_kept_hook(cc, g_kept_data, status), 0);
    free(g_kept_data);
    g_kept_hook = nullptr;
    g_kept_data = nullptr;
    mutex_lock(&cc->pending_replies_lock);
    ASSERT_EQ(pbuf_size(&cc->pending_replies), 1);
    oppending_t *queued = static_cast<oppending_t *>(pbuf_extractfirst(&cc->pending_replies));
    mutex_unlock(&cc->pending_replies_lock);
    const std::string want =
        status == OZM_STATUS_UNKNOWN
            ? B("\x00\x00\x00\x10\x80\x00\x00\x05\x00\x00\x00\x0c\x00\x00\x00\x4d")
            : B("\x00\x00\x00\x11\x80\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x4d\x00");
    EXPECT_EQ(Str(slice_from_vbuf(&queued->vbuf)), want) << c.proxied << " " << status;
    oppending_free(queued);
    smpp_op_destroy(&op);
  }
  g_keep_answer = false;
}

}  // namespace
