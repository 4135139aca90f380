// The message body steps on connectors built from server.cfg: the text to send (WAP push ports,
// reports, mails, the downgrade and upgrade limits with their lines), the delivery-report value,
// the incoming throttling decision, PARSEMESSAGE, AUTOWAPPUSH_IN, the pause of an instance and the
// plug-in chain with the route kept between plug-ins.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "base/text/gsmchar.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/receive/msgbody.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "mms/mms.h"
#include "mms/wap.h"
#include "tests/connector/connectors_fixture.h"

namespace {

// The scripted verdict of incoming throttling and what the notifiers were told.
throttling_verdict_t g_verdict = THROTTLING_PASS;
// Texts given to notify_throttle, in call order; the throttling test also clears it per row, so
// its size is a count for that row.
std::vector<std::string> g_notified;

// The scripted MMS text part (none when empty).
std::string g_mms_part;
// Handed out together with g_mms_part; a test that changes it sets it back before its next case.
int g_mms_part_charcode = 0;

// The scripted plug-ins: each answers with its result and route; the requests they saw.
struct PluginScript {
  // Both the return value of the call and the result in the response; a nonzero one ends the
  // chain.
  int result;
  const char *route;
  const char *route_data;
};
// Owned copies, because plugin_call frees the request it takes them from.
struct PluginSeen {
  std::string ccarg, route, route_data;
};
// g_plugins and g_script run in parallel: the plug-in at index i answers with g_script[i]. SetUp
// does not reset them, so a test that uses plug-ins fills both.
std::vector<http_pluginconfig_t *> g_plugins;
std::vector<PluginScript> g_script;
std::vector<PluginSeen> g_pluginseen;

}  // namespace

// Stands in for the whole rule lookup, so the tests see only what is done with a verdict. A
// rejection alone carries a text, and the 9 is the length of "too fast!".
throttling_verdict_t cc_throttle_in(connectorchild_t *, const QE *, throttling_result_t *result) {
  if (result != nullptr && g_verdict == THROTTLING_REJECT)
    vbuf_set_slice(&result->status_info_text, slice_t{9, "too fast!"});
  return g_verdict;
}
void notify_throttle(connectorchild_t *, int len, const char *text) {
  // Copied by length, so the text needs no terminating NUL and stays readable after the caller
  // frees its buffer.
  g_notified.emplace_back(text, len);
}
// The slice points into g_mms_part without a copy, so that string must not change while the caller
// still reads the part. An empty script or another content type gives -1 and leaves the outputs
// untouched.
int mms_find_part(QE *, const char *content_type, slice_t *body, int *charcode) {
  if (g_mms_part.empty() || strcmp(content_type, "text/plain") != 0) return -1;
  *body = slice_t{(uint32_t)g_mms_part.size(), g_mms_part.data()};
  *charcode = g_mms_part_charcode;
  return 0;
}
// Only function 7 is offered, which lets the chain test ask for 8 and expect no call at all.
int pluginconfig_have(const http_pluginconfig_t *, int function) { return function == 7; }
int plugin_call(http_pluginconfig_t *plugin, pluginrequest_t *request,
                pluginresponse_t **responsep) {
  // The position of the plug-in selects its script; one that is not in g_plugins ends with i equal
  // to the list's size, where at() throws if the script is no longer than the list.
  size_t i = 0;
  while (i < g_plugins.size() && g_plugins[i] != plugin) i++;
  // Recorded before the request is freed on the next line; the route seen here is what the chain
  // carried over from earlier answers.
  g_pluginseen.push_back({std::string(vbuf_notnull(&request->ccarg), vbuf_length(&request->ccarg)),
                          vbuf_notnull(&request->route), vbuf_notnull(&request->route_data)});
  pluginrequest_free(request);
  const PluginScript &s = g_script.at(i);
  // A response is built only for a caller that asks for one, and it then owns it. An empty route
  // in the script becomes a slice of length 0.
  if (responsep != nullptr) {
    *responsep = pluginresponse_create();
    vbuf_set_slice(&(*responsep)->route, slice_t{(uint32_t)strlen(s.route), s.route});
    vbuf_set_slice(&(*responsep)->route_data,
                   slice_t{(uint32_t)strlen(s.route_data), s.route_data});
    (*responsep)->result = s.result;
  }
  return s.result;
}

