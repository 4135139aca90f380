// The inbound SMPP message mapping: the SMPP time reader, the text step and a whole received
// submit_sm / data_sm / deliver_sm turned into a queue entry, with the statuses of each refusal.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/text/gsmchar.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/core/response.h"
#include "connector/receive/route.h"
#include "message/option/ozmkeys.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "plugin/plugintype.h"
#include "policy/acl.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_submit.h"
#include "tests/base/time_zone.h"
#include "tests/connector/connectors_fixture.h"

// ---- scripted fixed points ----

namespace {

// SetUp puts the three scripted values back to 0 before each test, so a test that leaves one set
// does not decide the next one's statuses.
int g_plugin_result = 0;  // what the before-receive plug-in answers
int g_plugin_calls = 0;
int g_total_queued = 0;   // the size of all queues together

}  // namespace

// Returns one shared object whatever the name, made on the first call and kept for the whole run.
// PLUGIN=gate therefore resolves without a plug-in being loaded.
http_pluginconfig_t *plugin_find(const char * /*name*/) {
  static http_pluginconfig_t *gate = http_pluginconfig_create();
  return gate;
}
// Claims the before-receive hook and no other. plugin_call does not look at which hook it is run
// for, so the count in g_plugin_calls relies on callers asking here first.
int pluginconfig_have(const http_pluginconfig_t * /*plugin*/, int function) {
  return function == CONNECTOR_PLUGIN_BEFORE_RECEIVE;
}
// The request belongs to the callee, so the double frees it. The response pointer is cleared,
// which leaves the returned number as the whole answer of the plug-in.
int plugin_call(http_pluginconfig_t * /*plugin*/, pluginrequest_t *request,
                pluginresponse_t **responsep) {
  g_plugin_calls++;
  pluginrequest_free(request);
  if (responsep != nullptr) *responsep = nullptr;
  return g_plugin_result;
}
// Ignores the time argument and returns the scripted total, so a test can put the gateway over its
// limit without filling a queue.
int connectors_totalqueuesize(time_t) { return g_total_queued; }

namespace {

// ---- SMPP times ----

int Parse(const char *text, time_t now) {
  // The length leaves the terminator out. now matters for absolute times, whose result is a
  // distance from it; a relative time is a distance already.
  return smpp_parsevp(nullptr, (int)strlen(text), text, now);
}

// Relative fields are plain multiples with no calendar behind them: a month is 31 * 86400 =
// 2678400 seconds and a year twelve of those, 32140800. Ninety-nine such years are 3181939200
// seconds, more than an int holds, so the wanted result is held at INT_MAX.
TEST(SmppParseVp, RelativeTimesCountLongYearsAndMonths) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {
      {"000001000000000R", 86400},                                // one day
      {"000000000001000R", 1},
      {"010000000000000R", 32140800},                             // a year is 372 days
      {"000100000000000R", 2678400},                              // a month is 31 days
      {"000002031015000R", 2 * 86400 + 3 * 3600 + 10 * 60 + 15},  // tenths and nn ignored
      {"990000000000000R", INT_MAX},                              // 99 years do not wrap
      {"xx000001000000000Ryy", 86400},                            // found inside a longer text
  };
  // now is 1000 here and appears in none of the wanted numbers, which shows that a relative time
  // comes back as a duration and not as an instant.
  for (const Case &c : cases) EXPECT_EQ(Parse(c.text, 1000), c.want) << c.text;
}

// Two results must stay apart: -1 means there was no text at all (null or length 0), 0 means a
// text was given but holds no valid time.
TEST(SmppParseVp, TextsWithoutATime) {
  EXPECT_EQ(smpp_parsevp(nullptr, 0, "", 0), -1);
  EXPECT_EQ(smpp_parsevp(nullptr, 0, nullptr, 0), -1);
  // Each text breaks one or more rules: a wrong closing letter, 15 characters, a letter among the
  // digits, no digits, month 13 with day 99, 30 February at hour 25, minute 60. With now at 0, an
  // absolute time of 2024 would give a large positive number, so 0 can only mean that the fields
  // were refused.
  for (const char *text : {"000001000000000X", "00000100000000R", "0000010000000a0R", "tomorrow",
                           "241399120000000+", "240230250000000+", "240101006000000-"})
    EXPECT_EQ(Parse(text, 0), 0) << text;
  // Only the given length is read, never the terminator beyond it.
  EXPECT_EQ(smpp_parsevp(nullptr, 15, "000001000000000R", 0), 0);
}

