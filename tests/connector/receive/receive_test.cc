// The receive road: a QE from connector_createqe or a driver's message record, through receive
// processing and routing to the queue hand-off, with the codes of each refusal; the order's
// consequences seen through recording doubles; and the two delivery-report decisions.
//
// Connectors come from a small server.cfg through connector creation (no threads); messages are
// stored in the LevelDB message store of a temporary spool directory (PERSISTFILES on). The fixed
// points of later subsystems that a case scripts are defined below (they are weak).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/list.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/backend.h"
#include "message/record/messagetype.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/store/seqno.h"
#include "policy/access.h"
#include "policy/throttling.h"
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/proxy.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/receive_fixture.h"
#include "tests/message/store_fixture.h"
#include "tests/support/serving_loops.h"

// ---- scripted fixed points (recording doubles) ----

namespace {

// Holds the answers the doubles below give and a record of what receive processing asked of them.
// The default values let a message through: no flood code, DLRs allowed, a pass from throttling,
// credit 0 and an empty gateway queue. A case therefore changes just the one answer it is about.
struct Script {
  int flood = 0;                                 // flood_isok's answer
  int dlr_allow = 1;                             // dlr_allow_new's answer
  throttling_verdict_t verdict = THROTTLING_PASS;  // cc_throttle_in's verdict
  std::string throttle_text;                     // status text of a reject
  std::string reroute;                           // reroute target of a pass
  int credit = 0;                                // access_checkcredit_for_pdus's answer
  int total = 0;                                 // connectors_totalqueuesize's answer
  // What was called, in order.
  std::vector<std::string> calls;
  // Kept apart from calls, so the exact comparison of the call list in the order test does not see
  // these calls.
  int submitted = 0;  // dlr_setsubmitted_or_fake calls
};
// The doubles are free functions with no context argument, so their script has to be a global.
// SetUp resets it per test, and the tests that loop over cases with different answers assign
// Script{} again per case; otherwise one case's verdict would leak into the next.
Script g;

}  // namespace

// The scripted number is both answer and refusal code: with g.flood = 8, connector_handle_received
// is expected to return 8, and 0 lets the message go on.
int flood_isok(connectorchild_t *, QE *, time_t) {
  g.calls.push_back("flood");
  return g.flood;
}
int dlr_allow_new(void) {
  g.calls.push_back("dlr_allow_new");
  return g.dlr_allow;
}
// The status text is filled in for a reject or a drop, while the reroute target is filled in
// whatever the verdict is. Both are appended, so the double relies on the caller passing a result
// whose buffers are already initialised.
throttling_verdict_t cc_throttle_in(connectorchild_t *, const QE *, throttling_result_t *result) {
  g.calls.push_back("throttle");
  if (g.verdict == THROTTLING_REJECT || g.verdict == THROTTLING_DROP)
    vbuf_append(&result->status_info_text, g.throttle_text.c_str());
  if (!g.reroute.empty()) vbuf_append(&result->reroute_to, g.reroute.c_str());
  return g.verdict;
}
// One counted message leaves two "count" entries in the list, as the expected lists of the order
// test show.
void qstats_inc(qstats_t *, time_t) { g.calls.push_back("count"); }
void access_charge(connectorchild_t *) { g.calls.push_back("charge"); }
// The credit and total queue size doubles answer without recording, so the expected call lists
// hold only throttling, DLR, flood, statistics and charging steps.
int access_checkcredit_for_pdus(connectorchild_t *, int, const char *) { return g.credit; }
int connectors_totalqueuesize(time_t) { return g.total; }
void dlr_setsubmitted_or_fake(connectorchild_t *, QE *, slice_t, slice_t) { g.submitted++; }

namespace {

// The connectors differ in how a message fares: `in` routes to `out`, `strict` also refuses empty
// text, `lost` has no route, `loop` routes to itself, and `mailin` parses the text of mails. With
// ORPHANSSIZE=-1 a message without a route is refused with 20 instead of being kept.
// PERSISTFILES=1 is what makes the store counts in the tests meaningful.
const char *const kConfig =
    "PERSISTFILES=1\n"
    "ORPHANSSIZE=-1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17200\n"
    "ROUTE=out\n>\n"
    "CONNECTOR strict <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17201\n"
    "ROUTE=out\nREJECT_EMPTY=1\n>\n"
    "CONNECTOR lost <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17202\n>\n"
    "CONNECTOR loop <\nPROTOCOL=ROUTE\nTYPE=INCOMING\nROUTE=loop\n>\n"
    "CONNECTOR mailin <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17203\n"
    "ROUTE=out\nPARSEMESSAGE=KEYWORD DESTADDR MESSAGE\nAUTOWAPPUSH_IN=1\n>\n";

class Receive : public testing::Test {
 protected:
  // A failed ASSERT inside the setup helper returns only from the helper, so the failure has to be
  // asked for here. Steps added later belong after this check.
  void SetUp() override {
    g = Script{};
    receive_stores_setup(spool_, kConfig);
    if (HasFatalFailure()) return;
  }
  // The order matters: queued entries are freed while their connectors can still be found and the
  // message store is still open, because freeing a queued entry also removes its stored copy. A
  // connector added to kConfig that can hold queued messages must be added to this list of names
  // as well.
  void TearDown() override {
    for (const char *name : {"out", "in", "strict", "lost", "loop", "mailin"}) {
      connector_t *c = Find(name);
      if (c == nullptr || c->queue == nullptr) continue;
      while (QE *qe = static_cast<QE *>(list_extractfirst(c->queue))) qe_free(qe);
    }
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    connector_totalqueuesize_clear();
    connectors_free();
    qe_seqno_shutdown();
    dynconf3_destroy();
    // The environment belongs to the whole process, so the variable must not outlive the temporary
    // spool of this test.
    unsetenv("KIVDIR");
  }
  static connector_t *Find(const char *name) {
    return connector_find(slice_t{(uint32_t)strlen(name), name});
  }
  // A live instance of the connector (its proxy record made, so proxy flags can be set).
  connectorchild_t *Instance(const char *name) {
    connector_t *c = Find(name);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is noted with
    // EXPECT and null is returned. The callers assert on the result before they use it.
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    connectorchild_t *cc = connector_createchild(c);
    if (cc != nullptr && cc->proxyinfo == nullptr) cc->proxyinfo = proxyinfo_create();
    return cc;
  }
  // Builds a message that passes the checks by default: it has text and addresses, and it sets
  // neither VP nor DLR, so it does not expire on arrival and asks for no report. The caller owns
  // the result until it hands it to connector_handle_received, which takes it over on refusal as
  // well.
  static QE *Typical(connectorchild_t *cc) {
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
    qe_option_replace(qe, OZM_KEY_MESSAGE, "Hello, this is a typical message.");
    return qe;
  }
  // A missing connector or queue gives -1 rather than 0, so a check that nothing is queued cannot
  // pass just because the name was wrong.
  static int Queued(const char *name) {
    connector_t *c = Find(name);
    return c != nullptr && c->queue != nullptr ? list_size(c->queue) : -1;
  }
  // Takes the entry off the queue, so the caller must free it, and a second call returns the next
  // one. An empty queue gives null, which ends the draining loops.
  static QE *FirstQueued(const char *name) {
    connector_t *c = Find(name);
    return c != nullptr && c->queue != nullptr ? static_cast<QE *>(list_extractfirst(c->queue))
                                                : nullptr;
  }