namespace {

// Copies by length, so bodies with NUL bytes, such as UCS-2 text, are compared whole.
std::string str(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }
std::string opt(const QE *qe, int key) {
  slice_t s = qe_option_get_slice(qe, key);
  return s.ptr != nullptr ? std::string(s.ptr, s.len) : "<none>";
}
// At least two digits, as the log lines print a mask: 5 gives 0x05 and 0x123 stays 0x123.
std::string hex2(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

// Builds one connector named "c" per test from a section body, and keeps the messages made by Qe()
// until TearDown. The doubles above are scripted through globals, which SetUp puts back to "pass,
// nothing notified, no MMS part".
class Body : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_verdict = THROTTLING_PASS;
    g_notified.clear();
    g_mms_part.clear();
    g_mms_part_charcode = 0;
  }
  void TearDown() override {
    // The messages go before the base fixture takes down what it set up for them.
    for (QE *qe : qes_) qe_free0(qe);
    ConnectorsTest::TearDown();
  }
  // The instance of connector "c" built from that section body.
  connectorchild_t *Make(const std::string &body) {
    // The section closes right after the body, so the body has to end in a line feed. Result -99
    // gives a null instance, which the callers assert on; another nonzero result is recorded as a
    // failure, but the lookup still runs.
    int r = Create("CONNECTOR c <\n" + body + ">\n");
    if (r == -99) return nullptr;
    EXPECT_EQ(r, 0) << body;
    return Instance("c");
  }
  // The extra keys are appended to the section, each with its own line feed.
  connectorchild_t *Smpp(const std::string &extra = "") {
    return Make("PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + extra);
  }
  connectorchild_t *SmppIn(const std::string &extra = "") {
    return Make("PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + extra);
  }
  // A charcode of 0 leaves the option off, so the code under test meets a message without one. The
  // fixture owns the result; a test must neither free it nor hand it to code that does.
  QE *Qe(int msgtype, const std::string &text, int charcode = 0) {
    QE *qe = qe_create();
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
    // The length is passed along so that text with NUL bytes is stored whole.
    qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), (int)text.size());
    if (charcode != 0) qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
    qes_.push_back(qe);
    return qe;
  }
  // A message the test hands over for good: stored, so that its freeing shows in the store.
  QE *StoredQe() {
    // Not entered in qes_: either the code under test or the test itself frees it, and TearDown
    // would free it a second time.
    QE *qe = qe_create();
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    return qe;
  }
  // Hides the base method of the same name, hence the qualified call with the connector's name.
  std::string EventLog() const { return ConnectorsTest::EventLog("c"); }

  // Messages to free in TearDown; they outlive a connectors_free() in the middle of a test.
  std::vector<QE *> qes_;
};

// ---- text to send ----

TEST_F(Body, WapPushIsSentAsEightBitWithDefaultPortsKeepingGivenOnes) {
  connectorchild_t *cc = Smpp();
  ASSERT_NE(cc, nullptr);
  struct Case {
    // A port of -1 leaves the option off. The last row shows that a source port of 0 counts as not
    // given and becomes 9200, while the destination 49999 is kept.
    int sourceport, destport, want_source, want_dest;
  } const cases[] = {{-1, -1, 9200, 2948}, {1234, 5678, 1234, 5678}, {0, 49999, 9200, 49999}};
  for (const Case &k : cases) {
    std::string body("\x01\x06\x01\xAE\x02\x05", 6);
    // Marked as Latin-1 on purpose, so that the 8-bit charcode checked below can only come from
    // the call; the bytes themselves must not change.
    QE *qe = Qe(OZM_MSGTYPE_WAPPUSH, body, CHARCODE_LATIN1);
    if (k.sourceport >= 0) qe_option_replaceint(qe, OZM_KEY_SOURCEPORT, k.sourceport);
    if (k.destport >= 0) qe_option_replaceint(qe, OZM_KEY_DESTPORT, k.destport);
    vbuf_t out;
    vbuf_init0(&out);
    int charcode = -1;
    EXPECT_EQ(cc_get_message_body_to_send(cc, qe, OZM_MSGTYPE_WAPPUSH, &out, &charcode, nullptr), 0);
    EXPECT_EQ(str(out), body) << k.sourceport;
    EXPECT_EQ(charcode, CHARCODE_8BIT);
    // The message is updated too, not just the output parameter, so later readers of its options
    // see the same charcode and ports.
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, -1), CHARCODE_8BIT);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SOURCEPORT, -1), k.want_source) << k.sourceport;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DESTPORT, -1), k.want_dest) << k.destport;
    vbuf_freeptr(&out);
  }
}

TEST_F(Body, DowngradeAndUpgradeLimits) {
  connectorchild_t *plain = Smpp();
  ASSERT_NE(plain, nullptr);
  connector_t *c = plain->connector;
  udh_t *single = udh_create(0), *concat = udh_create(0);
  // Set by hand: 1 stands for a header without concatenation, 2 for a message in several parts.
  single->concatmax = 1;
  concat->concatmax = 2;
  struct Down {
    int charcode;
    const udh_t *udh;
    bool flag, want;
  } const downs[] = {
      {CHARCODE_UCS2, nullptr, true, true},  {CHARCODE_UTF8, single, true, true},
      {CHARCODE_UCS2, concat, true, false},  {CHARCODE_UCS2, nullptr, false, false},
      {CHARCODE_GSM, nullptr, true, false},  {CHARCODE_LATIN1, nullptr, true, false},
  };
  // The downgrade is refused only with the flag set, a Unicode charcode and at most one part:
  // UTF-8 with concatmax 1 is refused, UCS-2 with concatmax 2 is not. GSM and Latin-1 texts have
  // nothing to downgrade.
  for (const Down &k : downs) {
    // One connector serves all rows, so the flag is written both ways and no row inherits it from
    // the one before.
    if (k.flag)
      connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
    else
      connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
    EXPECT_EQ(connector_disabled_downgrade(c, k.charcode, k.udh), k.want)
        << k.charcode << " flag " << k.flag;
  }
  // The last row left the flag set; it is cleared so that the upgrade rows depend on their own
  // flag alone.
  connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
  struct Up {
    int charcode;
    uint32_t allowed;
    bool flag, want;
  } const ups[] = {
      {CHARCODE_GSM, OZM_ENCODING_GSM_DEFAULT | OZM_ENCODING_UTF16, false, true},
      {CHARCODE_LATIN1, OZM_ENCODING_HEX, false, true},
      {CHARCODE_LATIN1, OZM_ENCODING_RAW, false, true},
      {CHARCODE_GSM, OZM_ENCODING_UTF8 | OZM_ENCODING_UTF16, false, false},
      {CHARCODE_GSM, OZM_ENCODING_GSM_DEFAULT, true, false},
      {CHARCODE_UCS2, OZM_ENCODING_GSM_DEFAULT, false, false},
      {CHARCODE_8BIT, OZM_ENCODING_GSM_DEFAULT, false, false},
  };
  // A GSM or Latin-1 text is kept from growing as long as the mask offers a GSM, hex or raw
  // output. With UTF-8 and UTF-16 as the only outputs the answer is false, as it is with the
  // enabling flag or for UCS-2 and 8-bit input.
  for (const Up &k : ups) {
    if (k.flag)
      connector_setflags(c, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE);
    else
      connector_clearflags(c, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE);
    EXPECT_EQ(connector_disabled_upgrade(c, k.charcode, k.allowed), k.want)
        << k.charcode << " allowed " << k.allowed;
  }
  // Without a connector there is no limit to apply, and the answer is false.
  EXPECT_FALSE(connector_disabled_upgrade(nullptr, CHARCODE_GSM, OZM_ENCODING_GSM_DEFAULT));
  // The rows above only point to the two headers, so they are freed after the last use.
  udh_free(single);
  udh_free(concat);
}