// Absolute times on both sides of the spring and autumn changes of Central Europe (and a quiet
// summer and winter reading), under zones with and without those changes: always the UTC instant
// the fields and quarter hours name.
TEST(SmppParseVp, AbsoluteTimesIgnoreTheDaemonsZoneAndDaylightSaving) {
  // The instant is the written clock less nn * 900 seconds for a plus sign, and with them added
  // for a minus. For example 01:30 with 04+ is 00:30 UTC, and 07:00 with 20- is 07:00 plus 18000
  // seconds, 12:00 UTC.
  struct Case {
    const char *text;
    time_t utc;
  } cases[] = {
      {"240331013000004+", 1711845000},  // 01:30 CET, before the spring change
      {"240331033000008+", 1711848600},  // 03:30 CEST, after it
      {"241027023000008+", 1729989000},  // 02:30 CEST, first pass of the repeated hour
      {"241027023000004+", 1729992600},  // 02:30 CET, second pass
      {"240601120000000+", 1717243200},  // nn 0: UTC itself
      {"240601070000020-", 1717243200},  // 07:00 at UTC-5
      {"991231235959900+", 946684799},   // a year of 70 and above is 19yy
  };
  // This is 12:00 UTC on 30 March 2024, so the rows of 2024 lie ahead and the one of 1999 lies
  // behind. That row wants a negative result: the reader returns past times signed and does not
  // cut them off at 0.
  const time_t now = 1711800000;
  // Lord Howe moves its clocks by half an hour and in the opposite season to Europe, so a
  // correction that assumes a whole hour or northern dates would show up here.
  for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    TimeZone z(zone);  // an absolute time must not move with the daemon's zone
    for (const Case &c : cases)
      EXPECT_EQ(Parse(c.text, now), (long long)(c.utc - now)) << zone << " " << c.text;
  }
}

}  // namespace

// ---- received PDUs as queue entries ----

namespace {

// One incoming connector for each rule under test, with "in" as the plain one whose results show
// the mapping without special keys. All of them route to "out", so that connector has to stay in
// the configuration even though no test receives on it.
const char *const kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17310\n"
    "ROUTE=out\n>\n"
    "CONNECTOR strict <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17311\n"
    "ROUTE=out\nREJECT_EMPTY=1\nALLOW_CUSTOM_OPTIONS_IN=0\nFORCE_SERVICETYPE_IN=CMT\n>\n"
    "CONNECTOR cdma <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17312\n"
    "ROUTE=out\nCDMA=1\n>\n"
    "CONNECTOR vp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17313\n"
    "ROUTE=out\nDEFAULT_VP=600\n>\n"
    "CONNECTOR forced <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17314\n"
    "ROUTE=out\nFORCE_VP=100\n>\n"
    "CONNECTOR plug <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17315\n"
    "ROUTE=out\nPLUGIN=gate\n>\n"
    "CONNECTOR masked <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17316\n"
    "ROUTE=out\nFORCE_SOURCEADDR_IN=INFO\nDEFAULT_SOURCEADDRTON_IN=5\nFORCE_DESTADDRTON_IN=1\n>\n";

// A PDU as the decoder leaves it: an initialised record with the fields set.
using Pdu = void (*)(smpp_op_t *op);

// The slice carries its own length, so NUL octets inside binary texts and headers are kept.
// Callers with such bytes must pass a std::string built with an explicit length, because a bare
// literal is cut at its first NUL.
void Set(vbuf_t *field, const std::string &bytes) {
  vbuf_set_slice(field, slice_t{(uint32_t)bytes.size(), bytes.data()});
}

// Receive builds a typical PDU, lets the case change it, runs the mapping and leaves the entry in
// resp_. Opt then reads that entry as text. The fixture owns the entry until the next Receive or
// TearDown frees it.
class SmppSubmit : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    g_plugin_result = 0;
    g_plugin_calls = 0;
    g_total_queued = 0;
    ASSERT_EQ(Create(kConfig), 0);
    connector_t *in = Conn("in");
    ASSERT_NE(in, nullptr);
    // The list is made only when the configuration gave the connector none, so an existing one is
    // extended and not replaced.
    if (in->aclblack == nullptr) in->aclblack = acl_create(ACL_TYPE_BLACK);
    // The two refusals sit on "in" alone. A case that wants an address refused by the list must
    // use that connector with source 666 or destination 999.
    acl_add(in->aclblack, slice_from_str("666"), ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
    acl_add(in->aclblack, slice_from_str("999"), ACL_ACCESS_REJECT, ACL_USER_DESTADDR);
  }
  void TearDown() override {
    // The last entry is still held for inspection when a test ends, and it is freed before the
    // base class takes the connectors down.
    qe_free(resp_.qe);
    ConnectorConfTest::TearDown();
  }

  // A submit_sm from 4930123 to 4915100000 with the text "hello", then what pdu changes.
  static void Typical(smpp_op_t *op, uint32_t command_id) {
    // Initialising comes before the first Set, which works on buffers inside the record. It also
    // gives the fields not named below their absent state, which the case "absent small fields set
    // nothing" depends on.
    smpp_op_init(op);
    op->header.command_id = command_id;
    op->header.trn = 7;
    Set(&op->sourceaddr, "4930123");
    Set(&op->destaddr, "4915100000");
    op->esm_class = 0;
    op->data_coding = 0;
    op->registered_delivery = 0;
    Set(&op->shortmessage, "hello");
    // Matches the five octets of "hello". Most cases that replace the text leave this number
    // alone, so the expected results rest on the length of the buffer and not on sm_length.
    op->sm_length = 5;
  }

