// Notifier rules: the NOTIFY value parser with its exact lines, rules made at connector creation,
// and the notices the four events send through the carrier connector (texts, destination, extra
// options, one notice per interval, a missing carrier, and a queue-size notice carried by its own
// connector, which must not notify again while it is inserted).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/log/notifiertype.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"

namespace {

// ---- the parser ----

struct ParseCase {
  const char *value;
  bool ok;
  notifier_type_t type;
  int threshold;
  int interval;
  const char *connector;
  const char *destaddr;
  int option_key;  // 0: no option expected
  const char *option_value;
  const char *line;  // a logged line that must appear
};

const ParseCase kParseCases[] = {
    {"STATECHANGE:5m:smsc1:4912345", true, NOTIFIER_STATE_CHANGE, 0, 300, "smsc1", "4912345", 0,
     nullptr,
     "has type 0 (value 0) and interval 300, notify via `smsc1' to `4912345'"},
    {"QUEUESIZE>100:60s:out:49100", true, NOTIFIER_QUEUE_SIZE_OVER, 100, 60, "out", "49100", 0,
     nullptr, "has type 1 (value 100) and interval 60, notify via `out' to `49100'"},
    {"FLOOD:10:out:49100:PRIORITY=1", true, NOTIFIER_FLOOD, 0, 10, "out", "49100",
     OZM_KEY_PRIORITY, "1", "has type 2 (value 0) and interval 10"},
    {"QUEUESIZE>99999999999999999999:1:c:d", true, NOTIFIER_QUEUE_SIZE_OVER, 2147483647, 1, "c",
     "d", 0, nullptr, "has type 1 (value 2147483647)"},
    {"T:99999999999999999999m:c:d", true, NOTIFIER_THROTTLE, 0, 1000000000, "c", "d", 0, nullptr,
     "has type 3"},
    {"T:2m:c:d", true, NOTIFIER_THROTTLE, 0, 120, "c", "d", 0, nullptr, "has type 3"},
    {"STATE:1:c:d", true, NOTIFIER_STATE_CHANGE, 0, 1, "c", "d", 0, nullptr, "has type 0"},
    {":1:c:d", true, NOTIFIER_STATE_CHANGE, 0, 1, "c", "d", 0, nullptr, "has type 0"},
    {"FLOOD:0:c:d", true, NOTIFIER_FLOOD, 0, 1, "c", "d", 0, nullptr,
     "notifier_parse_from_str: notifier interval 0 in `FLOOD:0:c:d' raised to 1 second"},
    {"QUEUE>10:1:c:d", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: unknown notifier type `QUEUE>'"},
    {"FLOODS:1:c:d", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: unknown notifier type `FLOODS'"},
    {"STATECHANGE:10x:c:d", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: unknown time unit x in `STATECHANGE:10x:c:d'"},
    {"STATECHANGE:10ms:c:d", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: invalid separator `s' after interval in `STATECHANGE:10ms:c:d'"},
    {"QUEUESIZE>1x:1:c:d", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: invalid separator `x' after interval in `QUEUESIZE>1x:1:c:d'"},
    {"STATECHANGE:10:smsc1", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: notifier config `STATECHANGE:10:smsc1' missing one or more "
     "fields"},
    {"FLOOD:1:c:d:", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "missing one or more fields"},
    {"FLOOD:1:c:d:ROUTE=x", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: invalid option name `ROUTE'"},
    {"FLOOD:1:c:d:NOSUCHKEY=x", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: invalid option name `NOSUCHKEY'"},
    {"FLOOD:1:c:d:PRI-ORITY=1", false, NOTIFIER_STATE_CHANGE, 0, 0, nullptr, nullptr, 0, nullptr,
     "notifier_parse_from_str: invalid character `-' in option name in `FLOOD:1:c:d:PRI-ORITY=1'"},
};

class NotifierParse : public testing::Test {
 protected:
  void SetUp() override { ozm_init_options(); }
};

TEST_F(NotifierParse, ValuesGiveTheirRuleOrTheirLine) {
  for (const ParseCase &tc : kParseCases) {
    SCOPED_TRACE(tc.value);
    LogLines log;
    notifier_type_t type = NOTIFIER_TYPE_COUNT;
    notifier_t *n = notifier_create_from_str(tc.value, &type);
    EXPECT_EQ(log.count(std::string("notifier_parse_from_str: parse `") + tc.value + "'"), 1);
    EXPECT_EQ(log.count(tc.line), 1) << log.text();
    ASSERT_EQ(n != nullptr, tc.ok);
    if (n == nullptr) continue;
    EXPECT_EQ(type, tc.type);
    EXPECT_EQ(n->value, tc.threshold);
    EXPECT_EQ(n->interval, tc.interval);
    EXPECT_STREQ(vbuf_tostring(&n->connector), tc.connector);
    EXPECT_STREQ(vbuf_tostring(&n->destaddr), tc.destaddr);
    EXPECT_EQ(n->not_before.tv_sec, 0);
    if (tc.option_key != 0) {
      ASSERT_EQ(ozm_oh_noptions(&n->oh), 1);
      EXPECT_STREQ(ozm_oh_get(&n->oh, tc.option_key), tc.option_value);
    } else {
      EXPECT_EQ(ozm_oh_noptions(&n->oh), 0);
    }
    notifier_free(n);
  }
  notifier_type_t type = NOTIFIER_TYPE_COUNT;
  EXPECT_EQ(notifier_create_from_str("", &type), nullptr);
  EXPECT_EQ(notifier_create_from_str(nullptr, &type), nullptr);
}

// ---- connectors with rules ----

class Notify : public ConnectorConfTest {
 protected:
  void TearDown() override {
    for (const char *name : {"smsc1", "out"}) Drain(name);
    ConnectorConfTest::TearDown();
  }
  // The notices are only queued here: nothing is saved to a message store.
  int Run(const std::string &text) { return Create("PERSISTFILES=0\n" + text); }
  static connector_t *Find(const char *name) {
    return connector_find(slice_t{(uint32_t)strlen(name), name});
  }
  static int Rules(const char *name, notifier_type_t type) {
    connector_t *c = Find(name);
    return c != nullptr ? pbuf_size(&c->notifiers.lists[type]) : -1;
  }
  // The notices queued on that connector, oldest first (taken out of its queue).
  struct Notice {
    std::string text, destaddr, route;
    int priority;
  };
  static std::vector<Notice> Drain(const char *name) {
    std::vector<Notice> out;
    connector_t *c = Find(name);
    if (c == nullptr || c->queue == nullptr) return out;
    while (QE *qe = static_cast<QE *>(list_extractfirst(c->queue))) {
      const char *text = qe_option_get(qe, OZM_KEY_MESSAGE);
      const char *dest = qe_option_get(qe, OZM_KEY_DESTADDR);
      const char *route = qe_option_get(qe, OZM_KEY_ROUTE);
      out.push_back({text ? text : "", dest ? dest : "", route ? route : "",
                     qe_option_getint(qe, OZM_KEY_PRIORITY, -1)});
      qe_free(qe);
    }
    return out;
  }
  // Every rule of the type may fire again.
  static void Rewind(const char *name, notifier_type_t type) {
    connector_t *c = Find(name);
    for (int i = 0; i < pbuf_size(&c->notifiers.lists[type]); i++)
      static_cast<notifier_t *>(pbuf_getat(&c->notifiers.lists[type], i))->not_before = {0, 0};
  }

  static constexpr const char *kCarrier =
      "CONNECTOR smsc1 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
      "ADDRESS=127.0.0.1:2775\n>\n";
};

TEST_F(Notify, CreationMakesTheRulesUpToTheFirstBadValue) {
  LogLines log;
  ASSERT_EQ(Run(std::string(kCarrier) +
                "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                "ADDRESS=127.0.0.1:2776\n"
                "NOTIFY=STATECHANGE:5m:smsc1:4912345\nNOTIFY=QUEUE>10:1:smsc1:1\n"
                "NOTIFY=FLOOD:10:smsc1:49100\n>\n"),
            0);
  EXPECT_EQ(log.count("notifier_create_from_list: creating 3 notifiers"), 1);
  EXPECT_EQ(log.count("notifier_parse_from_str: unknown notifier type `QUEUE>'"), 1);
  EXPECT_EQ(Rules("out", NOTIFIER_STATE_CHANGE), 1);
  EXPECT_EQ(Rules("out", NOTIFIER_QUEUE_SIZE_OVER), 0);
  EXPECT_EQ(Rules("out", NOTIFIER_FLOOD), 0);  // after the bad value: not parsed
  EXPECT_EQ(Rules("smsc1", NOTIFIER_STATE_CHANGE), 0);
}

TEST_F(Notify, EventsSendTheirNoticeOncePerInterval) {
  ASSERT_EQ(Run(std::string(kCarrier) +
                "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                "ADDRESS=127.0.0.1:2776\n"
                "NOTIFY=STATECHANGE:5m:smsc1:4912345\n"
                "NOTIFY=FLOOD:10:smsc1:49100:PRIORITY=1\n"
                "NOTIFY=THROTTLE:1m:smsc1:49200\n"
                "NOTIFY=STATECHANGE:1:gone:4900\n>\n"),
            0);
  connector_t *out = Find("out");
  ASSERT_NE(out, nullptr);
  connectorchild_t *cc = connector_createchild(out);
  ASSERT_NE(cc, nullptr);
  const std::string inst = cc->nameno;
  struct Case {
    const char *what;
    notifier_type_t type;
    void (*fire)(connectorchild_t *);
    const char *text;  // after "<instance>" where the text has "%s"
    const char *destaddr;
    int priority;
    const char *line;
  } cases[] = {
      {"state", NOTIFIER_STATE_CHANGE,
       [](connectorchild_t *c) { notify_state_change(c, ZRTTHREADSTATE_BOUND); },
       "Connector instance %s has new state ", "4912345", 0, "new state 0x"},
      {"flood", NOTIFIER_FLOOD, [](connectorchild_t *c) { notify_flood(c, 5, "49777"); },
       "Flooding on %s to destination 49777.\n", "49100", 1, "flooding by `' to `49777'"},
      {"throttle", NOTIFIER_THROTTLE, [](connectorchild_t *c) { notify_throttle(c, 4, "slow"); },
       "Throttling policy slow activated on %s.\n", "49200", 0, "throttle `slow' activated"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string text = tc.text;
    text.replace(text.find("%s"), 2, inst);
    if (tc.type == NOTIFIER_STATE_CHANGE)
      text += std::string(connector_getstatestr(ZRTTHREADSTATE_BOUND)) + ".\n";
    {
      LogLines log;
      tc.fire(cc);
      EXPECT_EQ(log.count(inst + " " + tc.line), 1) << log.text();
    }
    std::vector<Notice> got = Drain("smsc1");
    ASSERT_EQ(got.size(), 1u);  // the rule carried by a missing connector sends nothing
    EXPECT_EQ(got[0].text, text);
    EXPECT_EQ(got[0].destaddr, tc.destaddr);
    EXPECT_EQ(got[0].route, "smsc1");
    EXPECT_EQ(got[0].priority, tc.priority);
    tc.fire(cc);  // within the interval
    EXPECT_EQ(Drain("smsc1").size(), 0u);
    Rewind("out", tc.type);
    tc.fire(cc);
    EXPECT_EQ(Drain("smsc1").size(), 1u);
  }
  // A flood without destination, and events of a type without rules, send nothing.
  notify_flood(cc, 0, "");
  notify_queue_size(cc);
  EXPECT_EQ(Drain("smsc1").size(), 0u);
}

TEST_F(Notify, FloodNoticeNamesTheUser) {
  ASSERT_EQ(Run(std::string(kCarrier) +
                "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                "ADDRESS=127.0.0.1:2776\nNOTIFY=F:10:smsc1:49100\n>\n"),
            0);
  connectorchild_t *cc = connector_createchild(Find("out"));
  ASSERT_NE(cc, nullptr);
  vbuf_set_slice(&cc->username_buf, slice_from_str("alice"));
  cc->username = const_cast<char *>(vbuf_tostring(&cc->username_buf));
  notify_flood(cc, 3, "491");
  std::vector<Notice> got = Drain("smsc1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, std::string("Flooding by alice on ") + cc->nameno + " to destination 491.\n");
  cc->username = nullptr;
}

// The carrier is the connector itself and the interval 0 (raised to 1 s): the 3rd entry fires the
// notice, whose own insertion must not fire it again.
TEST_F(Notify, QueueSizeNoticeOnItsOwnConnectorFiresOnce) {
  LogLines log;
  ASSERT_EQ(Run("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                "ADDRESS=127.0.0.1:2776\nNOTIFY=QUEUESIZE>2:0:out:49100\n>\n"),
            0);
  EXPECT_EQ(log.count("notifier interval 0 in `QUEUESIZE>2:0:out:49100' raised to 1 second"), 1);
  LogLines routed;
  connector_t *out = Find("out");
  ASSERT_NE(out, nullptr);
  connectorchild_t *cc = connector_createchild(out);
  ASSERT_NE(cc, nullptr);
  for (int i = 0; i < 4; i++) {
    QE *qe = connector_createqe(cc);
    ASSERT_NE(qe, nullptr);
    qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
    EXPECT_EQ(connector_routeto(cc, qe, 1, out, nullptr), 0);
  }
  std::vector<Notice> got = Drain("out");
  ASSERT_EQ(got.size(), 5u);
  int notices = 0;
  for (const Notice &n : got) {
    if (n.text == "hello") continue;
    notices++;
    EXPECT_EQ(n.text, "Connector out has queue size 3.\n");
    EXPECT_EQ(n.destaddr, "49100");
  }
  EXPECT_EQ(notices, 1);
  // The four entries checked the rule; the notice's own insertion did not.
  EXPECT_EQ(routed.count("queue size changed, checking 1 notifiers"), 4);
}

}  // namespace