TEST_F(Body, MasksOfTheLimitsWithTheirLines) {
  struct Case {
    const char *what;
    const char *keys;
    int charcode, original;
    uint32_t cleared;  // bits the line shows as removed
    const char *line;  // the expected line with %s for the mask
  } const cases[] = {
      {"UCS-2 with the downgrade disabled", "DISABLE_UCS2_DOWNGRADE=1\nENABLE_UCS2_UPGRADE=1\n",
       CHARCODE_UCS2, 0, CONNECTOR_DOWNGRADE_OUTPUTS,
       "disabled downgrade for charcode 4, allowed outputs = %s\n"},
      {"UCS-2 with the downgrade on", "ENABLE_UCS2_UPGRADE=1\n", CHARCODE_UCS2, 0, 0,
       "enabled downgrade for charcode 4, allowed outputs = %s\n"},
      {"a GSM original may not grow", "", CHARCODE_LATIN1, CHARCODE_GSM,
       CONNECTOR_UPGRADE_OUTPUTS, "disabled upgrade for charcode 3, allowed outputs are now %s\n"},
  };
  for (const Case &k : cases) {
    // Every row builds a connector "c" with other keys, so the previous one has to go first; its
    // instance pointer is dead from here on.
    connectors_free();
    connectorchild_t *cc = Smpp(k.keys);
    ASSERT_NE(cc, nullptr) << k.what;
    // Worked out from the connector's own encodings less the removed bits, so the test holds
    // whatever outputs the protocol starts with.
    uint32_t want = cc->connector->supported_output_encodings & ~k.cleared;
    // The UCS-2 text starts with a NUL byte, so its length of 4 is spelled out; a plain literal
    // would give an empty string.
    std::string text = k.charcode == CHARCODE_UCS2 ? std::string("\0h\0i", 4) : "hi";
    QE *qe = Qe(OZM_MSGTYPE_NORMAL, text, k.charcode);
    if (k.original != 0) qe_option_replaceint(qe, OZM_KEY_ORIGINAL_CHARCODE, k.original);
    vbuf_t out;
    vbuf_init0(&out);
    int charcode = -1;
    LogLines log;
    EXPECT_EQ(cc_get_message_body_to_send(cc, qe, OZM_MSGTYPE_NORMAL, &out, &charcode, nullptr), 0);
    char line[160];
    // k.line is used as the format, so each row's line must hold exactly one %s and no other
    // conversion.
    snprintf(line, sizeof line, k.line, hex2(want).c_str());
    EXPECT_EQ(log.count(line), 1) << k.what << "\n" << log.text();
    // The charcode in the log must be the one returned to the caller.
    EXPECT_EQ(log.count("will be sent with charcode " + std::to_string(charcode)), 1) << k.what;
    // The mask must also take effect: with the downgrade outputs removed, a UCS-2 text may not
    // leave as GSM or Latin-1.
    if (k.cleared == CONNECTOR_DOWNGRADE_OUTPUTS) {
      EXPECT_NE(charcode, CHARCODE_GSM) << k.what;
      EXPECT_NE(charcode, CHARCODE_LATIN1) << k.what;
    }
    // The reverse case: a text that began as GSM may not leave in a Unicode charcode, although it
    // is held as Latin-1 now.
    if (k.cleared == CONNECTOR_UPGRADE_OUTPUTS) {
      EXPECT_NE(charcode, CHARCODE_UCS2) << k.what;
      EXPECT_NE(charcode, CHARCODE_UTF8) << k.what;
    }
    vbuf_freeptr(&out);
  }
}