  // The PDU received on an instance of the named connector; the status, the entry in resp_.qe.
  int Receive(const char *connector, Pdu pdu, uint32_t command_id = SMPP_OP_SUBMIT_SM,
              connectorchild_t *pcc = nullptr) {
    // The entry of the previous call is freed before connectorresp_init overwrites the pointer to
    // it. This order lets a test call Receive in a loop without leaking.
    qe_free(resp_.qe);
    connectorresp_init(&resp_, nullptr);
    connector_t *c = Conn(connector);
    EXPECT_NE(c, nullptr) << connector;
    // Stops before the null connector is used. -1 equals none of the statuses the tests want, so
    // the caller's own check fails as well.
    if (c == nullptr) return -1;
    // Instance 0 is reused by later calls on the same connector and is created only when the
    // connector has none yet.
    connectorchild_t *cc = connector_getchild(c, 0);
    if (cc == nullptr) cc = connector_createchild(c);
    connectorthread_t ct;
    ct_init(&ct, cc, CT_FLAG_READER);
    ct_update2(&ct, CT_UPDATE_INSTANCE);
    smpp_op_t op;
    Typical(&op, command_id);
    // The change runs after the typical values are in place, so it overrides them. A null function
    // means the typical PDU is received as it is.
    if (pdu != nullptr) pdu(&op);
    // A partner instance in pcc makes this a proxied session, in which the connector's validity
    // rules are not applied. Other tests pass null.
    int status = smpp_handle_submit(&ct, &op, &resp_, pcc);
    // The record is destroyed before the test looks at the entry, so nothing that Opt reads may
    // still depend on the buffers of the PDU.
    smpp_op_destroy(&op);
    ct_destroy(&ct);
    // Checked on each call: a refusal leaves no entry behind, and an accepted PDU always leaves
    // one.
    if (status != 0) {
      EXPECT_EQ(resp_.qe, nullptr);
    } else {
      EXPECT_NE(resp_.qe, nullptr);
    }
    return status;
  }

  // An option of the entry as text: "-" when absent; numbers in decimal; every SMPPOPTION.
  std::string Opt(int key) const {
    const QE *qe = resp_.qe;
    if (qe == nullptr) return "no entry";
    // This key can occur several times in one entry, so the options are walked one by one and
    // joined with commas in stored order. Deleted options still take up a slot and have to be
    // skipped.
    if (key == OZM_KEY_SMPPOPTION) {
      std::string all;
      for (int i = 0; i < ozm_oh_noptions(&qe->oh); i++) {
        const ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
        if (opt == nullptr || opt->key != key || ozm_option_isdeleted(opt)) continue;
        if (!all.empty()) all += ",";
        all += ozm_option_get(opt);
      }
      return all.empty() ? "-" : all;
    }
    int type = qe_option_gettype(qe, key);
    if (type == OZM_TYPE_TIME) {
      time_t t = qe_option_gettime(qe, key, -1);
      return t == -1 ? "-" : std::to_string(t);
    }
    // INT_MIN stands for absence, so a -1 from the getter is printed as "-1" and not as "-". The
    // table uses both texts, and they are not interchangeable.
    if (type == OZM_TYPE_INT) {
      int v = qe_option_getint(qe, key, INT_MIN);
      return v == INT_MIN ? "-" : std::to_string(v);
    }
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    // Built with the returned length, because header octets and UCS-2 texts contain NULs that
    // would otherwise end the string early.
    return text == nullptr ? "-" : std::string(text, (size_t)len);
  }

  connectorresp_t resp_ = {0, nullptr, nullptr};
};

struct Want {
  int key;
  std::string text;
};

// Rows with a status other than 0 carry no wanted options, since a refused PDU has no entry to
// read them from.
struct Case {
  const char *name;
  const char *connector;
  uint32_t command_id;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Tests that need
  // varying values pass them through globals such as g_validity.
  Pdu pdu;
  int status;
  std::vector<Want> want;
};

