// The SMPP proxy side on connectors built from server.cfg, in process: the UCP-to-SMPP error map
// (built-in rows, a UCP_TO_SMPP_MAP file on top), the delayed response a proxied client gets when
// its partner answered (translated by the partner's protocol, queued for the client's writer),
// and the raw entry of a PDU (its options, no password, and the PDU read back from it).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/store/tcdriver.h"
#include "protocol/drivers.h"
#include "protocol/smpp/smpp.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/protocol/smpp/smpp_pdu.h"

namespace {

constexpr int kAbsent = -1;

uint32_t Be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string Str(slice_t s) { return s.ptr != nullptr ? std::string(s.ptr, s.len) : ""; }

class SmppProxy : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    spool_.write("ucp2smpp.map", "24 8\n200 5\n");
    const std::string map = spool_.path() + "/ucp2smpp.map";
    ASSERT_EQ(Create("CONNECTOR plain <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n>\n"
                     "CONNECTOR mapped <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n"
                     "UCP_TO_SMPP_MAP=" + map + "\n>\n"
                     "CONNECTOR hex <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2777\n"
                     "HEXID=1\n>\n"
                     "CONNECTOR ucp <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2778\n>\n"
                     "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2779\n>\n"),
              0);
  }
  static connectorchild_t *Child(const char *name) {
    connector_t *c = Conn(name);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }
  // The client instance cc paired with partner (its only partner link).
  static void Pair(connectorchild_t *cc, connectorchild_t *partner) {
    MutexGuard guard(&cc->proxyinfo->lock);
    pbuf_clear(&cc->proxyinfo->entries);
    pbuf_append(&cc->proxyinfo->entries, proxyentryinfo_create(partner));
  }
  // The replies queued for the instance's writer, as one byte string; the queue emptied.
  static std::string TakeReplies(connectorchild_t *cc) {
    std::string out;
    MutexGuard guard(&cc->pending_replies_lock);
    for (int i = 0; i < pbuf_size(&cc->pending_replies); i++) {
      auto *op = static_cast<oppending_t *>(pbuf_getat(&cc->pending_replies, i));
      out.append(vbuf_notnull(&op->vbuf), vbuf_length(&op->vbuf));
      oppending_free(op);
    }
    pbuf_clear(&cc->pending_replies);
    return out;
  }
};

// Every SMPP connector has the built-in rows; a map file's lines replace or add to them.
TEST_F(SmppProxy, ErrorMapBuiltInRowsAndFileLines) {
  struct Case {
    const char *connector;
    int ucp, smpp;
  } const cases[] = {
      {"plain", 1, 0x08},   {"plain", 2, 0xFF},   {"plain", 4, 0x03},   {"plain", 5, 0x64},
      {"plain", 13, 0x06},  {"plain", 21, 0xFF},  {"plain", 22, 0x62},  {"plain", 24, 0xC2},
      {"plain", 27, 0x0C},  {"plain", 32, 0x15},  {"plain", 38, 0xFF},  {"plain", 39, kAbsent},
      {"plain", 103, 0x15}, {"plain", 104, 0x14}, {"plain", 200, kAbsent},
      {"mapped", 24, 0x08}, {"mapped", 200, 0x05}, {"mapped", 1, 0x08}, {"mapped", 104, 0x14},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.connector << " " << k.ucp);
    const auto *map = static_cast<const map_t *>(Conn(k.connector)->ucp_to_smpp_map);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map_get(map, k.ucp, kAbsent), k.smpp);
  }
  // A file that cannot be read is reported; the built-in rows stay.
  EXPECT_EQ(smpp_read_ucp_to_smpp_map(Conn("plain"), "/nonexistent/ucp2smpp.map"), -1);
  EXPECT_EQ(map_get(static_cast<const map_t *>(Conn("plain")->ucp_to_smpp_map), 24, 0), 0xC2);
  smpp_cleanup_connector(Conn("plain"));
  EXPECT_EQ(Conn("plain")->ucp_to_smpp_map, nullptr);
}