TEST_F(Body, ReportsSendOneByteAndMailsTheirBody) {
  connectorchild_t *cc = Smpp();
  ASSERT_NE(cc, nullptr);
  vbuf_t out;
  vbuf_init0(&out);
  int charcode = 0;
  // Four bytes go in and one comes out: a report carries only the first byte's worth of its text,
  // whatever follows.
  EXPECT_EQ(cc_get_message_body_to_send(cc, Qe(OZM_MSGTYPE_DLR, "1xyz", CHARCODE_LATIN1),
                                        OZM_MSGTYPE_DLR, &out, &charcode, nullptr),
            0);
  EXPECT_EQ(vbuf_length(&out), 1u);

  // Each call gets an empty buffer, so the lengths checked belong to that call alone.
  vbuf_freeptr(&out);
  vbuf_init0(&out);
  QE *mail = Qe(OZM_MSGTYPE_EMAIL, "Subject: x\n\nbody text", CHARCODE_LATIN1);
  EXPECT_EQ(cc_get_message_body_to_send(cc, mail, OZM_MSGTYPE_EMAIL, &out, &charcode, nullptr), 0);
  EXPECT_NE(vbuf_length(&out), 0u);
  EXPECT_LT(vbuf_length(&out), 12u);  // the body only

  vbuf_freeptr(&out);
  vbuf_init0(&out);
  QE *broken = Qe(OZM_MSGTYPE_EMAIL, "no header end", CHARCODE_LATIN1);
  // Without an empty line the header never ends; the call reports 11 instead of sending the raw
  // mail.
  EXPECT_EQ(cc_get_message_body_to_send(cc, broken, OZM_MSGTYPE_EMAIL, &out, &charcode, nullptr),
            11);
  vbuf_freeptr(&out);

  // The HEADER option comes first, with a line feed of its own.
  vbuf_init0(&out);
  QE *headed = Qe(OZM_MSGTYPE_EMAIL, "hello", CHARCODE_LATIN1);
  // Option, added line feed and message together read "Subject: x", an empty line, "hello"; the
  // result is the 5 bytes of "hello". Without the added line feed there would be no empty line to
  // end the header.
  qe_option_add(headed, OZM_KEY_HEADER, "Subject: x\n");
  EXPECT_EQ(cc_get_message_body_to_send(cc, headed, OZM_MSGTYPE_EMAIL, &out, &charcode, nullptr), 0);
  EXPECT_EQ(vbuf_length(&out), 5u);
  vbuf_freeptr(&out);

  // A mail without header lines starts with its empty line; the rest is the body.
  for (const char *bare : {"\nbody", "\r\nbody"}) {
    vbuf_init0(&out);
    QE *noheader = Qe(OZM_MSGTYPE_EMAIL, bare, CHARCODE_LATIN1);
    EXPECT_EQ(cc_get_message_body_to_send(cc, noheader, OZM_MSGTYPE_EMAIL, &out, &charcode,
                                          nullptr),
              0)
        << bare;
    // Both line endings are dropped whole, so no stray carriage return or line feed leads the
    // body.
    EXPECT_EQ(str(out), "body");
    vbuf_freeptr(&out);
  }

  // A mail body beyond the parse limit is cut there, not refused.
  vbuf_init0(&out);
  QE *big = Qe(OZM_MSGTYPE_EMAIL, "Subject: x\n\n" + std::string(40000, 'a'), CHARCODE_LATIN1);
  // The mail has 12 + 40000 bytes; success with a shortened body is expected, not the error of an
  // unparsable mail.
  EXPECT_EQ(cc_get_message_body_to_send(cc, big, OZM_MSGTYPE_EMAIL, &out, &charcode, nullptr), 0);
  EXPECT_GT(vbuf_length(&out), 0u);
  EXPECT_LE(vbuf_length(&out), (uint32_t)CONNECTOR_MAIL_LIMIT);
  vbuf_freeptr(&out);

  // Only the first bytes up to the limit are read: headers that run past it do not parse.
  vbuf_init0(&out);
  QE *longhead = Qe(OZM_MSGTYPE_EMAIL, "X: " + std::string(CONNECTOR_MAIL_LIMIT, 'h') + "\n\nbody",
                    CHARCODE_LATIN1);
  // "X: " and the filler already exceed the limit by 3 bytes, so the empty line lies outside what
  // is read and the result is 11, as for a mail with no header end.
  EXPECT_EQ(cc_get_message_body_to_send(cc, longhead, OZM_MSGTYPE_EMAIL, &out, &charcode, nullptr),
            11);
  vbuf_freeptr(&out);
}

// ---- delivery reports ----

TEST_F(Body, DeliveryReportValueRequested) {
  // The rows fix the order of the sources: a copy mark ends the matter with 0, then FORCE_DLR_OUT,
  // then the message's own value, then DEFAULT_DLR_OUT. With FORCE_DLR_OUT=3 and a message value
  // of 1 the result is 3, but 0 once the message has an ORIGINAL_ID.
  struct Case {
    const char *what;
    const char *keys;
    int qe_dlr;         // -1 none
    int copy_key;       // ORIGINAL_ID / ORIGINAL_DLR or 0
    int want, forced;
    const char *line;   // null: none expected
  } const cases[] = {
      {"a copy asks nothing even when forced", "FORCE_DLR_OUT=3\n", 1, OZM_KEY_ORIGINAL_ID, 0, 0,
       nullptr},
      {"a copy by ORIGINAL_DLR alone asks nothing", "", 1, OZM_KEY_ORIGINAL_DLR, 0, 0, nullptr},
      {"forced wins over the message", "FORCE_DLR_OUT=3\n", 1, 0, 3, 1, "force dlr 3\n"},
      {"forced 0", "FORCE_DLR_OUT=0\n", 1, 0, 0, 1, "force dlr 0\n"},
      {"the message's own", "DEFAULT_DLR_OUT=2\n", 1, 0, 1, 0, "using QE->dlr 1\n"},
      {"the default without one", "DEFAULT_DLR_OUT=2\n", -1, 0, 2, 0, "using default dlr 2\n"},
  };
  for (const Case &k : cases) {
    connectors_free();
    connectorchild_t *cc = Smpp(k.keys);
    ASSERT_NE(cc, nullptr) << k.what;
    QE *qe = Qe(OZM_MSGTYPE_NORMAL, "hi");
    // A value of -1 leaves the option off, which is what makes the default apply.
    if (k.qe_dlr >= 0) qe_option_replaceint(qe, OZM_KEY_DLR, k.qe_dlr);
    if (k.copy_key != 0) qe_option_add(qe, k.copy_key, "77");
    int forced = 0;
    LogLines log;
    EXPECT_EQ(connector_getdlrvalue(cc, qe, &forced), k.want) << k.what;
    // The flag tells that the value came from FORCE_DLR_OUT; it is 1 for a forced 0 too, but stays
    // 0 for a copy even with the key set.
    EXPECT_EQ(forced, k.forced) << k.what;
    if (k.line != nullptr) {
      EXPECT_EQ(log.count(k.line), 1) << k.what << "\n" << log.text();
    }
  }
}