// Rows are independent, as each starts from a fresh typical PDU. The wanted DLR values are bits
// that add up: 1 for the final report, 2 for the intermediate one, 8 for failure only and 16 for
// delivery only. registered_delivery 0x11 therefore becomes 1 + 2 = 3.
const Case kCases[] = {
    // Addresses, kept as received too.
    {"addresses", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // Source and destination get different numbers, so a mapping that swapped the two addresses
       // would fail here.
       op->sourceaddrton = 1;
       op->sourceaddrnpi = 1;
       op->destaddrton = 2;
       op->destaddrnpi = 8;
     },
     0,
     {{OZM_KEY_SOURCEADDR, "4930123"},
      {OZM_KEY_DESTADDR, "4915100000"},
      {OZM_KEY_ORIGDESTADDR, "4915100000"},
      {OZM_KEY_SOURCEADDRTON, "1"},
      {OZM_KEY_SOURCEADDRNPI, "1"},
      {OZM_KEY_DESTADDRTON, "2"},
      {OZM_KEY_DESTADDRNPI, "8"},
      {OZM_KEY_MESSAGE, "hello"},
      {OZM_KEY_CONNECTOR, "in"}}},
    {"forced source: the connector's TON, not the PDU's; forced destination TON", "masked",
     SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // Once the source is replaced, the TON and NPI sent with it no longer apply. TON becomes
       // the connector's 5, and NPI is absent because the connector names none.
       op->sourceaddrton = 1;
       op->sourceaddrnpi = 1;
       op->destaddrton = 2;
     },
     0,
     {{OZM_KEY_SOURCEADDR, "INFO"},
      {OZM_KEY_ORIGSOURCEADDR, "4930123"},
      {OZM_KEY_SOURCEADDRTON, "5"},
      {OZM_KEY_SOURCEADDRNPI, "-"},
      {OZM_KEY_DESTADDRTON, "1"}}},
    {"no destination", "in", SMPP_OP_SUBMIT_SM, [](smpp_op_t *op) { Set(&op->destaddr, ""); },
     SMPP_ESME_RINVDSTADR, {}},
    {"destination refused", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { Set(&op->destaddr, "999"); }, SMPP_ESME_RINVDSTADR, {}},
    {"source refused", "in", SMPP_OP_SUBMIT_SM, [](smpp_op_t *op) { Set(&op->sourceaddr, "666"); },
     SMPP_ESME_RINVSRCADR, {}},

    // TON and NPI outside the gateway's values refuse their address; the highest known pass.
    {"dest_addr_ton 21", "in", SMPP_OP_SUBMIT_SM, [](smpp_op_t *op) { op->destaddrton = 21; },
     SMPP_ESME_RINVDSTADR, {}},
    {"dest_addr_npi 2 (no such plan)", "in", SMPP_OP_DATA_SM,
     [](smpp_op_t *op) { op->destaddrnpi = 2; }, SMPP_ESME_RINVDSTADR, {}},
    {"source_addr_ton 7", "in", SMPP_OP_DELIVER_SM, [](smpp_op_t *op) { op->sourceaddrton = 7; },
     SMPP_ESME_RINVSRCADR, {}},
    {"source_addr_npi 255, destination TON 21 too: the source is named", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       op->sourceaddrnpi = 255;
       op->destaddrton = 21;
     },
     SMPP_ESME_RINVSRCADR, {}},
    {"TON 6 and NPI 18 are known", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // NPI is checked against a list of known plans and not against an upper bound: 8 and 18
       // pass while 2, which is lower than both, is refused.
       op->sourceaddrton = 6;
       op->sourceaddrnpi = 18;
       op->destaddrton = 6;
       op->destaddrnpi = 18;
     },
     0,
     {{OZM_KEY_SOURCEADDRTON, "6"},
      {OZM_KEY_SOURCEADDRNPI, "18"},
      {OZM_KEY_DESTADDRTON, "6"},
      {OZM_KEY_DESTADDRNPI, "18"}}},
    {"forced source: the PDU's unknown source TON is not used", "masked", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->sourceaddrton = 21; }, 0, {{OZM_KEY_SOURCEADDRTON, "5"}}},

    // Validity period and delivery report request.
    {"relative validity of one day", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { Set(&op->validity_period, "000001000000000R"); }, 0,
     {{OZM_KEY_VP, "86400"}}},
    {"registered_delivery 0x11: final and intermediate", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->registered_delivery = 0x11; }, 0, {{OZM_KEY_DLR, "3"}}},
    {"registered_delivery 0x02: on failure only", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->registered_delivery = 0x02; }, 0, {{OZM_KEY_DLR, "8"}}},
    {"registered_delivery 0x01: final", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->registered_delivery = 0x01; }, 0, {{OZM_KEY_DLR, "1"}}},
    {"registered_delivery 0x03: on delivery only", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->registered_delivery = 0x03; }, 0, {{OZM_KEY_DLR, "16"}}},
    {"registered_delivery 0x10: intermediate only", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->registered_delivery = 0x10; }, 0, {{OZM_KEY_DLR, "2"}}},
    {"registered_delivery 0: no request", "in", SMPP_OP_SUBMIT_SM, nullptr, 0,
     {{OZM_KEY_DLR, "-"}}},

    // The text: user data header, payload, empty texts.
    {"udhi with a header that does not parse", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // The first octet announces five more octets of header, but only two follow, so the header
       // cannot be read. The PDU is refused and not queued with a damaged text.
       op->esm_class = 0x40;
       Set(&op->shortmessage, std::string("\x05\x00\x03", 3));
     },
     SMPP_ESME_RINVOPTPARSTREAM, {}},
    {"udhi without any text", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // The flag promises a header, so an empty text contradicts it and is refused, although this
       // connector accepts empty texts in general.
       op->esm_class = 0x40;
       Set(&op->shortmessage, "");
     },
     SMPP_ESME_RINVOPTPARSTREAM, {}},
    {"udhi header parsed and cut off", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       op->esm_class = 0x40;
       // The length octet 5 makes the header six octets long, and the other five of the eleven are
       // the text. Inside it, element 00 of length 3 carries reference 0xAA = 170, 2 parts in
       // total and part number 1.
       Set(&op->shortmessage, std::string("\x05\x00\x03\xAA\x02\x01Hello", 11));
     },
     0,
     {{OZM_KEY_MESSAGE, "Hello"},
      {OZM_KEY_ORIGINAL_UDH, std::string("\x05\x00\x03\xAA\x02\x01", 6)},
      {OZM_KEY_CONCATSMSREF, "170"},
      {OZM_KEY_CONCATSMSMAX, "2"},
      {OZM_KEY_CONCATSMSSEQ, "1"}}},
    {"header octets without udhi are text", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { Set(&op->shortmessage, "\x05" "ABCDEHello"); }, 0,
     {{OZM_KEY_ORIGINAL_UDH, "-"}, {OZM_KEY_CONCATSMSREF, "-1"}}},
    {"message_payload wins over short_message", "in", SMPP_OP_DATA_SM,
     [](smpp_op_t *op) { Set(&op->message_payload, "from the payload"); }, 0,
     {{OZM_KEY_MESSAGE, "from the payload"}}},
    {"empty text refused with REJECT_EMPTY", "strict", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       Set(&op->shortmessage, "");
       op->sm_length = 0;
     },
     SMPP_ESME_RINVMSGLEN, {}},
    {"a header and nothing after it is empty too", "strict", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // The header is well formed and takes up all six octets. Emptiness is judged on what
       // remains after the cut, hence the length status and not the one for a bad header.
       op->esm_class = 0x40;
       Set(&op->shortmessage, std::string("\x05\x00\x03\xAA\x02\x01", 6));
     },
     SMPP_ESME_RINVMSGLEN, {}},
    {"empty text queued without REJECT_EMPTY", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       Set(&op->shortmessage, "");
       op->sm_length = 0;
     },
     0, {{OZM_KEY_MESSAGE, ""}}},
    {"CDMA port prefix of a first part", "cdma", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // The first part starts with two 16-bit ports, high octet first: 0x0B84 = 2948 for the
       // source and 0x23F0 = 9200 for the destination. These four octets are cut from the text and
       // kept as the original header, which leaves "Hello".
       op->sar_segment_seqnum = 1;
       op->sar_total_segments = 2;
       Set(&op->shortmessage, std::string("\x0B\x84\x23\xF0Hello", 9));
     },
     0,
     {{OZM_KEY_SOURCEPORT, "2948"},
      {OZM_KEY_DESTPORT, "9200"},
      {OZM_KEY_MESSAGE, "Hello"},
      {OZM_KEY_ORIGINAL_UDH, std::string("\x0B\x84\x23\xF0", 4)}}},
    {"CDMA later part has no prefix", "cdma", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // Only the first part carries the ports. If four octets were cut here too, the text would
       // shrink to "o".
       op->sar_segment_seqnum = 2;
       op->sar_total_segments = 2;
       Set(&op->shortmessage, "Hello");
     },
     0, {{OZM_KEY_MESSAGE, "Hello"}, {OZM_KEY_ORIGINAL_UDH, "-"}}},

    // esm_class.
    {"message mode of a submit_sm", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->esm_class = 0x03; }, 0, {{OZM_KEY_MESSAGEMODE, "3"}}},
    {"no message mode from a deliver_sm", "in", SMPP_OP_DELIVER_SM,
     [](smpp_op_t *op) { op->esm_class = 0x03; }, 0, {{OZM_KEY_MESSAGEMODE, "-1"}}},
    {"reply path", "in", SMPP_OP_SUBMIT_SM, [](smpp_op_t *op) { op->esm_class = 0x80; }, 0,
     {{OZM_KEY_REPLYPATH, "1"}, {OZM_KEY_MESSAGEMODE, "-1"}}},

    // TLVs and the smaller fields.
    {"custom TLVs as SMPPOPTION", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       // The value is written as the decimal tag, a colon and upper-case hexadecimal octets.
       // 0x1400 = 5120 is the lowest tag taken and 0xFFFF = 65535 passes too, while 0x13FF just
       // below the range is left out.
       smpp_add_string(op, 0x1400, "\x0A\x0B", 2);
       smpp_add_string(op, 0x13FF, "\x01", 1);  // below the custom range
       smpp_add_string(op, 0xFFFF, "\xFF", 1);
     },
     0, {{OZM_KEY_SMPPOPTION, "5120:0A0B,65535:FF"}}},
    {"custom TLVs dropped without ALLOW_CUSTOM_OPTIONS_IN", "strict", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { smpp_add_string(op, 0x1400, "\x0A\x0B", 2); }, 0,
     {{OZM_KEY_SMPPOPTION, "-"}}},
    {"billing identification without its format octet", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { Set(&op->billing_id, "\x01" "AB"); }, 0, {{OZM_KEY_BILLINGID, "AB"}}},
    {"one-octet billing identification", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { Set(&op->billing_id, "\x01"); }, 0, {{OZM_KEY_BILLINGID, "-"}}},
    {"dest_addr_subunit 3 is message class 2", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->dest_addr_subunit = 3; }, 0, {{OZM_KEY_MSGCLASS, "2"}}},
    {"service type", "in", SMPP_OP_SUBMIT_SM, [](smpp_op_t *op) { Set(&op->service_type, "WAP"); },
     0, {{OZM_KEY_SERVICETYPE, "WAP"}}},
    {"forced service type", "strict", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { Set(&op->service_type, "WAP"); }, 0, {{OZM_KEY_SERVICETYPE, "CMT"}}},
    {"priority, protocol id, more messages", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       op->priority_flag = 2;
       op->protocol_id = 0x41;
       // An explicit 0 is a value and is stored as "0"; the row for absent fields wants "-" for
       // the same key. The mapping must tell the two apart.
       op->more_messages_to_send = 0;
     },
     0, {{OZM_KEY_PRIORITY, "1"}, {OZM_KEY_PROTOCOLID, "65"}, {OZM_KEY_MMS, "0"}}},
    {"absent small fields set nothing", "in", SMPP_OP_SUBMIT_SM, nullptr, 0,
     {{OZM_KEY_PRIORITY, "0"},
      {OZM_KEY_PROTOCOLID, "-"},
      {OZM_KEY_MMS, "-"},
      {OZM_KEY_SERVICETYPE, "-"},
      {OZM_KEY_SOURCEPORT, "-1"},
      {OZM_KEY_CONCATSMSMAX, "-1"},
      {OZM_KEY_DELTIME, "-1"}}},
    {"ports, sub-addresses, concatenation, USSD, ITS session", "in", SMPP_OP_DATA_SM,
     [](smpp_op_t *op) {
       op->sourceport = 1234;
       op->destport = 5678;
       Set(&op->source_sub_address, "\xA0\x12");
       Set(&op->dest_sub_address, "\xA0\x34");
       op->sar_msg_ref_num = 7;
       op->sar_total_segments = 3;
       op->sar_segment_seqnum = 2;
       // The USSD operation is added as a TLV, unlike its neighbours, which are set as fields of
       // the record.
       smpp_add_int(op, SMPP_TLV_USSDSERVICEOP, 3);
       Set(&op->its_session_info, "\x12\x34");
     },
     0,
     {{OZM_KEY_SOURCEPORT, "1234"},
      {OZM_KEY_DESTPORT, "5678"},
      {OZM_KEY_SOURCESUBADDRESS, "\xA0\x12"},
      {OZM_KEY_DESTSUBADDRESS, "\xA0\x34"},
      {OZM_KEY_CONCATSMSREF, "7"},
      {OZM_KEY_CONCATSMSMAX, "3"},
      {OZM_KEY_CONCATSMSSEQ, "2"},
      {OZM_KEY_SMPP_USSD_SERVICE_OP, "3"},
      {OZM_KEY_ITSSESSIONINFO, "\x12\x34"}}},
    {"data coding 0xF0: class 0 from the coding scheme", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) { op->data_coding = 0xF0; }, 0,
     {{OZM_KEY_MSGCLASS, "0"}, {OZM_KEY_ORIGINAL_DCS, "240"}}},
    {"data coding 8: the text read as UCS-2", "in", SMPP_OP_SUBMIT_SM,
     [](smpp_op_t *op) {
       op->data_coding = 8;
       // Three UCS-2 characters, high octet first: H, i and the euro sign 20AC. The text is
       // expected in the entry unconverted, and the explicit length 6 is needed because the first
       // octet is a NUL.
       Set(&op->shortmessage, std::string("\x00H\x00i\x20\xAC", 6));
     },
     0,
     {{OZM_KEY_ORIGINAL_DCS, "8"},
      {OZM_KEY_ORIGINAL_CHARCODE, std::to_string(CHARCODE_UCS2)},
      {OZM_KEY_CHARCODE, std::to_string(CHARCODE_UCS2)},
      {OZM_KEY_MESSAGE, std::string("\x00H\x00i\x20\xAC", 6)}}},
};