  SpoolDir spool_;
};

// ---- the QE of a received message ----

TEST_F(Receive, FreshQeCarriesTheInstanceDataAndAnId) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  connector_set_username(cc, "alice");
  vbuf_init(&cc->remoteport);
  vbuf_append(&cc->remoteport, "40001");
  QE *qe = connector_createqe(cc);
  ASSERT_NE(qe, nullptr);
  // The id is text in the QE; a first character of 0 means that none was assigned, as is expected
  // further down for a QE made without an instance.
  EXPECT_NE(qe_id_s(qe)[0], 0);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_CONNECTOR), "in");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_USERNAME), "alice");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_REMOTEPORT), "40001");
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_QPRIORITY, -1), 3);
  // Without DEFAULT_VP no VP is set, so the message never expires on arrival.
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_VP, INT_MIN), INT_MIN);
  EXPECT_GT(qe_option_getint(qe, OZM_KEY_STARTSECS, 0), 0);
  ASSERT_NE(qe->udh, nullptr);
  qe_free(qe);
  // The field is set directly on the connector, which the instance reads when it creates a
  // message. The same call that left VP out before must now put 1440 in.
  cc->connector->default_vp = 1440;  // DEFAULT_VP=1440
  qe = connector_createqe(cc);
  // INT_MIN stands for an absent option here because small values are real ones: other cases set
  // VP to 0, -3 and -5 and expect an effect, so a default of -1 could hide a wrong value.
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_VP, INT_MIN), 1440);
  qe_free(qe);

  // Without an instance: time stamps only, no id.
  qe = connector_createqe(nullptr);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_id_s(qe)[0], 0);
  EXPECT_GT(qe_option_getint(qe, OZM_KEY_STARTSECS, 0), 0);
  EXPECT_EQ(qe_option_get(qe, OZM_KEY_CONNECTOR), nullptr);
  qe_free(qe);
}

// ---- the receive road codes ----

enum class Road { kReceived, kRecord };

// One row of the table. The setup function gets the object of its own road and null for the other:
// qe is set for kReceived and m for kRecord. A row that touches the wrong pointer crashes, so road
// and setup must be changed together.
struct RoadCase {
  const char *what;
  Road road;
  const char *connector;
  int expected;
  void (*setup)(connectorchild_t *cc, QE *qe, message_t *m);
  // The line must appear exactly once; a row without it checks nothing in the log.
  const char *log = nullptr;  // a line the case must write once
};