// The partner's answer reaches the proxied client as the response to its own request (its
// sequence number, the request's response id), queued for the client's writer: a UCP partner's
// error through the map, an SMPP partner's status unchanged, an accepted message with its id.
TEST_F(SmppProxy, DelayedResponseCarriesThePartnersAnswer) {
  struct Case {
    const char *client, *partner;
    uint32_t request;
    int status;
    uint32_t want_status;
    bool want_id;
  } const cases[] = {
      {"plain", "ucp", SMPP_OP_SUBMIT_SM, 24, 0xC2, false},
      {"mapped", "ucp", SMPP_OP_SUBMIT_SM, 24, 0x08, false},
      {"plain", "ucp", SMPP_OP_SUBMIT_SM, 50, 0xFF, false},  // not in the map
      {"plain", "smsc", SMPP_OP_DATA_SM, 0x58, 0x58, false},
      {"plain", "smsc", SMPP_OP_SUBMIT_SM, 0, 0, true},
      {"hex", "smsc", SMPP_OP_SUBMIT_SM, 0, 0, true},
      {"plain", "smsc", SMPP_OP_DELIVER_SM, 0, 0, false},  // deliver_sm_resp has no id
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.client << " " << k.partner << " " << k.status);
    connectorchild_t *cc = Child(k.client);
    connectorchild_t *partner = Child(k.partner);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    Pair(cc, partner);
    QE *qe = qe_create();
    ASSERT_EQ(qe_db_getid(qe), 0);
    qe_more_t *more = qe_more(qe);
    more->proxydata = smpp_pd_create(cc, k.request, 4711);
    more->proxydata_free = smpp_pd_free;
    more->post_response = smpp_post_response;
    EXPECT_EQ(more->post_response(partner, qe, k.status), 0);
    EXPECT_EQ(more->proxydata, nullptr);
    EXPECT_EQ(more->post_response, nullptr);
    const std::string got = TakeReplies(cc);
    ASSERT_GE(got.size(), 16u);
    EXPECT_EQ(Be32(got, 0), got.size());
    EXPECT_EQ(Be32(got, 4), k.request | SMPP_RESPONSE_BIT);
    EXPECT_EQ(Be32(got, 8), k.want_status);
    EXPECT_EQ(Be32(got, 12), 4711u);
    const std::string body = got.substr(16);
    if (k.want_id) {
      char hex[32];
      snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(qe_id_i(qe)));
      const std::string id = std::string(k.client) == "hex" ? hex : qe_id_s(qe);
      EXPECT_EQ(body, id + std::string(1, '\0'));
    } else if (k.want_status != 0) {
      EXPECT_EQ(body, "");  // a refusal carries no body
    }
    qe_free(qe);
  }
  // An idle client gets nothing; an entry without the data sends nothing.
  connectorchild_t *cc = Child("plain");
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  QE *qe = qe_create();
  qe_more(qe)->proxydata = smpp_pd_create(cc, SMPP_OP_SUBMIT_SM, 1);
  qe_more(qe)->proxydata_free = smpp_pd_free;
  EXPECT_EQ(smpp_post_response(Child("smsc"), qe, 0), 0);
  EXPECT_EQ(smpp_post_response(Child("smsc"), qe, 0), 0);
  EXPECT_EQ(TakeReplies(cc), "");
  qe_free(qe);
}

// A decoded PDU as the reader gives it.
void Decode(const std::string &bytes, smpp_op_t *op) {
  smpp_op_init(op);
  smpp_parse_header(bytes.data(), &op->header);
  vbuf_append2(&op->data, bytes.data() + 16, static_cast<int>(bytes.size() - 16));
  op->header.datalen = static_cast<int32_t>(bytes.size() - 16);
  ASSERT_EQ(smpp_parse_data(nullptr, op), 0);
}

