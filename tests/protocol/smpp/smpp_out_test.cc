// The outbound SMPP message mapping: a message part and its entry built into submit_sm,
// deliver_sm, data_sm, cancel_sm, replace_sm and query_sm by the request builders, and every built
// body read back through the codec's decoder, so that what is checked is what goes on the wire.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "message/option/dlrvalue.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_out.h"
#include "tests/base/time_zone.h"
#include "tests/connector/connectors_fixture.h"

namespace {

const char *const kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17320\n"
    "ROUTE=out\n>\n"
    "CONNECTOR udhopt <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n"
    "UDHVIAOPTIONAL=1\n>\n"
    "CONNECTOR hex <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n"
    "HEXID=1\nSOURCEADDR_GSM=1\nREJECT_EMPTY=1\nNOUSERMESSAGEREFERENCE=1\n>\n"
    "CONNECTOR hlr <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2778\n"
    "SMPP_KEY_FOR_MNC=5633\nSMPP_KEY_FOR_MNCMCC=5634\nSMPP_KEY_FOR_IMSI=5635\n"
    "RELATIVE_VP=1\nRELATIVE_DELTIME=1\nUSESUBUNIT=1\n>\n"
    "CONNECTOR closed <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2779\n"
    "ALLOW_CUSTOM_OPTIONS_OUT=0\nSMPP_KEY_FOR_MNC=5633\nSMPPTZ=04+\nREVDLR=1\n>\n"
    "CONNECTOR cdma <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2780\n"
    "CDMA=1\n>\n";

// A decoded copy of a built body.
struct Decoded {
  Decoded() { smpp_op_init(&op); }
  ~Decoded() { smpp_op_destroy(&op); }
  std::string S(const vbuf_t &v) const { return std::string(v.ptr ? v.ptr : "", vbuf_length(&v)); }
  // A TLV kept under its tag in the option list; "-" when absent.
  std::string Tlv(int tag) const {
    int len = 0;
    const char *v = ozm_oh_get2(&op.oh, tag, &len);
    return v == nullptr ? "-" : std::string(v, (size_t)len);
  }
  // Whether the body holds the TLV tag with exactly these value bytes (as written, NULs included).
  bool Raw(int tag, const std::string &value) const {
    std::string tlv{(char)(tag >> 8), (char)tag, (char)(value.size() >> 8), (char)value.size()};
    return S(op.data).find(tlv + value) != std::string::npos;
  }
  smpp_op_t op;
};

class SmppOut : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
  }
  void TearDown() override {
    qe_free(qe_);
    ConnectorConfTest::TearDown();
  }

  // The entry of the part: numeric id 70000, from 4930123 to 4915100000.
  QE *Qe() {
    if (qe_ == nullptr) {
      qe_ = qe_create();
      qe_->id_private = 70000;
      snprintf(qe_->id_s, sizeof qe_->id_s, "70000");
    }
    return qe_;
  }

  // A part of Qe() with text (and header when given); the part goes to the builder.
  qepdu_t *Part(const std::string &text, dlrvalue_t dlr = 0, udh_t *udh = nullptr) {
    qepdu_t *p = qepdu_create();
    p->qe = Qe();
    p->dlr = dlr;
    p->udh = udh;
    vbuf_set_slice(&p->sourceaddr, slice_from_str("4930123"));
    vbuf_set_slice(&p->destaddr, slice_from_str("4915100000"));
    vbuf_set_slice(&p->msg, slice_t{(uint32_t)text.size(), text.data()});
    return p;
  }

  // Build with builder on an instance of connector at interface version (decimal) into out,
  // decode the body back; the builder's result.
  int Build(const char *connector, int version, smpp_builder_t builder, uint32_t command_id,
            qepdu_t *part, Decoded *out, std::string *pdulog = nullptr) {
    connectorchild_t *cc = Cc(connector);
    if (cc == nullptr) cc = connector_createchild(Conn(connector));
    EXPECT_NE(cc, nullptr) << connector;
    if (cc == nullptr) return -1;
    cc->interfaceversion = version;
    connectorthread_t ct;
    ct_init(&ct, cc, CT_FLAG_WRITER);
    ct_update2(&ct, CT_UPDATE_INSTANCE);
    smpp_build_arg_t arg;
    smpp_build_arg_init(&arg);
    arg.command_id = command_id;
    arg.qepdu = part;
    const int rc = builder(&ct, &arg);
    if (rc == 0 && out != nullptr) {
      out->op.header.command_id = command_id;
      vbuf_set_slice(&out->op.data, slice_from_vbuf(&arg.op->data));
      EXPECT_EQ(smpp_parse_data(nullptr, &out->op), 0) << "the built body decodes";
      if (pdulog != nullptr) {
        vbuf_t line;
        vbuf_init0(&line);
        smpp_pdudump_line("t", &arg.op->header, arg.op, 0, 0, &line);
        *pdulog = vbuf_notnull(&line);
        vbuf_freeptr(&line);
      }
    }
    qepdu_free(part);
    smpp_build_arg_destroy(&arg);
    ct_destroy(&ct);
    return rc;
  }

  static udh_t *Concat(int ref, int max, int seq) {
    udh_t *u = udh_create(0);
    u->concatref = ref;
    u->concatmax = max;
    u->concatseq = seq;
    return u;
  }

  QE *qe_ = nullptr;
};