// The text of each row also becomes its test name, with other characters than letters and digits
// turned into underscores, so two rows must still differ after that. The setups run inside the
// test body, after SetUp has reset g, which is why they may change it.
const RoadCase kRoad[] = {
    {"accepted and queued", Road::kReceived, "in", 0, nullptr},
    {"accepted from a record", Road::kRecord, "in", 0, nullptr},
    {"flood control refuses", Road::kReceived, "in", 8, [](connectorchild_t *, QE *, message_t *) {
       g.flood = 8;
     }},
    {"proxied partner logged out", Road::kReceived, "in", 10,
     [](connectorchild_t *cc, QE *, message_t *) { cc_setproxyflag(cc, PROXY_FLAG_PARTNER_GONE); }},
    {"proxied partner disconnecting", Road::kRecord, "in", 10,
     [](connectorchild_t *cc, QE *, message_t *) { cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING); }},
    {"empty text with REJECT_EMPTY", Road::kRecord, "strict", 11,
     [](connectorchild_t *, QE *, message_t *m) { vbuf_init(&m->message); }},
    {"UDH octets that do not parse", Road::kRecord, "in", 15,
     [](connectorchild_t *, QE *, message_t *m) {
       vbuf_init(&m->udh);
       // The length is given because the octets contain a zero, at which a string function would
       // stop. The 4 octets in the expected log line count the length octet too: 1 for it and 3
       // after it, where it announces 5.
       vbuf_append2(&m->udh, "\x05\x00\x03\x01", 4);  // says 5 octets, holds 3
     },
     "user data header of 4 octets does not parse"},
    {"gateway-wide queue limit", Road::kRecord, "in", 17,
     [](connectorchild_t *, QE *, message_t *) {
       connector_totalqueuesize_setlimits(100, -1);
       // 101 is one more than the limit of 100 set in the line above, so the message is refused
       // with 17 before it reaches the queue.
       g.total = 101;
     }},
    {"throttling rejects", Road::kReceived, "in", 17,
     [](connectorchild_t *, QE *, message_t *) {
       g.verdict = THROTTLING_REJECT;
       // This text has to come back through the last argument of connector_handle_received; the
       // test body compares it whenever the verdict is a reject.
       g.throttle_text = "too fast";
     }},
    {"DLR store full", Road::kReceived, "in", 17,
     [](connectorchild_t *, QE *qe, message_t *) {
       g.dlr_allow = 0;
       // A full DLR store refuses only a message that wants a report. Without this option the same
       // answer lets the message through, which the next row shows.
       qe_option_replaceint(qe, OZM_KEY_DLR, 1);
     }},
    {"DLR store full, no report wanted", Road::kReceived, "in", 0,
     [](connectorchild_t *, QE *, message_t *) { g.dlr_allow = 0; }},
    {"empty text without REJECT_EMPTY", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) { vbuf_init(&m->message); }},
    {"unknown character code of a record", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) { m->charcode = 977; },
     "unknown character code 977 from the driver ignored"},
    {"reserved data coding of a record", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) { m->dcs = 0xFF; }},
    {"expired on arrival", Road::kReceived, "in", 19,
     [](connectorchild_t *, QE *qe, message_t *) { qe_option_replaceint(qe, OZM_KEY_VP, 0); }},
    {"no route with orphans off", Road::kReceived, "lost", 20, nullptr},
    {"routed back into a ROUTE connector", Road::kReceived, "loop", 20, nullptr},
    {"credit check refuses a record", Road::kRecord, "in", 2,
     [](connectorchild_t *, QE *, message_t *) { g.credit = 2; }},
    // Bad driver input: its code, or accepted whole, never a crash or a lost message.
    {"UDH element longer than its header", Road::kRecord, "in", 15,
     [](connectorchild_t *, QE *, message_t *m) {
       vbuf_init(&m->udh);
       // The outer length is right, 5 octets after the first, so the refusal can come only from
       // the element inside: identifier 0, length 7, and then just 01 02 01.
       vbuf_append2(&m->udh, "\x05\x00\x07\x01\x02\x01", 6);  // element says 7, 3 remain
     }},
    {"UDH concatenation part beyond its count", Road::kRecord, "in", 15,
     [](connectorchild_t *, QE *, message_t *m) {
       vbuf_init(&m->udh);
       // Here all lengths agree: 5 octets follow, the element has 3, and these are reference 2a,
       // count 2 and part 3. It is the part number above the count that is refused.
       vbuf_append2(&m->udh, "\x05\x00\x03\x2a\x02\x03", 6);  // part 3 of 2
     }},
    {"UDH length octet alone", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) {
       vbuf_init(&m->udh);
       // A header that announces zero octets holds no element and is accepted. The explicit length
       // of 1 is needed, since as a C string this would be empty.
       vbuf_append2(&m->udh, "\x00", 1);
     }},
    {"text with NUL octets from a record", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) {
       vbuf_init(&m->message);
       // The length of 5 covers the two zero octets. The test body compares the queued length with
       // it, so text cut at the first zero would show up as length 1.
       vbuf_append2(&m->message, "a\0b\0c", 5);
     }},
    {"negative character code of a record", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) { m->charcode = -7; },
     "unknown character code -7 from the driver ignored"},
    {"record text of 40,000 octets", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) {
       vbuf_init(&m->message);
       std::string big(40000, 'x');
       vbuf_append2(&m->message, big.data(), (int)big.size());
     }},
    {"mail over 30,000 octets", Road::kReceived, "in", 0,
     [](connectorchild_t *cc, QE *qe, message_t *) {
       connector_set_loglevels(cc->connector, XLOG_DEBUG2, XLOG_DEBUG2);
       std::string mail = "Subject: big\r\nContent-Type: text/plain\r\n\r\n" +
                          std::string(40000, 'm');
       // The headers take 42 octets, so 40,042 go in. No message type marks this as an email, and
       // the queued text must have that same length, headers included.
       qe_option_replace2(qe, OZM_KEY_MESSAGE, mail.data(), (int)mail.size());
     }},
    {"record option MESSAGELEN beyond the text", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) {
       // The record's text has 29 octets. The queued length must still be 29, so the number a
       // driver claims does not decide how much is read or kept.
       ozm_option_addint(&m->oh, OZM_KEY_MESSAGELEN, 99999);
     }},
    {"record option UDH that does not parse", Road::kRecord, "in", 0,
     [](connectorchild_t *, QE *, message_t *m) {
       // The first octet announces 9 and only 2 follow. Given as an option, such a header does not
       // refuse the message, unlike broken octets in the record's own udh field, which give 15.
       ozm_option_add2(&m->oh, OZM_KEY_UDH, "\x09\x00\x03", 3);
     }},
    {"mail over 30,000 octets, parsed and searched for a URL", Road::kReceived, "mailin", 0,
     [](connectorchild_t *cc, QE *qe, message_t *) {
       connector_set_loglevels(cc->connector, XLOG_DEBUG2, XLOG_DEBUG2);
       std::string mail = "Subject: big\r\nContent-Type: text/plain\r\n\r\nKEY 4917 " +
                          std::string(35000, 'm') + " http://example.org/far " +
                          std::string(5000, 'n');
       // The type marks the text as a mail for this row. The URL starts at octet 35,052 (42 of
       // headers, 9 of keyword and address, 35,000 of filler and a space), well beyond the 30,000
       // in the row's name.
       qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_EMAIL);
       qe_option_replace2(qe, OZM_KEY_MESSAGE, mail.data(), (int)mail.size());
     }},
    {"record VP 0 expires on arrival", Road::kRecord, "in", 19,
     [](connectorchild_t *, QE *, message_t *m) { m->vp = 0; }},
    {"record wants a DLR, store full", Road::kRecord, "in", 17,
     [](connectorchild_t *, QE *, message_t *m) {
       g.dlr_allow = 0;
       // In a record the wish for a report is a field, not an option, and it has to lead to the
       // same refusal as the DLR option of a QE.
       m->dlr = 1;
     }},
};