TEST_F(Body, StatusAfterSendAndOperationOfAnEvent) {
  connectorthread_t ct;
  // All flags off, so the first checks run without delivery-report support.
  memset(&ct, 0, sizeof ct);
  EXPECT_EQ(connector_ozm_status_after_send(&ct, 0), OZM_STATUS_FAILED);
  EXPECT_EQ(connector_ozm_status_after_send(&ct, 0x1000000), OZM_STATUS_DELIVERED);
  ct.connector_flags[1] = CONNECTOR_FLAG2_DLR_SUPPORT;
  // With report support the same result is merely relayed, since a report can still tell the final
  // outcome; without it, sent counts as delivered.
  EXPECT_EQ(connector_ozm_status_after_send(&ct, 0x1000000), OZM_STATUS_RELAYED);
  // Has every bit below 0x1000000 set and still counts as failed.
  EXPECT_EQ(connector_ozm_status_after_send(&ct, 0xFFFFFF), OZM_STATUS_FAILED);
  EXPECT_EQ(ozm_operation_from_connector_event(CONNECTOR_EVENT_SEND), OZM_SMSCOP_SEND);
  EXPECT_EQ(ozm_operation_from_connector_event(CONNECTOR_EVENT_RECEIVE), OZM_SMSCOP_NONE);
  EXPECT_TRUE(connector_generate_dlr(nullptr, nullptr, OZM_STATUS_DELIVERED));
  QE *qe = Qe(OZM_MSGTYPE_NORMAL, "x");
  qe_lock(qe);
  int busy = 0;
  // Tried from a second thread, because a recursive mutex would let its own holder in again;
  // trylock returns nonzero when the lock is taken.
  std::thread other([&] { busy = pthread_mutex_trylock(&qe->lock.mutex); });
  other.join();
  EXPECT_NE(busy, 0);  // held by this thread
  qe_unlock(qe);
  // Locking no message must return without touching a mutex.
  qe_lock(nullptr);
}

// ---- incoming throttling ----

TEST_F(Body, ThrottlingTakesRejectedAndDroppedMessages) {
  connectorchild_t *cc = SmppIn();
  ASSERT_NE(cc, nullptr);
  struct Case {
    throttling_verdict_t verdict;
    bool taken;
    int ret;
    size_t notified;
  } const cases[] = {{THROTTLING_PASS, false, 99, 0},
                     {THROTTLING_REROUTE, false, 99, 0},
                     {THROTTLING_REJECT, true, 17, 1},
                     {THROTTLING_DROP, true, 99, 1}};
  for (const Case &k : cases) {
    g_verdict = k.verdict;
    g_notified.clear();
    QE *qe = StoredQe();
    throttling_result_t result;
    throttling_result_init(&result);
    // 99 marks "not written": a rejection sets 17, while a dropped message is taken without
    // changing the caller's value.
    int ret = 99;
    EXPECT_EQ(cc_handled_by_throttling(cc, qe, &result, &ret), k.taken) << k.verdict;
    EXPECT_EQ(ret, k.ret) << k.verdict;
    EXPECT_EQ(g_notified.size(), k.notified) << k.verdict;
    if (k.verdict == THROTTLING_REJECT) {
      EXPECT_EQ(g_notified.at(0), "too fast!");
    }
    // A taken message has been freed by the call and left the store; one that is not taken is
    // still there.
    EXPECT_EQ(qe_leveldb_count(), k.taken ? 0 : 1) << k.verdict;
    // Ownership stays here when the message was not taken. Freeing it also empties the store,
    // which the count of the next row relies on.
    if (!k.taken) qe_free(qe);
    throttling_result_cleanup(&result);
  }
}

// ---- PARSEMESSAGE ----