TEST_F(SmppSubmit, ExamplePdus) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A wrong status ends the whole table, with the trace naming the row. Wrong options are only
    // recorded, so one run shows every option that differs in a row.
    ASSERT_EQ(Receive(c.connector, c.pdu, c.command_id), c.status);
    for (const Want &w : c.want) EXPECT_EQ(Opt(w.key), w.text) << "option " << w.key;
  }
}

// A submit_sm as it comes off the wire, decoded by the codec and mapped: the fields and TLVs
// reach the entry as the record carries them.
TEST_F(SmppSubmit, WirePduBecomesAnEntry) {
  // The literals are split after escapes because a hexadecimal or octal escape would swallow
  // digits that follow it: "\x01" and "4930123" must not touch. sm_length is 0 here, so the text
  // can come only from message_payload.
  static const char kBody[] =
      "\0"                                   // service_type
      "\x01\x01" "4930123\0"                // source
      "\x01\x01" "4915100000\0"             // destination
      "\x00\x00\x00"                        // esm_class, protocol_id, priority_flag
      "\0" "000001000000000R\0"              // schedule_delivery_time, validity_period
      "\x11\x00\x00\x00\x00"              // registered_delivery .. sm_length (0)
      "\x04\x24\x00\x05" "hello"           // message_payload
      "\x14\x00\x00\x02\x0A\x0B"         // a custom TLV
      "\x02\x0E\x00\x01\x02";             // sar_total_segments
  // One octet less than the array, since the compiler's closing NUL is not part of the PDU.
  const std::string body(kBody, sizeof kBody - 1);
  connectorchild_t *cc = connector_getchild(Conn("in"), 0);
  if (cc == nullptr) cc = connector_createchild(Conn("in"));
  ASSERT_NE(cc, nullptr);
  cc->interfaceversion = 34;
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_READER);
  smpp_op_t op;
  smpp_op_init(&op);
  // The body does not contain the header, so the command has to be set by hand before parsing.
  op.header.command_id = SMPP_OP_SUBMIT_SM;
  Set(&op.data, body);
  // Parsing fills the fields from op.data, and smpp_handle_submit then works on those fields.
  // Going on after a failed parse would only test an empty record.
  ASSERT_EQ(smpp_parse_data(cc, &op), 0);
  connectorresp_init(&resp_, nullptr);
  EXPECT_EQ(smpp_handle_submit(&ct, &op, &resp_, nullptr), 0);
  smpp_op_destroy(&op);
  ct_destroy(&ct);
  EXPECT_EQ(Opt(OZM_KEY_MESSAGE), "hello");
  EXPECT_EQ(Opt(OZM_KEY_DESTADDR), "4915100000");
  EXPECT_EQ(Opt(OZM_KEY_VP), "86400");
  EXPECT_EQ(Opt(OZM_KEY_DLR), "3");
  EXPECT_EQ(Opt(OZM_KEY_SMPPOPTION), "5120:0A0B");
  EXPECT_EQ(Opt(OZM_KEY_CONCATSMSMAX), "2");
}