class ReceiveRoad : public Receive, public testing::WithParamInterface<RoadCase> {};

// Runs one row down its road and checks the return code, the returned id, the queue, the store,
// the charge and the log together. A refusal must leave queue and store empty; an accepted message
// must be there exactly once, under the id the caller was given.
TEST_P(ReceiveRoad, CodeFreesRefusedMessagesAndReturnsTheStoredId) {
  const RoadCase &k = GetParam();
  // Created before anything is processed, so that the lines written during the call are caught.
  LogLines log;
  connectorchild_t *cc = Instance(k.connector);
  ASSERT_NE(cc, nullptr);
  qeid_t id;
  // Zeroed so that the later check for a number of 0 after a refusal does not read an
  // indeterminate value if the call leaves the id alone.
  memset(&id, 0, sizeof id);
  vbuf_t text;
  vbuf_init0(&text);
  int ret;
  std::string own;
  uint32_t textlen = 0;  // the length of the text handed in
  if (k.road == Road::kReceived) {
    QE *qe = Typical(cc);
    // Copied into a string because the QE may already be freed when the id is compared after the
    // call.
    own = qe_id_s(qe);
    if (k.setup != nullptr) k.setup(cc, qe, nullptr);
    // Read after the setup, which may have replaced the text, and before the call, which takes the
    // QE away.
    textlen = qe_option_get_slice(qe, OZM_KEY_MESSAGE).len;
    ret = connector_handle_received(cc, qe, &id, &text);
  } else {
    message_t m;
    message_init(&m);
    vbuf_append(&m.sourceaddr, "4711");
    vbuf_append(&m.destaddr, "4917612345678");
    vbuf_append(&m.message, "Hello from a loadable driver.");
    if (k.setup != nullptr) k.setup(cc, nullptr, &m);
    textlen = vbuf_length(&m.message);
    ret = connector_handle_message(cc, &m, &id);
    // The record stays with the caller, whatever the code was, so it is destroyed here. That is
    // why the length was taken beforehand.
    message_destroy(&m);
  }
  EXPECT_EQ(ret, k.expected) << k.what;
  if (ret != 0) {
    // Nothing of a refused message stays queued or stored.
    EXPECT_EQ(Queued("out"), 0) << k.what;
    EXPECT_EQ(qe_leveldb_count(), 0) << k.what;
    EXPECT_EQ(id.i, 0) << k.what;
    if (k.road == Road::kReceived) {
      // A refused QE still reports its own id text, though the number stays 0 as nothing is
      // stored. On the record road the QE is made inside the call, so the test has no id to
      // compare with.
      EXPECT_EQ(own, id.s) << k.what;
    }
  } else {
    // Must be an ASSERT, because the lines below use the queued entry without a null check.
    ASSERT_EQ(Queued("out"), 1) << k.what;
    EXPECT_EQ(qe_leveldb_count(), 1) << k.what;
    QE *queued = FirstQueued("out");
    EXPECT_EQ(id.i, qe_id_i(queued)) << k.what;
    EXPECT_STREQ(id.s, qe_id_s(queued)) << k.what;
    EXPECT_NE(id.s[0], 0) << k.what;
    // An accepted text is kept whole (these texts convert octet for octet).
    if (strcmp(k.connector, "in") == 0) {
      EXPECT_EQ(qe_option_get_slice(queued, OZM_KEY_MESSAGE).len, textlen) << k.what;
    } else {
      // A message through `mailin` is parsed and may come out with a different length, so only a
      // non-empty text can be demanded.
      EXPECT_GT(qe_option_get_slice(queued, OZM_KEY_MESSAGE).len, 0u) << k.what;
    }
    qe_free(queued);
    // Freeing the entry just before has to remove its copy from the store as well, so the count
    // falls from 1 to 0.
    EXPECT_EQ(qe_leveldb_count(), 0) << k.what;
  }
  // Only a message handed off is charged.
  EXPECT_EQ(std::count(g.calls.begin(), g.calls.end(), "charge"), ret == 0 ? 1 : 0) << k.what;
  if (k.log != nullptr) {
    EXPECT_EQ(log.count(k.log), 1) << k.what;
  }
  // Rows with a throttling reject must use the kReceived road: connector_handle_message is called
  // without the text buffer, so it would stay empty here.
  if (g.verdict == THROTTLING_REJECT) {
    EXPECT_STREQ(vbuf_tostring(&text), "too fast");
  }
  vbuf_freeptr(&text);
  if (HasFailure()) printf("%s", log.text().c_str());
}