TEST_F(Body, ParseMessageReplacesOptionsFromTheText) {
  connectorchild_t *cc = SmppIn("PARSEMESSAGE=KEYWORD DESTADDR MESSAGE\n");
  ASSERT_NE(cc, nullptr);
  QE *qe = Qe(OZM_MSGTYPE_NORMAL, "PIZZA 4915100 two large", CHARCODE_LATIN1);
  // An address already present, which must be replaced by the one from the text.
  qe_option_add(qe, OZM_KEY_DESTADDR, "1234");
  LogLines log;
  connector_parse_message(cc, qe);
  EXPECT_EQ(opt(qe, OZM_KEY_KEYWORD), "PIZZA");
  EXPECT_EQ(opt(qe, OZM_KEY_DESTADDR), "4915100");
  // The keyword stays in the text while the address is cut out of it: "PIZZA 4915100 two large"
  // becomes "PIZZA two large".
  EXPECT_EQ(opt(qe, OZM_KEY_MESSAGE), "PIZZA two large");
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, -1), CHARCODE_LATIN1);
  EXPECT_EQ(log.count("keyword PIZZA\n"), 1);
  EXPECT_EQ(log.count("parse 23 chars in charset 3 using 'KEYWORD DESTADDR MESSAGE'\n"), 1);

  // A UCS-2 text is read in ISO-8859-1; a long keyword is cut at 140.
  std::string word(200, 'K');
  std::string ucs2;
  // Puts a zero byte before each character, the big-endian form of UCS-2; the 205 characters
  // become 410 bytes.
  for (char ch : word + " 49 x") ucs2 += std::string("\0", 1) + ch;
  QE *wide = Qe(OZM_MSGTYPE_NORMAL, ucs2, CHARCODE_UCS2);
  connector_parse_message(cc, wide);
  EXPECT_EQ(opt(wide, OZM_KEY_KEYWORD), std::string(140, 'K'));
  EXPECT_EQ(opt(wide, OZM_KEY_DESTADDR), "49");
  // The message was rewritten from its Latin-1 reading, so the charcode must follow or the text
  // would be read as UCS-2 again.
  EXPECT_EQ(qe_option_getint(wide, OZM_KEY_CHARCODE, -1), CHARCODE_LATIN1);

  // A text in a charcode nobody knows is not parsed: the received text stays.
  QE *odd = Qe(OZM_MSGTYPE_NORMAL, "PIZZA 4915100 x", 77);
  LogLines oddlog;
  connector_parse_message(cc, odd);
  EXPECT_EQ(opt(odd, OZM_KEY_MESSAGE), "PIZZA 4915100 x");
  EXPECT_EQ(opt(odd, OZM_KEY_KEYWORD), "<none>");
  // The unknown charcode is kept as well, so text and charcode still belong together.
  EXPECT_EQ(qe_option_getint(odd, OZM_KEY_CHARCODE, -1), 77);
  EXPECT_EQ(oddlog.count("cannot read the text in charset 77\n"), 1) << oddlog.text();

  // GSM text is read in ISO-8859-1 like any other.
  QE *gsm = Qe(OZM_MSGTYPE_NORMAL, "PIZZA 4915100 \x10 x", CHARCODE_GSM);
  // 0x10 is a Greek delta in the GSM alphabet and has no ISO-8859-1 counterpart; the words before
  // it must be found all the same.
  connector_parse_message(cc, gsm);
  EXPECT_EQ(opt(gsm, OZM_KEY_KEYWORD), "PIZZA");
  EXPECT_EQ(opt(gsm, OZM_KEY_DESTADDR), "4915100");

  // Other types are left alone.
  QE *bin = Qe(OZM_MSGTYPE_BINARY, "PIZZA 4915100 x");
  connector_parse_message(cc, bin);
  EXPECT_EQ(opt(bin, OZM_KEY_KEYWORD), "<none>");
}

TEST_F(Body, ParseMessageOnAnMmsKeepsTheMessageAsReceived) {
  connectorchild_t *cc = SmppIn("PARSEMESSAGE=KEYWORD DESTADDR MESSAGE\n");
  ASSERT_NE(cc, nullptr);
  std::string mms("\x8c\x80\x98\x01", 4);
  QE *subject = Qe(OZM_MSGTYPE_MMS, mms);
  // No text part is scripted yet, so the words can only come from the subject.
  qe_option_add(subject, OZM_KEY_SUBJECT, "VOTE 777 yes");
  connector_parse_message(cc, subject);
  EXPECT_EQ(opt(subject, OZM_KEY_KEYWORD), "VOTE");
  EXPECT_EQ(opt(subject, OZM_KEY_DESTADDR), "777");
  EXPECT_EQ(opt(subject, OZM_KEY_MESSAGE), mms);
  // The text was read from elsewhere, so no charcode may be attached to the binary message.
  EXPECT_EQ(qe_option_getint(subject, OZM_KEY_CHARCODE, -1), -1);

  // Without a subject the text/plain part is parsed instead.
  g_mms_part = "QUIZ 42 b";
  QE *part = Qe(OZM_MSGTYPE_MMS, mms);
  LogLines log;
  connector_parse_message(cc, part);
  EXPECT_EQ(opt(part, OZM_KEY_KEYWORD), "QUIZ");
  EXPECT_EQ(opt(part, OZM_KEY_MESSAGE), mms);
  EXPECT_EQ(log.count("found text/plain part `QUIZ 42 b', len 9\n"), 1);

  // An MMS that came without a MESSAGE gets none from the model either.
  QE *bare = qe_create();
  qes_.push_back(bare);
  qe_option_replaceint(bare, OZM_KEY_MSGTYPE, OZM_MSGTYPE_MMS);
  qe_option_add(bare, OZM_KEY_SUBJECT, "VOTE 777 yes");
  connector_parse_message(cc, bare);
  EXPECT_EQ(opt(bare, OZM_KEY_KEYWORD), "VOTE");
  EXPECT_EQ(opt(bare, OZM_KEY_MESSAGE), "<none>");

  // A part in a charset nobody knows is not parsed.
  g_mms_part_charcode = 77;
  QE *odd = Qe(OZM_MSGTYPE_MMS, mms);
  LogLines oddlog;
  // The part still reads "QUIZ 42 b", so the charcode is the only reason that no keyword is found.
  connector_parse_message(cc, odd);
  EXPECT_EQ(opt(odd, OZM_KEY_KEYWORD), "<none>");
  EXPECT_EQ(opt(odd, OZM_KEY_MESSAGE), mms);
  EXPECT_EQ(oddlog.count("cannot read the text in charset 77\n"), 1) << oddlog.text();
  g_mms_part_charcode = 0;

  // With neither a subject nor a part there is no text to parse, and the message stays as it came.
  g_mms_part.clear();
  QE *none = Qe(OZM_MSGTYPE_MMS, mms);
  connector_parse_message(cc, none);
  EXPECT_EQ(opt(none, OZM_KEY_KEYWORD), "<none>");
  EXPECT_EQ(opt(none, OZM_KEY_MESSAGE), mms);
}