// The before-receive plug-ins decide last: a refusal frees the entry and becomes the status, a
// failure (negative) is a system error.
TEST_F(SmppSubmit, BeforeReceivePlugInResult) {
  // The code 0x45 reaches the client unchanged, while -5 is replaced by the system error status.
  // Receive also checks that no entry is left in either case.
  const struct {
    int result;
    int status;
  } cases[] = {{0, 0}, {-5, SMPP_ESME_RSYSERR}, {0x45, 0x45}};
  for (const auto &c : cases) {
    g_plugin_result = c.result;
    g_plugin_calls = 0;
    EXPECT_EQ(Receive("plug", nullptr), c.status) << c.result;
    EXPECT_EQ(g_plugin_calls, 1);
  }
  // A refusal before the plug-ins never reaches them.
  g_plugin_calls = 0;
  // The missing destination is found earlier in the mapping, so the count must stay at 0.
  EXPECT_EQ(Receive("plug", [](smpp_op_t *op) { Set(&op->destaddr, ""); }), SMPP_ESME_RINVDSTADR);
  EXPECT_EQ(g_plugin_calls, 0);
}

TEST_F(SmppSubmit, GatewayQueueLimitRefusesBeforeAnEntryIsMade) {
  connector_totalqueuesize_init();
  // The limit is 10 and the scripted total 11, so the typical PDU, which "in" otherwise accepts,
  // is refused as queue full.
  connector_totalqueuesize_setlimits(10, -1);
  g_total_queued = 11;
  EXPECT_EQ(Receive("in", nullptr), SMPP_ESME_RMSGQFUL);
  // The limits outlive the fixture, so they are lifted again here. The check above is an EXPECT
  // and not an ASSERT so that these lines also run after a failure.
  connector_totalqueuesize_setlimits(-1, -1);
  connector_totalqueuesize_clear();
}