INSTANTIATE_TEST_SUITE_P(Codes, ReceiveRoad, testing::ValuesIn(kRoad),
                         [](const testing::TestParamInfo<RoadCase> &info) {
                           std::string n;
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name. "DLR store full, no report wanted" becomes
                           // DLR_store_full__no_report_wanted. The cast keeps isalnum defined for
                           // characters with a negative value.
                           for (const char *p = info.param.what; *p; p++)
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

// A driver may have stored its message before handing it in: a refusal removes that copy too.
TEST_F(Receive, RefusalRemovesAStoredCopy) {
  struct Case {
    const char *what;
    const char *connector;
    int expected;
    void (*setup)(connectorchild_t *cc, QE *qe);
  };
  const Case cases[] = {
      {"partner gone", "in", 10,
       [](connectorchild_t *cc, QE *) { cc_setproxyflag(cc, PROXY_FLAG_PARTNER_GONE); }},
      {"throttling rejects", "in", 17,
       [](connectorchild_t *, QE *) { g.verdict = THROTTLING_REJECT; }},
      {"swallowed by throttling", "in", 0,
       [](connectorchild_t *, QE *) { g.verdict = THROTTLING_DROP; }},
      {"DLR store full", "in", 17,
       [](connectorchild_t *, QE *qe) {
         g.dlr_allow = 0;
         qe_option_replaceint(qe, OZM_KEY_DLR, 1);
       }},
      {"flooded", "in", 8, [](connectorchild_t *, QE *) { g.flood = 8; }},
      {"expired on arrival", "in", 19,
       [](connectorchild_t *, QE *qe) { qe_option_replaceint(qe, OZM_KEY_VP, 0); }},
      {"no route", "lost", 20, nullptr},
  };
  for (const Case &k : cases) {
    // The cases share one test body, so SetUp does not run between them. A new instance per case
    // likewise keeps the partner-gone flag from reaching the next one.
    g = Script{};
    connectorchild_t *cc = Instance(k.connector);
    ASSERT_NE(cc, nullptr);
    QE *qe = Typical(cc);
    ASSERT_EQ(qe_db_save(cc->connector, qe, nullptr), 0) << k.what;
    // Proves that the copy is there before the call; without this the count of 0 afterwards would
    // say nothing.
    ASSERT_EQ(qe_leveldb_count(), 1) << k.what;
    if (k.setup != nullptr) k.setup(cc, qe);
    EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), k.expected) << k.what;
    EXPECT_EQ(qe_leveldb_count(), 0) << k.what;
    EXPECT_EQ(Queued("out"), 0) << k.what;
  }
}

// With a null message the call returns 0 before any step that a double would record.
TEST_F(Receive, NullQeIsAcceptedAtOnce) {
  EXPECT_EQ(connector_handle_received(Instance("in"), nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(g.calls.empty());
}

TEST_F(Receive, MessageWithoutInstanceOrRouteIsRefusedCleanly) {
  QE *qe = connector_createqe(nullptr);
  qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
  qe_option_replace(qe, OZM_KEY_MESSAGE, "internal");
  qeid_t id;
  memset(&id, 0, sizeof id);
  // The null instance has to pass through the earlier steps without being used, until routing
  // finds no connector to start from and refuses with 20.
  int ret = connector_handle_received(nullptr, qe, &id, nullptr);
  // No connector to route by and orphans off: no route, nothing left behind.
  EXPECT_EQ(ret, 20);
  EXPECT_EQ(id.i, 0);
  EXPECT_EQ(qe_leveldb_count(), 0);
  EXPECT_EQ(Queued("out"), 0);
}

// ---- the order's consequences ----

struct OrderCase {
  // The calls are compared as a whole, so a row fixes which steps run, how often and in what
  // order. A step that is moved, added or dropped in receive processing shows up here.
  const char *what;
  void (*setup)(QE *qe);
  int expected;
  std::vector<std::string> calls;
};

TEST_F(Receive, OrderOfTheStepsDecidesWhatIsReservedCountedAndCharged) {
  const OrderCase cases[] = {
      {"throttled: no DLR reservation, not counted, not charged",
       [](QE *qe) {
         g.verdict = THROTTLING_REJECT;
         // The message asks for a report on purpose: the expected list still ends after
         // "throttle", so a throttled message takes no place in the DLR store.
         qe_option_replaceint(qe, OZM_KEY_DLR, 1);
       },
       17, {"throttle"}},
      {"swallowed by throttling: accepted, nothing queued, counted or charged",
       [](QE *qe) {
         g.verdict = THROTTLING_DROP;
         qe_option_replaceint(qe, OZM_KEY_DLR, 1);
       },
       0, {"throttle"}},
      {"DLR store full: refused before flood control", [](QE *qe) {
         g.dlr_allow = 0;
         // Gives the order of the middle steps: throttling has already been asked, then the DLR
         // store refuses, and "flood" is missing from the list.
         qe_option_replaceint(qe, OZM_KEY_DLR, 1);
       },
       17, {"throttle", "dlr_allow_new"}},
      {"flooded: not counted", [](QE *) { g.flood = 8; }, 8, {"throttle", "flood"}},
      {"expired on arrival: counted, not charged",
       [](QE *qe) { qe_option_replaceint(qe, OZM_KEY_VP, -5); }, 19,
       {"throttle", "flood", "count", "count"}},
      {"accepted: charged after the hand-off", nullptr, 0,
       {"throttle", "flood", "count", "count", "charge"}},
      {"HLR lookup: not charged",
       [](QE *qe) { qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_HLR_LOOKUP); }, 0,
       {"throttle", "flood", "count", "count"}},
  };
  // One instance serves all rows, since their setups change only g and the message.
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  for (const OrderCase &k : cases) {
    g = Script{};
    QE *qe = Typical(cc);
    if (k.setup != nullptr) k.setup(qe);
    EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), k.expected) << k.what;
    EXPECT_EQ(g.calls, k.calls) << k.what;
    // A drop returns 0 just like an accepted message, so the code cannot tell them apart; only the
    // empty queue and store can.
    if (g.verdict == THROTTLING_DROP) {
      EXPECT_EQ(Queued("out"), 0) << k.what;
      EXPECT_EQ(qe_leveldb_count(), 0) << k.what;
    }
    while (QE *q = FirstQueued("out")) qe_free(q);
  }
}