// ---- AUTOWAPPUSH_IN ----

// The push the stand-in encoders write: WSP header, WBXML head, href and text as inline strings.
std::string push(const QE *qe, const std::string &href, const std::string &text, int charset) {
  // The first byte comes from the message id, so the expected value can be built only after
  // connector_autowap has given the message its id.
  std::string out;
  out += (char)(qe_id_i(qe) & 0xff);
  // The pieces are built with explicit lengths because they hold NUL bytes; "\0\x03" as a plain
  // literal would add nothing.
  out += std::string("\x06\x01\xAE\x02\x05", 5);
  out += (char)charset;
  out += std::string("\0\x03", 2) + href + std::string("\0\x03", 2) + text + std::string("\0", 1);
  return out;
}

TEST_F(Body, TextWithAUrlBecomesAServiceIndication) {
  connectorchild_t *cc = SmppIn("AUTOWAPPUSH_IN=1\n");
  ASSERT_NE(cc, nullptr);
  struct Case {
    const char *what;
    std::string text;
    const char *href, *desc;
  } const cases[] = {
      {"words around the URL", "see http://x.example/a?b=1 now", "http://x.example/a?b=1",
       "see now"},
      {"only a URL: the whole text", "https://x.example/", "https://x.example/",
       "https://x.example/"},
      {"text before only", "go to\thttp://x.example/p", "http://x.example/p", "go to"},
      {"text after only", "http://x.example/p  then more ", "http://x.example/p", "then more"},
  };
  for (const Case &k : cases) {
    QE *qe = Qe(OZM_MSGTYPE_NORMAL, k.text, CHARCODE_LATIN1);
    LogLines log;
    connector_autowap(cc, qe);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGTYPE, -1), OZM_MSGTYPE_WAPPUSH) << k.what;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, -1), CHARCODE_8BIT) << k.what;
    // Qe() assigns no id; the conversion has to, since the push carries part of it.
    EXPECT_NE(qe_id_i(qe), 0) << k.what;
    EXPECT_EQ(opt(qe, OZM_KEY_MESSAGE), push(qe, k.href, k.desc, WAP_CHARSET_ISO8859_1))
        << k.what;
    EXPECT_EQ(log.count(std::string("extracted URL: `") + k.href + "'"), 1) << k.what;
    EXPECT_EQ(log.count(std::string("cleaned body: `") + k.desc + "'\n"), 1) << k.what;
  }
}

TEST_F(Body, AutowapLeavesOtherTextsAndTypes) {
  connectorchild_t *cc = SmppIn("AUTOWAPPUSH_IN=1\n");
  ASSERT_NE(cc, nullptr);
  // An ftp address does not count as a link, so the text is left alone.
  QE *plain = Qe(OZM_MSGTYPE_NORMAL, "no link here, ftp://x.example/ either", CHARCODE_LATIN1);
  connector_autowap(cc, plain);
  EXPECT_EQ(qe_option_getint(plain, OZM_KEY_MSGTYPE, -1), OZM_MSGTYPE_NORMAL);
  EXPECT_EQ(opt(plain, OZM_KEY_MESSAGE), "no link here, ftp://x.example/ either");

  QE *bin = Qe(OZM_MSGTYPE_BINARY, "http://x.example/");
  LogLines log;
  // The type decides before the text is looked at: this message is nothing but a URL and still
  // stays binary.
  connector_autowap(cc, bin);
  EXPECT_EQ(qe_option_getint(bin, OZM_KEY_MSGTYPE, -1), OZM_MSGTYPE_BINARY);
  EXPECT_EQ(log.count("will not handle msgtype 3\n"), 1);

  // UCS-2 is read as UTF-8 and pushed with the UTF-8 charset.
  std::string ucs2;
  for (char ch : std::string("hi http://x.example/")) ucs2 += std::string("\0", 1) + ch;
  QE *wide = Qe(OZM_MSGTYPE_NORMAL, ucs2, CHARCODE_UCS2);
  connector_autowap(cc, wide);
  // The charset in the push has to match the UTF-8 strings, unlike the Latin-1 cases above.
  EXPECT_EQ(opt(wide, OZM_KEY_MESSAGE), push(wide, "http://x.example/", "hi", WAP_CHARSET_UTF8));

  // A mail's body is looked at; one that does not parse stays as it is.
  QE *mail = Qe(OZM_MSGTYPE_EMAIL, "Subject: s\n\nread http://x.example/m", CHARCODE_LATIN1);
  connector_autowap(cc, mail);
  // The push replaces the whole mail, and the subject line does not show up in its description.
  EXPECT_EQ(opt(mail, OZM_KEY_MESSAGE), push(mail, "http://x.example/m", "read",
                                             WAP_CHARSET_ISO8859_1));
  QE *broken = Qe(OZM_MSGTYPE_EMAIL, "http://x.example/m", CHARCODE_LATIN1);
  connector_autowap(cc, broken);
  // There is a URL, but without an empty line no body can be found to search.
  EXPECT_EQ(qe_option_getint(broken, OZM_KEY_MSGTYPE, -1), OZM_MSGTYPE_EMAIL);

  // Without AUTOWAPPUSH_IN nothing is compiled and nothing happens.
  connectors_free();
  connectorchild_t *off = SmppIn();
  QE *qe = Qe(OZM_MSGTYPE_NORMAL, "see http://x.example/", CHARCODE_LATIN1);
  connector_autowap(off, qe);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGTYPE, -1), OZM_MSGTYPE_NORMAL);
}