// The validity period: the PDU's 16-character time, else qos_time_to_live, then the connector's
// rule (forced, default); a proxied session keeps the PDU's value as it came. An absolute time is
// read with its quarter hours; one already past is over, not absent.
std::string g_validity;
// INT_MIN means that the PDU carries no qos_time_to_live. The value is a global because the PDU
// function cannot capture the row.
int g_qos = INT_MIN;
std::string g_schedule;

// The SMPP absolute form of the instant at, written as the wall clock nn quarter hours ahead.
std::string Absolute(time_t at, int quarters) {
  // Shifting the instant first turns the UTC fields into the wall clock of the wanted offset.
  // Absolute(now + 3600, 4) writes the clock of now + 7200 followed by 04+, and the reader takes
  // the 3600 seconds off again. Only offsets of 0 to 99 quarters fit, as the sign is always a
  // plus.
  time_t wall = at + quarters * 900;
  struct tm f;
  gmtime_r(&wall, &f);
  char text[64];
  snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d0%02d+", f.tm_year % 100, f.tm_mon + 1,
           f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, quarters);
  return text;
}

TEST_F(SmppSubmit, ValidityPeriodForms) {
  // An instance of "out" serves as the other side of the proxied session; rows with proxied set
  // hand it to Receive.
  connectorchild_t *partner = connector_createchild(Conn("out"));
  ASSERT_NE(partner, nullptr);
  // Read once before the loop, while the mapping reads the clock later. The ranges for absolute
  // times allow about three seconds for that delay.
  const time_t now = time(nullptr);
  struct Case {
    const char *name;
    const char *connector;
    // Length decides which source is used. Sixteen characters are read as a time even when they
    // are none, and the result 0 stands although qos offers 300. The fourteen characters of
    // "0000010000000R" are passed over, and the 300 is taken.
    std::string validity;
    int qos;
    bool proxied;
    int lo, hi;  // the VP wanted; INT_MIN for none
  } cases[] = {
      {"absolute, an hour ahead at UTC+1", "in", Absolute(now + 3600, 4), INT_MIN, false, 3597,
       3600},
      {"absolute, an hour past: over on arrival", "in", Absolute(now - 3600, 4), INT_MIN, false, 0,
       0},
      {"sixteen characters that are no time", "in", "ABCDEFGHIJKLMNOP", 300, false, 0, 0},
      {"another length: qos_time_to_live", "in", "0000010000000R", 300, false, 300, 300},
      {"qos_time_to_live alone", "in", "", 300, false, 300, 300},
      {"nothing given: the connector's default", "vp", "", INT_MIN, false, 600, 600},
      {"nothing given, no default: none", "in", "", INT_MIN, false, INT_MIN, INT_MIN},
      {"the PDU's value over the default", "vp", "000000010000000R", INT_MIN, false, 3600, 3600},
      {"forced VP wins", "forced", "000001000000000R", INT_MIN, false, 100, 100},
      {"proxied: the PDU's value as it came", "forced", "000001000000000R", INT_MIN, true, 86400,
       86400},
      {"proxied: a past time stays past", "in", Absolute(now - 3600, 0), INT_MIN, true, -3603,
       -3597},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_validity = c.validity;
    g_qos = c.qos;
    ASSERT_EQ(Receive(c.connector,
                      [](smpp_op_t *op) {
                        Set(&op->validity_period, g_validity);
                        op->qos_time_to_live = g_qos;
                      },
                      SMPP_OP_SUBMIT_SM, c.proxied ? partner : nullptr),
              0);
    // When no period is wanted, both bounds are INT_MIN, so only a missing option passes the two
    // checks.
    int vp = qe_option_getint(resp_.qe, OZM_KEY_VP, INT_MIN);
    EXPECT_GE(vp, c.lo);
    EXPECT_LE(vp, c.hi);
  }
}