TEST_F(Receive, MessagesOfOtherTypesSkipThrottlingAndTheDlrDecision) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  // A delivery report loses its DLR option; a modify request keeps it; neither wants a report.
  for (int type : {OZM_MSGTYPE_DLR, OZM_MSGTYPE_MODIFY}) {
    g = Script{};
    // Works as a trap: if either type were treated as wanting a report, the call would return 17
    // instead of 0.
    g.dlr_allow = 0;  // would refuse any message that wants a report
    QE *qe = Typical(cc);
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, type);
    qe_option_replaceint(qe, OZM_KEY_DLR, 1);
    qe_option_replace(qe, OZM_KEY_THROTTLING_ROUTE, "lost");  // set by the sender: never taken
    qe_option_replace(qe, OZM_KEY_ROUTE, "out");  // a report goes by its own route
    ASSERT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0) << type;
    QE *queued = FirstQueued("out");
    ASSERT_NE(queued, nullptr) << type;
    EXPECT_EQ(queued->wants_dlr, 0);
    // The default of -1 means the option is gone. So a DLR gives -1, and a modify request still
    // has the 1 that was set above, though wants_dlr is 0 for both.
    EXPECT_EQ(qe_option_getint(queued, OZM_KEY_DLR, -1), type == OZM_MSGTYPE_MODIFY ? 1 : -1);
    EXPECT_EQ(qe_option_gettype(queued, OZM_KEY_THROTTLING_ROUTE), OZM_TYPE_NONE);
    EXPECT_EQ(std::count(g.calls.begin(), g.calls.end(), "throttle"), 0);
    qe_free(queued);
  }
}

TEST_F(Receive, OnlyANonEmptyThrottleRerouteIsKept) {
  connectorchild_t *cc = Instance("lost");  // no route of its own: only a reroute finds one
  ASSERT_NE(cc, nullptr);
  QE *qe = Typical(cc);
  qe_option_replace(qe, OZM_KEY_THROTTLING_ROUTE, "");  // a sender's empty value
  // The empty value counts as no reroute, and `lost` has no route of its own, so the code is 20.
  EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 20);
  g = Script{};
  // Now the target comes from throttling itself. It turns the refusal of the same connector into
  // acceptance and remains on the queued message as an option.
  g.reroute = "out";
  qe = Typical(cc);
  EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0);
  QE *queued = FirstQueued("out");
  ASSERT_NE(queued, nullptr);
  EXPECT_STREQ(qe_option_get(queued, OZM_KEY_THROTTLING_ROUTE), "out");
  qe_free(queued);
}

TEST_F(Receive, ExpiryOnArrivalNeedsAGivenVpAndNoProxyState) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  QE *qe = Typical(cc);  // no VP at all
  EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0);
  qe = Typical(cc);
  qe_option_replaceint(qe, OZM_KEY_VP, 0);
  cc_setproxystate(cc, PROXY_STATE_CONNECTED);
  EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0) << "proxied: not expired";
  // The state must go back to free, or the next message with VP 0 would count as proxied too and
  // be accepted instead of refused with 19.
  cc_setproxystate(cc, PROXY_STATE_FREE);
  EXPECT_EQ(Queued("out"), 2);
  qe = Typical(cc);
  qe_option_replaceint(qe, OZM_KEY_VP, 0);
  EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 19) << "expired";
  // With the general key NOEXPIRE nothing expires on arrival.
  spool_.write("server.cfg", std::string(kConfig) + "NOEXPIRE=1\n");
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  // Switches to the new settings while the connectors and the instance made from the old ones stay
  // in use. The key is appended to kConfig, so nothing else changes.
  dynconf3_use(conf);
  qe = Typical(cc);
  qe_option_replaceint(qe, OZM_KEY_VP, -3);
  EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0) << "NOEXPIRE";
  // The two from before plus the NOEXPIRE one; the message refused with 19 is not among them.
  EXPECT_EQ(Queued("out"), 3);
}

TEST_F(Receive, ForcedPortsReplaceThoseOfTheMessage) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  cc->connector->destport_in = 2948;
  cc->connector->sourceport_in = 9200;
  QE *qe = Typical(cc);
  // The message brings 5000 as its destination port, which must become 2948. It has no source
  // port, so 9200 shows that a forced port is also added where there was none.
  qe_option_replaceint(qe, OZM_KEY_DESTPORT, 5000);
  ASSERT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 0);
  QE *queued = FirstQueued("out");
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(qe_option_getint(queued, OZM_KEY_DESTPORT, -1), 2948);
  EXPECT_EQ(qe_option_getint(queued, OZM_KEY_SOURCEPORT, -1), 9200);
  qe_free(queued);
}