// The raw entry of a bind and of submits: header and body as they came (a bind's without its
// password), the options read from them, the text, the decoded copy and the partner link; the
// password nowhere. The PDU reads back.
TEST_F(SmppProxy, RawEntryOfBindAndSubmit) {
  Pdu bind(SMPP_OP_BIND_TRANSMITTER, 3);
  bind.str("esme").str("secret").str("VMA").oct(0x34).oct(1).oct(1).str("");
  Pdu bind_kept(SMPP_OP_BIND_TRANSMITTER, 3);  // as the entry keeps it: no password
  bind_kept.str("esme").str("").str("VMA").oct(0x34).oct(1).oct(1).str("");
  Pdu submit = SubmitSm(5, "hello");
  Pdu flash(SMPP_OP_SUBMIT_SM, 6);
  flash.str("").oct(1).oct(1).str("111").oct(1).oct(1).str("222");
  flash.oct(0).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0xF0).oct(0).oct(2).raw("hi");
  flash.tlv(0x0426, B("\x01"));
  struct Case {
    const char *what;
    std::string pdu, kept;
    int smscop;
    const char *user, *source, *dest, *message;
    int dlr, dcs, mms, version;
  } const cases[] = {
      {"bind", bind.bytes(), bind_kept.bytes(), 2, "esme", "", "", "", kAbsent, kAbsent, kAbsent, 0x34},
      {"submit", submit.bytes(), submit.bytes(), 4, "", "4670001", "4670002", "hello", 1, kAbsent, kAbsent,
       kAbsent},
      {"flash", flash.bytes(), flash.bytes(), 4, "", "111", "222", "hi", kAbsent, 0xF0, 1, kAbsent},
  };
  connectorchild_t *cc = Child("plain");
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_READER);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    smpp_op_t op;
    Decode(k.pdu, &op);
    QE *qe = smpp_build_raw_qe(&ct, &op, proxyentryinfo_create(cc));
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGTYPE, kAbsent), OZM_MSGTYPE_RAW);
    EXPECT_EQ(Str(qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_HEADER)), k.kept.substr(0, 16));
    EXPECT_EQ(Str(qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_BODY)), k.kept.substr(16));
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SMSCOP, kAbsent), k.smscop);
    EXPECT_EQ(Str(qe_option_get_slice(qe, OZM_KEY_USERNAME)), k.user);
    EXPECT_EQ(qe_option_get(qe, OZM_KEY_PASSWORD), nullptr) << "the password is kept";
    EXPECT_EQ(Str(qe_option_get_slice(qe, OZM_KEY_SOURCEADDR)), k.source);
    EXPECT_EQ(Str(qe_option_get_slice(qe, OZM_KEY_DESTADDR)), k.dest);
    EXPECT_EQ(Str(qe_option_get_slice(qe, OZM_KEY_MESSAGE)), k.message);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DLR, kAbsent), k.dlr);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DCS, kAbsent), k.dcs);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MMS, kAbsent), k.mms);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_INTERFACEVERSION, kAbsent), k.version);
    ASSERT_NE(qe->more, nullptr);
    auto *link = static_cast<proxyentryinfo_t *>(qe->more->entryinfo);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->connector, cc->connector);
    const auto *saved = static_cast<const smpp_op_t *>(qe->more->op);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->header.trn, op.header.trn);
    EXPECT_EQ(Str(slice_from_vbuf(&saved->sourceaddr)), k.source);
    EXPECT_EQ(vbuf_length(&saved->password), 0u) << "the decoded copy keeps the password";
    // A copy of the entry carries its own decoded copy.
    QE *dup = qe_duplicate(qe);
    ASSERT_NE(dup->more, nullptr);
    ASSERT_NE(dup->more->op, nullptr);
    EXPECT_NE(dup->more->op, qe->more->op);
    qe_free(dup);

    smpp_op_t back;
    smpp_op_init(&back);
    EXPECT_EQ(smpp_unpack_raw(&ct, &back, qe), 0);
    EXPECT_EQ(back.header.command_id, op.header.command_id);
    EXPECT_EQ(back.header.trn, op.header.trn);
    EXPECT_EQ(Str(slice_from_vbuf(&back.data)), k.kept.substr(16));
    EXPECT_EQ(Str(slice_from_vbuf(&back.destaddr)), k.dest);
    smpp_op_destroy(&back);
    qe_free(qe);
    smpp_op_destroy(&op);
  }
  // An entry that carries no PDU does not unpack.
  QE *plain = qe_create();
  smpp_op_t none;
  smpp_op_init(&none);
  EXPECT_EQ(smpp_unpack_raw(&ct, &none, plain), -1);
  smpp_op_destroy(&none);
  qe_free(plain);
  ct_destroy(&ct);
}

}  // namespace