// DELTIME holds an instant, so a relative hour is stored as now + 3600. A time already past or a
// text that is no time is not refused: the message is accepted without DELTIME.
TEST_F(SmppSubmit, ScheduledDeliveryTime) {
  const time_t now = time(nullptr);
  struct Case {
    const char *name;
    std::string schedule;
    long lo, hi;  // DELTIME - now; -1 for none
  } cases[] = {
      {"relative: an hour", "000000010000000R", 3599, 3601},
      {"absolute: two hours ahead at UTC-5", "", 7199, 7201},
      {"already past: at once", Absolute(now - 60, 0), -1, -1},
      {"no time: at once", "soon", -1, -1},
  };
  // UTC-5 is 20 quarter hours behind.
  {
    // Built by hand because Absolute writes plus offsets only. The clock at UTC-5 is 18000 seconds
    // behind the instant, and the reader adds them back to reach two hours ahead.
    time_t wall = now + 7200 - 20 * 900;
    struct tm f;
    gmtime_r(&wall, &f);
    char text[64];
    snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d020-", f.tm_year % 100, f.tm_mon + 1,
             f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    // Filled in by position, so the row for UTC-5 must remain the second one in the table.
    cases[1].schedule = text;
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_schedule = c.schedule;
    ASSERT_EQ(Receive("in", [](smpp_op_t *op) { Set(&op->schedule_delivery_time, g_schedule); }),
              0);
    time_t at = qe_option_gettime(resp_.qe, OZM_KEY_DELTIME, -1);
    // A missing DELTIME becomes -1, which is what the rows without a delivery time want. Otherwise
    // the distance from now is compared, with a second of leeway on either side.
    long delta = at == -1 ? -1 : (long)(at - now);
    EXPECT_GE(delta, c.lo);
    EXPECT_LE(delta, c.hi);
  }
}

}  // namespace