// ---- pause ----

TEST_F(Body, PauseHoldsTheInstanceAndMovesTheHoldForwardOnly) {
  connectorchild_t *cc = Smpp();
  ASSERT_NE(cc, nullptr);
  connector_t *c = cc->connector;
  // Read before the call, so the hold cannot come out shorter than 30 seconds just because time
  // passed in between.
  struct timeval before;
  get_timing_tv(&before);
  const time_t now = before.tv_sec;
  connector_pause(cc, 30);
  // Thirty whole seconds from now, not from the start of this second.
  const double held = (c->holduntil.tv_sec - before.tv_sec) +
                      (c->holduntil.tv_usec - before.tv_usec) / 1e6;
  EXPECT_GE(held, 30.0);
  EXPECT_LT(held, 30.5);
  // The instance's limit is in whole seconds, so the range leaves room for rounding up and for a
  // second that ticks over during the call.
  EXPECT_GE(cc->maxfailedtime, now + 30);
  EXPECT_LE(cc->maxfailedtime, now + 32);
  EXPECT_GE(cc->maxfailedtime, c->holduntil.tv_sec);
  connector_pause(cc, 5);  // a shorter pause leaves the later hold alone
  // The two times part here: the instance's own limit follows the latest pause back to about 5
  // seconds, while the connector's hold keeps the later end.
  EXPECT_LE(cc->maxfailedtime, now + 7);
  EXPECT_GE(c->holduntil.tv_sec, now + 30);
  // A null instance is accepted and ignored.
  connector_pause(nullptr, 5);
}

// ---- plug-in chain ----

TEST_F(Body, PluginChainPassesRouteOnAndStopsAtTheFirstAnswer) {
  connectorchild_t *cc = SmppIn();
  ASSERT_NE(cc, nullptr);
  http_pluginconfig_t a{}, b{}, c{};
  vbuf_init0(&a.library);
  vbuf_init0(&b.library);
  vbuf_init0(&c.library);
  vbuf_set_slice(&b.library, slice_t{9, "second.so"});
  // The order must match g_script: the first plug-in sets a route, the second answers 5 without
  // one, and the third is there to show that it is not called.
  g_plugins = {&a, &b, &c};
  g_script = {{0, "route-a", "data-a"}, {5, "", ""}, {0, "never", "never"}};
  g_pluginseen.clear();
  pluginusage_t ua{&a, {}}, ub{&b, {}}, uc{&c, {}};
  vbuf_init0(&ua.arg);
  vbuf_init0(&ub.arg);
  vbuf_init0(&uc.arg);
  vbuf_set_slice(&ub.arg, slice_t{5, "arg=b"});

  pluginarg_t arg;
  // 7 is the function the double offers.
  pluginarg_init(&arg, 7, cc);
  pluginresponse_t *response = nullptr;
  arg.responsep = &response;
  // Only what the chain adds to the event log is searched below.
  std::string before = EventLog();
  // The loop does not stop by itself: the call for uc has to see the 5 left in arg.ret and return
  // without calling the plug-in.
  for (pluginusage_t *u : {&ua, &ub, &uc}) connector_plugincall(u, &arg);
  EXPECT_EQ(arg.ret, 5);
  ASSERT_EQ(g_pluginseen.size(), 2u);
  EXPECT_EQ(g_pluginseen[0].route, "");
  EXPECT_EQ(g_pluginseen[1].ccarg, "arg=b");
  // The first answer was kept in arg and went into the second request.
  EXPECT_EQ(g_pluginseen[1].route, "route-a");
  EXPECT_EQ(g_pluginseen[1].route_data, "data-a");
  EXPECT_EQ(str(arg.route), "route-a");  // an empty answer keeps what was saved
  EXPECT_NE(EventLog().substr(before.size()).find("RECEIVE ERR (info=\"5 second.so\")"),
            std::string::npos)
      << EventLog();
  pluginresponse_free_ptr(&response);
  pluginarg_destroy(&arg);

  // A function the plug-ins do not offer calls nothing.
  pluginarg_init(&arg, 8, cc);
  // Still holds the two requests of the chain, which would hide whether this call added one.
  g_pluginseen.clear();
  connector_plugincall(&ua, &arg);
  EXPECT_TRUE(g_pluginseen.empty());
  pluginarg_destroy(&arg);
  // The structs live on the stack, but their buffers were set up here and have to be freed here.
  for (vbuf_t *v : {&a.library, &b.library, &c.library, &ua.arg, &ub.arg, &uc.arg})
    vbuf_freeptr(v);
}

}  // namespace