TEST_F(Receive, RecordUserNameOverridesTheSessionUser) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  connector_set_username(cc, "alice");
  message_t m;
  message_init(&m);
  vbuf_append(&m.destaddr, "4917612345678");
  vbuf_append(&m.message, "hi");
  // The user name field of the record is honoured, while a USERNAME given as a record option is
  // ignored, as the next test shows.
  vbuf_append(&m.username, "carol");
  qeid_t id;
  ASSERT_EQ(connector_handle_message(cc, &m, &id), 0);
  message_destroy(&m);
  QE *queued = FirstQueued("out");
  ASSERT_NE(queued, nullptr);
  EXPECT_STREQ(qe_option_get(queued, OZM_KEY_USERNAME), "carol");
  EXPECT_STREQ(id.s, qe_id_s(queued));
  qe_free(queued);
}

TEST_F(Receive, RecordOptionsNeverSetSystemOptions) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  message_t m;
  message_init(&m);
  vbuf_append(&m.sourceaddr, "4711");
  vbuf_append(&m.destaddr, "4917612345678");
  vbuf_append(&m.message, "hi");
  ozm_option_add(&m.oh, OZM_KEY_ROUTE, "lost");      // system: ignored
  ozm_option_add(&m.oh, OZM_KEY_ORIGIN, "partner");  // taken
  ozm_option_addint(&m.oh, OZM_KEY_DESTPORT, 2948);  // taken as a number
  ozm_option_add(&m.oh, OZM_KEY_USERNAME, "mallory");  // system: ignored
  ozm_option_add(&m.oh, OZM_KEY_SOURCEPORT, "nine");  // not a number: none
  ozm_option_add(&m.oh, 4000, "unknown key");        // no keyword: kept, no crash
  m.dlr = 1;
  int ret = -1;
  LogLines log;
  // Converts the record without sending it through receive processing, so nothing is queued or
  // stored and the returned QE belongs to the test, which frees it below.
  QE *qe = connector_message_to_qe(cc, &m, nullptr, &ret);
  EXPECT_EQ(log.count("system option ROUTE from the driver ignored"), 1);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(qe_option_get(qe, OZM_KEY_ROUTE), nullptr);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_ORIGIN), "partner");
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DESTPORT, -1), 2948);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DLR, -1), 1);
  EXPECT_EQ(log.count("system option USERNAME from the driver ignored"), 1);
  // No session user is set on this instance, so a name here could only come from the ignored
  // option.
  EXPECT_EQ(qe_option_get(qe, OZM_KEY_USERNAME), nullptr);
  // "nine" does not convert to a number, and the lookup falls back to its default of -1 rather
  // than giving 0.
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SOURCEPORT, -1), -1);
  qe_free(qe);
  message_destroy(&m);
}

// ---- delivery-report decisions ----

TEST_F(Receive, ReceivedMessageDlrDecision) {
  // The inputs use -1 for not set. A value on the message, even 0, beats the default: default 3
  // with 0 gives 0. A forced value comes first, but 4 is not a plain overwrite: a request of 1
  // stays 1, 5 becomes 4, and no request gives 4.
  struct Case {
    dlrvalue_t force_in, default_in, qe;  // qe -1: no DLR option
    dlrvalue_t expected;
  };
  const Case cases[] = {
      {-1, -1, -1, 0}, {-1, 3, -1, 3}, {-1, 3, 0, 0},  {-1, 3, 1, 1}, {2, -1, 1, 2},
      {4, -1, 1, 1},   {4, -1, 5, 4},  {4, -1, -1, 4}, {0, 3, 1, 0},
  };
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  for (const Case &k : cases) {
    cc->connector->force_dlr_in = k.force_in;
    cc->connector->default_dlr_in = k.default_in;
    QE *qe = Typical(cc);
    if (k.qe >= 0) qe_option_replaceint(qe, OZM_KEY_DLR, k.qe);
    // The call both returns the decision and writes it back into the message, which the next check
    // reads. It does not take the QE, so the test frees it.
    EXPECT_EQ(connector_should_create_dlr(cc, qe), k.expected)
        << k.force_in << " " << k.default_in << " " << k.qe;
    // Stored when positive, deleted otherwise.
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DLR, -1), k.expected > 0 ? k.expected : -1);
    qe_free(qe);
  }
  // A raw proxy session decides nothing.
  cc->connector->force_dlr_in = 1;
  cc_setproxyflag(cc, PROXY_FLAG_RAW);
  QE *qe = Typical(cc);
  EXPECT_EQ(connector_should_create_dlr(cc, qe), 0);
  qe_free(qe);
}