// A 6-octet header and the text go together into short_message up to 254 octets, beyond that into
// message_payload; data_sm always uses message_payload. Version 3.3 has no message_payload: a
// longer body is refused (0x01), not sent without its text.
TEST_F(SmppOut, BodyGoesIntoShortMessageOrPayloadByTotalLength) {
  struct Case {
    int text, version;
    smpp_builder_t builder;
    uint32_t id;
    int rc, short_len, payload_len;
  } cases[] = {
      {200, 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0, 206, 0},
      {248, 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0, 254, 0},
      {249, 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0, 0, 255},
      {250, 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0, 0, 256},
      {10, 34, smpp_build_data, SMPP_OP_DATA_SM, 0, 0, 16},
      {248, 33, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0, 254, 0},
      {249, 33, smpp_build_submit, SMPP_OP_SUBMIT_SM, SMPP_BUILD_REFUSED_LENGTH, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " octets, version " << c.version);
    Decoded d;
    ASSERT_EQ(Build("out", c.version, c.builder, c.id,
                    Part(std::string(c.text, 'a'), 0, Concat(7, 2, 1)), &d),
              c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(vbuf_length(&d.op.shortmessage), (uint32_t)c.short_len);
    EXPECT_EQ(vbuf_length(&d.op.message_payload), (uint32_t)c.payload_len);
    const std::string body = d.S(c.short_len ? d.op.shortmessage : d.op.message_payload);
    EXPECT_EQ(body.substr(0, 6), std::string("\x05\x00\x03\x07\x02\x01", 6));
    EXPECT_EQ(d.op.esm_class & 0x40, 0x40);
  }
}

// With UDHVIAOPTIONAL the header travels as TLVs: no header bytes, udhi clear.
TEST_F(SmppOut, HeaderViaOptionalBecomesSarTlvs) {
  Decoded d;
  udh_t *u = Concat(300, 3, 2);
  u->sourceport = 1000;
  u->destport = 2948;
  ASSERT_EQ(Build("udhopt", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("part two", 0, u), &d), 0);
  EXPECT_EQ(d.S(d.op.shortmessage), "part two");
  EXPECT_EQ(d.op.esm_class & 0x40, 0);
  EXPECT_EQ(d.op.sar_msg_ref_num, 300);
  EXPECT_EQ(d.op.sar_total_segments, 3);
  EXPECT_EQ(d.op.sar_segment_seqnum, 2);
  EXPECT_EQ(d.op.sourceport, 1000);
  EXPECT_EQ(d.op.destport, 2948);
}

// On a CDMA connector the ports go before the first segment's text; an unset concatenation
// reference becomes the low 16 bits of the entry's id on every segment, not only the first.
TEST_F(SmppOut, CdmaPortHeaderOnTheFirstSegment) {
  for (int seq : {1, 2}) {
    udh_t *u = Concat(-1, 2, seq);
    u->sourceport = 0x0102;
    u->destport = 0x0304;
    qepdu_t *p = Part("abc", 0, u);
    Decoded d;
    ASSERT_EQ(Build("cdma", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, p, &d), 0);
    const std::string body = d.S(d.op.shortmessage);
    if (seq == 1) {
      EXPECT_EQ(body.substr(body.size() - 3), "abc");
      EXPECT_EQ(body.substr(0, 4), std::string("\x01\x02\x03\x04", 4)) << body.size();
    } else {
      EXPECT_EQ(body.find("\x01\x02\x03\x04"), std::string::npos);
    }
    // Every segment names the same message.
    EXPECT_EQ(d.op.sar_msg_ref_num, 4464) << seq;
    EXPECT_EQ(d.op.sar_segment_seqnum, seq);
  }
}

// Receipts to a client as deliver_sm, to an SMSC as submit_sm, on 3.3 and 3.4 sessions.
TEST_F(SmppOut, ReceiptsByOperationAndVersion) {
  auto receipt = [this]() {
    QE *qe = Qe();
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
    qe_option_replace(qe, OZM_KEY_MESSAGEIDIN, "abc123");
    qe_option_replaceint(qe, OZM_KEY_STATUS, 1);  // delivered
    qe_option_replaceint(qe, OZM_KEY_NETWORK_ERROR, 0x0105);
    return Part("", DLRVALUE_FINAL);
  };
  {
    Decoded d;
    ASSERT_EQ(Build("in", 34, smpp_build_submit, SMPP_OP_DELIVER_SM, receipt(), &d), 0);
    EXPECT_EQ(d.op.esm_class, 0x04);
    EXPECT_EQ(d.op.registered_delivery, 0);
    EXPECT_EQ(d.S(d.op.shortmessage).rfind("id:abc123 ", 0), 0u) << d.S(d.op.shortmessage);
    EXPECT_NE(d.S(d.op.shortmessage).find("stat:DELIVRD"), std::string::npos);
    EXPECT_EQ(d.op.message_state2, 2);
    EXPECT_TRUE(d.Raw(SMPP_TLV_RECEIPTEDMESSAGEID, std::string("abc123\0", 7)));
    EXPECT_TRUE(d.Raw(SMPP_TLV_MESSAGESTATE2, "\x02"));
    EXPECT_EQ(d.S(d.op.network_error_code), std::string("\x03\x01\x05", 3));
    // The report goes back the way the message came: addresses swapped.
    EXPECT_EQ(d.S(d.op.sourceaddr), "4915100000");
    EXPECT_EQ(d.S(d.op.destaddr), "4930123");
  }
  {
    Decoded d;
    ASSERT_EQ(Build("in", 33, smpp_build_submit, SMPP_OP_DELIVER_SM, receipt(), &d), 0);
    EXPECT_EQ(d.op.esm_class, 0x04);
    EXPECT_EQ(d.S(d.op.shortmessage).rfind("id:abc123 ", 0), 0u);
    EXPECT_EQ(d.op.message_state2, 0);
    EXPECT_EQ(vbuf_length(&d.op.receipted_message_id), 0u);
    EXPECT_EQ(d.op.user_message_reference, -1);
    EXPECT_EQ(vbuf_length(&d.op.network_error_code), 0u);
  }
  EXPECT_EQ(Build("out", 33, smpp_build_submit, SMPP_OP_SUBMIT_SM, receipt(), nullptr),
            SMPP_BUILD_REFUSED_VERSION);
  {
    Decoded d;
    ASSERT_EQ(Build("out", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, receipt(), &d), 0);
    EXPECT_EQ(d.op.esm_class, 0x08);
    EXPECT_EQ(d.op.message_state2, 0) << "message_state only on deliver_sm";
    EXPECT_EQ(d.S(d.op.network_error_code), std::string("\x03\x01\x05", 3));
  }
  {
    Decoded d;  // REVDLR keeps the addresses as they are
    ASSERT_EQ(Build("closed", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, receipt(), &d), 0);
    EXPECT_EQ(d.S(d.op.sourceaddr), "4930123");
  }
}

TEST_F(SmppOut, RegisteredDeliveryFromTheReportRequest) {
  struct Case {
    dlrvalue_t dlr;
    int version;
    int want;
  } cases[] = {
      {DLRVALUE_FINAL | DLRVALUE_FAILURE_ONLY, 34, 1},
      {DLRVALUE_FAILURE_ONLY, 34, 2},
      {DLRVALUE_SUCCESS_ONLY, 34, 0},
      {DLRVALUE_SUCCESS_ONLY, 50, 3},
      {DLRVALUE_INTERMEDIATE, 34, 0x10},
      {DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE, 34, 0x11},
      {0, 34, 0},
  };
  for (const Case &c : cases) {
    Decoded d;
    ASSERT_EQ(Build("out", c.version, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x", c.dlr), &d), 0);
    EXPECT_EQ(d.op.registered_delivery, c.want) << c.dlr << " v" << c.version;
  }
}

TEST_F(SmppOut, EsmClassFromMessageModeAndReplyPath) {
  struct Case {
    const char *connector;
    int mode, replypath;
    smpp_builder_t builder;
    uint32_t id;
    int want;
  } cases[] = {
      {"out", 2, 0, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0},
      {"out", 2, 0, smpp_build_data, SMPP_OP_DATA_SM, 2},
      {"out", 1, 0, smpp_build_submit, SMPP_OP_SUBMIT_SM, 1},
      {"out", 3, 1, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0x83},
      {"out", 7, 0, smpp_build_submit, SMPP_OP_SUBMIT_SM, 0},
      {"in", 3, 0, smpp_build_submit, SMPP_OP_DELIVER_SM, 0},  // not on an incoming connector
  };
  for (const Case &c : cases) {
    qe_option_replaceint(Qe(), OZM_KEY_MESSAGEMODE, c.mode);
    qe_option_replaceint(Qe(), OZM_KEY_REPLYPATH, c.replypath);
    Decoded d;
    ASSERT_EQ(Build(c.connector, 34, c.builder, c.id, Part("x"), &d), 0);
    EXPECT_EQ(d.op.esm_class, c.want) << c.connector << " mode " << c.mode;
  }
}

// user_message_reference is the low 16 bits of the numeric id; the common TLVs from the entry.
TEST_F(SmppOut, CommonTlvsFromTheEntry) {
  qe_option_replaceint(Qe(), OZM_KEY_MMS, 1);
  qe_option_replace(Qe(), OZM_KEY_ITSSESSIONINFO, "\x01\x02");
  qe_option_replaceint(Qe(), OZM_KEY_SMPP_USSD_SERVICE_OP, 17);
  qe_option_replace(Qe(), OZM_KEY_BILLINGID, "B7");
  {
    Decoded d;
    ASSERT_EQ(Build("out", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
    EXPECT_EQ(d.op.user_message_reference, 4464);
    EXPECT_EQ(d.op.more_messages_to_send, 1);
    EXPECT_EQ(d.S(d.op.its_session_info), "\x01\x02");
    EXPECT_TRUE(d.Raw(SMPP_TLV_USSDSERVICEOP, "\x11"));
    EXPECT_EQ(vbuf_length(&d.op.billing_id), 0u) << "billing_identification is a 5.0 TLV";
  }
  {
    Decoded d;
    ASSERT_EQ(Build("out", 50, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
    EXPECT_EQ(d.S(d.op.billing_id), "\x80" "B7");
  }
  {
    Decoded d;  // NOUSERMESSAGEREFERENCE
    ASSERT_EQ(Build("hex", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
    EXPECT_EQ(d.op.user_message_reference, -1);
  }
}

// Custom TLVs (SMPPOPTION "tag:hex", CUSTOM_OPTION with a numeric key) and HLR values, only in the
// custom range and only with ALLOW_CUSTOM_OPTIONS_OUT.
TEST_F(SmppOut, CustomAndHlrTlvs) {
  QE *qe = Qe();
  for (const char *text : {"0x1500:0102", "5000:01", "0x1501;01", "0x1502:abc", "0x1503:zz",
                           "012000:ff", "x:01"})
    qe_option_add(qe, OZM_KEY_SMPPOPTION, text);
  qe_option_add_custom(qe, 4, "5890", "vv", 2);     // 0x1702
  qe_option_add_custom(qe, 5, "name1", "ww", 2);    // not a number
  qe_option_add_custom(qe, 4, "4096", "uu", 2);     // below the custom range
  qe_option_add(qe, OZM_KEY_MNC, "01");
  qe_option_add(qe, OZM_KEY_MCC, "262");
  qe_option_add(qe, OZM_KEY_IMSI, "262011234567890");
  Decoded d;
  ASSERT_EQ(Build("hlr", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
  EXPECT_EQ(d.Tlv(0x1500), "\x01\x02");
  EXPECT_EQ(d.Tlv(5000), "-");
  EXPECT_EQ(d.Tlv(0x1501), "-");
  EXPECT_EQ(d.Tlv(0x1503), "-");
  EXPECT_EQ(d.Tlv(0x1400), "\xff") << "leading zero: octal";
  EXPECT_EQ(d.Tlv(5890), "vv");
  EXPECT_EQ(d.Tlv(4096), "-");
  EXPECT_EQ(d.Tlv(5633), "01");
  EXPECT_EQ(d.Tlv(5634), "01262");
  EXPECT_EQ(d.Tlv(5635), "262011234567890");

  Decoded closed;
  ASSERT_EQ(Build("closed", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &closed), 0);
  EXPECT_EQ(closed.Tlv(0x1500), "-");
  EXPECT_EQ(closed.Tlv(5633), "-");
}

// cancel_sm goes by id; on HEXID connectors the stored decimal id is sent in hexadecimal.
TEST_F(SmppOut, CancelById) {
  struct Case {
    const char *connector;
    const char *id;
    const char *want;
  } cases[] = {
      {"hex", "255", "000000FF"},
      {"hex", "4294967296", "100000000"},
      {"hex", "340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"out", "255", "255"},
  };
  for (const Case &c : cases) {
    qe_option_replace(Qe(), OZM_KEY_MESSAGEID, c.id);
    qe_option_replaceint(Qe(), OZM_KEY_DESTADDRTON, 1);
    Decoded d;
    ASSERT_EQ(Build(c.connector, 34, smpp_build_cancel, SMPP_OP_CANCEL_SM, Part(""), &d), 0);
    EXPECT_EQ(d.S(d.op.messageid), c.want) << c.id;
    EXPECT_EQ(vbuf_length(&d.op.destaddr), 0u);
    EXPECT_EQ(d.S(d.op.sourceaddr), "4930123");
    EXPECT_EQ(qe_option_getint(Qe(), OZM_KEY_DESTADDRTON, -1), -1);
  }
}

TEST_F(SmppOut, ReplaceAndQueryCarryTheSmscId) {
  qe_option_replace(Qe(), OZM_KEY_MESSAGEIDIN, "77");
  Decoded r;
  ASSERT_EQ(Build("out", 34, smpp_build_replace, SMPP_OP_REPLACE_SM,
                  Part("new", DLRVALUE_FAILURE_ONLY), &r), 0);
  EXPECT_EQ(r.S(r.op.messageid), "77");
  EXPECT_EQ(r.S(r.op.shortmessage), "new");
  EXPECT_EQ(r.op.registered_delivery, 1);
  Decoded q;
  ASSERT_EQ(Build("out", 34, smpp_build_query, SMPP_OP_QUERY_SM, Part(""), &q), 0);
  EXPECT_EQ(q.S(q.op.messageid), "77");
  EXPECT_EQ(q.S(q.op.sourceaddr), "4930123");
}

// SOURCEADDR_GSM packs an alphanumeric sender; the PDU log shows it readable. REJECT_EMPTY.
TEST_F(SmppOut, PackedAlphanumericSenderAndEmptyText) {
  qe_option_replaceint(Qe(), OZM_KEY_SOURCEADDRTON, 5);
  Decoded d;
  std::string log;
  qepdu_t *p = Part("x");
  vbuf_set_slice(&p->sourceaddr, slice_from_str("INFO"));
  ASSERT_EQ(Build("hex", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, p, &d, &log), 0);
  EXPECT_EQ(d.op.sourceaddrton, 5);
  EXPECT_EQ(d.S(d.op.sourceaddr), "0749A7F109");  // 7 semi-octets of GSM 7-bit "INFO"
  EXPECT_NE(log.find("SOURCEADDR_READABLE:INFO"), std::string::npos) << log;

  EXPECT_EQ(Build("hex", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part(""), nullptr),
            SMPP_BUILD_REFUSED_EMPTY);
  EXPECT_EQ(Build("hex", 34, smpp_build_data, SMPP_OP_DATA_SM, Part(""), nullptr),
            SMPP_BUILD_REFUSED_EMPTY);
  Decoded empty;  // allowed elsewhere
  EXPECT_EQ(Build("out", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part(""), &empty), 0);
}

// Times of a submit_sm and data_sm's qos_time_to_live; dest_addr_subunit with USESUBUNIT.
TEST_F(SmppOut, TimesAndSubunit) {
  TimeZone z("UTC");
  QE *qe = Qe();
  const time_t now = time(nullptr);
  qe_option_replaceint(qe, OZM_KEY_VP, 86400);
  qe_option_replacetime(qe, OZM_KEY_STARTSECS, now);
  qe_option_replacetime(qe, OZM_KEY_DELTIME, now + 3600 + 60);
  qe_option_replaceint(qe, OZM_KEY_MSGCLASS, 2);
  {
    Decoded d;
    ASSERT_EQ(Build("hlr", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
    EXPECT_EQ(d.S(d.op.validity_period), "000001000000000R");
    EXPECT_EQ(d.S(d.op.schedule_delivery_time), "000000010100000R");
    EXPECT_EQ(d.op.dest_addr_subunit, 3);
  }
  {
    Decoded d;  // absolute, with SMPPTZ in place of the computed zone; no subunit without the key
    ASSERT_EQ(Build("closed", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
    const std::string vp = d.S(d.op.validity_period);
    ASSERT_EQ(vp.size(), 16u) << vp;
    EXPECT_EQ(vp.substr(12), "004+");
    EXPECT_EQ(d.op.dest_addr_subunit, 0);
  }
  {
    Decoded d;  // the computed zone: UTC is 00 quarter hours ahead
    ASSERT_EQ(Build("out", 34, smpp_build_submit, SMPP_OP_SUBMIT_SM, Part("x"), &d), 0);
    EXPECT_EQ(d.S(d.op.validity_period).substr(12), "000+");
    EXPECT_EQ(d.S(d.op.schedule_delivery_time).size(), 16u);
  }
  {
    Decoded d;
    ASSERT_EQ(Build("out", 34, smpp_build_data, SMPP_OP_DATA_SM, Part("x"), &d), 0);
    EXPECT_EQ(d.op.qos_time_to_live, 86400);
    EXPECT_EQ(d.op.dest_addr_subunit, 3) << "data_sm always carries it";
  }
}

}  // namespace