TEST_F(Receive, OutgoingPduDlrRequestValue) {
  // The expected value is what goes out in the request to the peer; submitted says whether the
  // message was registered for a report. They are independent: the plain row sends 0 and still
  // registers once.
  struct Case {
    const char *what;
    int msgtype;
    dlrvalue_t qe, force_out, default_out;
    int flags0, flags1;  // NODLR in word 0; DLR_SUPPORT, SUPPRESS_FAKE_DLR in word 1
    int copy;            // 1 ORIGINAL_ID, 2 ORIGINAL_DLR (a COPY_TO copy has both)
    dlrvalue_t expected;
    int submitted;
  };
  const int nodlr = CONNECTOR_FLAG_NODLR, support = CONNECTOR_FLAG2_DLR_SUPPORT,
            suppress = CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR;
  const Case cases[] = {
      {"plain: the gateway reports itself", 1, 1, -1, -1, 0, 0, 0, 0, 1},
      {"NODLR: the peer is asked", 1, 1, -1, -1, nodlr, 0, 0, 1, 1},
      {"DLR_SUPPORT: the peer is asked", 1, 1, -1, -1, 0, support, 0, 1, 1},
      {"forced value goes out", 1, -1, 3, -1, 0, 0, 0, 3, 1},
      {"default when the message has none", 1, -1, -1, 1, nodlr, 0, 0, 1, 1},
      {"no value: nothing registered", 1, -1, -1, -1, nodlr, 0, 0, 0, 0},
      {"fake suppressed: nothing registered", 1, 4, -1, -1, nodlr, suppress, 0, 0, 0},
      {"fake without suppression", 1, 5, -1, -1, nodlr, 0, 0, 5, 1},
      {"delivery report asks nothing", OZM_MSGTYPE_DLR, 1, 3, -1, nodlr, 0, 0, 0, 0},
      {"delete response asks nothing", OZM_MSGTYPE_DELETE_RESP, 1, 3, -1, nodlr, 0, 0, 0, 0},
      {"a copy asks nothing", 1, 1, -1, -1, nodlr, 0, 3, 0, 0},
      {"ORIGINAL_ID alone asks nothing", 1, 1, -1, -1, nodlr, 0, 1, 0, 0},
      {"ORIGINAL_DLR alone asks nothing", 1, 1, -1, -1, nodlr, 0, 2, 0, 0},
  };
  connectorchild_t *cc = Instance("out");
  ASSERT_NE(cc, nullptr);
  connector_t *c = cc->connector;
  const int all0 = CONNECTOR_FLAG_NODLR,
            all1 = CONNECTOR_FLAG2_DLR_SUPPORT | CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR;
  for (const Case &k : cases) {
    g = Script{};
    // Both words are cleared of the tested bits before the row's own are set, because setting
    // alone would leave NODLR or suppression from an earlier row switched on. Other flags of the
    // connector are not touched.
    connector_clearflags(c, CONNECTOR_FLAGS_WORD0, all0);
    connector_clearflags(c, CONNECTOR_FLAGS_WORD1, all1);
    connector_setflags(c, CONNECTOR_FLAGS_WORD0, k.flags0);
    connector_setflags(c, CONNECTOR_FLAGS_WORD1, k.flags1);
    c->force_dlr_out = k.force_out;
    c->default_dlr_out = k.default_out;
    QE *qe = qe_create();
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, k.msgtype);
    if (k.qe >= 0) qe_option_replaceint(qe, OZM_KEY_DLR, k.qe);
    // The copy value is used as two bits, so 3 sets both options, and 1 or 2 sets one of them.
    // Either option alone is enough to get 0 and no registration.
    if (k.copy & 1) qe_option_replace(qe, OZM_KEY_ORIGINAL_ID, "17");
    if (k.copy & 2) qe_option_replaceint(qe, OZM_KEY_ORIGINAL_DLR, 1);
    EXPECT_EQ(connector_dlrvalue(cc, qe, slice_from_str("4711"), slice_from_str("49176")),
              k.expected)
        << k.what;
    EXPECT_EQ(g.submitted, k.submitted) << k.what;
    qe_free(qe);
  }
  // A raw proxy session asks for nothing and registers nothing, even with a forced value.
  g = Script{};
  c->force_dlr_out = 1;
  // With NODLR set and 1 forced, a normal session would ask the peer, so the zeros below are due
  // to the raw flag.
  connector_setflags(c, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_NODLR);
  cc_setproxyflag(cc, PROXY_FLAG_RAW);
  QE *qe = qe_create();
  qe_option_replaceint(qe, OZM_KEY_DLR, 1);
  EXPECT_EQ(connector_dlrvalue(cc, qe, slice_from_str("4711"), slice_from_str("49176")), 0);
  EXPECT_EQ(g.submitted, 0);
  qe_free(qe);
}

TEST_F(Receive, CreditRefusalIsLoggedWithTheUser) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  // The credit answer is still 0 here, so this shows the accepting side before the user and the
  // refusal are set up.
  EXPECT_EQ(cc_check_credits(cc), 0);
  connector_set_username(cc, "bob");
  g.credit = 2;
  connector_set_loglevels(cc->connector, XLOG_INFO, XLOG_INFO);  // events are written at INFO
  EXPECT_EQ(cc_check_credits(cc), 2);
  logserver_free();  // flushes the event log
  // The log server is made again after being freed for the flush, so that logging still has one
  // for the rest of the test and the teardown.
  logserver_alloc();
  const std::string events = spool_.read("log/connector.in");
  EXPECT_NE(events.find("RECEIVE ERR"), std::string::npos) << events;
  EXPECT_NE(events.find("bob"), std::string::npos) << events;
}

TEST_F(Receive, MessageLeftForRouteWorkersIsStoredAndTheSenderGetsItsId) {
  connectorchild_t *cc = Instance("in");
  ASSERT_NE(cc, nullptr);
  // Once the connector has this list, a received message is put there instead of being routed in
  // the call. TearDown drains only the queue lists, so the test has to take the entry out itself.
  cc->connector->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
  QE *qe = Typical(cc);
  const std::string own = qe_id_s(qe);
  qeid_t id;
  memset(&id, 0, sizeof id);
  ASSERT_EQ(connector_handle_received(cc, qe, &id, nullptr), 0);
  EXPECT_EQ(own, id.s);
  // The number and the text of the id must agree: the text, read as a decimal number, gives the
  // value in id.i.
  EXPECT_EQ(id.i, std::stoll(own));
  EXPECT_EQ(qe_leveldb_count(), 1) << "acknowledged only once stored";
  QE *waiting = static_cast<QE *>(list_extractfirst(cc->connector->unrouted));
  // The same object has to be waiting, not a copy, so freeing it once also removes the one stored
  // entry.
  ASSERT_EQ(waiting, qe);
  qe_free(waiting);
  EXPECT_EQ(qe_leveldb_count(), 0);
}

}  // namespace
