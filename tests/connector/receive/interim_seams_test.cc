// The interim seams on connectors built from server.cfg, with the LevelDB message store: the
// orphan list's walk and search, the end of a failed message, and the order of the incoming
// throttling checks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <time.h>

#include "tests/support/accessuser_fixture.h"
#include "base/thread/deadline.h"
#include "base/list.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/receive/seams.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/orphans.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"

namespace {

// What the doubles below saw.
struct Seen {
  std::vector<std::string> throttle_names;  // rule names asked, "" for the general rules
  std::map<std::string, throttling_verdict_t> verdicts;  // by name; absent = pass
  std::vector<int> terminated;  // error codes of ended messages
  std::vector<ozm_status_t> statuses;
  std::vector<int> event_flags;  // of ended messages
  std::vector<time_t> now;       // the second each throttle check was asked for
};
Seen g_seen;

}  // namespace

// Doubles: the throttling rules and the end of a message.
throttling_verdict_t throttling_check(slice_t name, QE *, int, time_t now, throttling_result_t *) {
  g_seen.now.push_back(now);
  std::string n(name.ptr != nullptr ? name.ptr : "", name.len);
  g_seen.throttle_names.push_back(n);
  auto it = g_seen.verdicts.find(n);
  return it != g_seen.verdicts.end() ? it->second : THROTTLING_PASS;
}
throttling_verdict_t throttling_check_list(const pbuf_t *names, QE *qe, int incoming, time_t now,
                                           throttling_result_t *result) {
  for (int i = 0; names != nullptr && i < pbuf_size(names); i++) {
    const vbuf_t *name = static_cast<const vbuf_t *>(pbuf_getat(names, i));
    throttling_verdict_t v = throttling_check(slice_from_vbuf(name), qe, incoming, now, result);
    if (v != THROTTLING_PASS) return v;
  }
  return THROTTLING_PASS;
}
void connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int event_flags,
                            ozm_status_t status, int errorcode, const char *) {
  g_seen.event_flags.push_back(event_flags);
  g_seen.terminated.push_back(errorcode);
  g_seen.statuses.push_back(status);
  qe_free(qe);
}

namespace {

constexpr const char *kConnectors =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "THROTTLE_IN=first\nTHROTTLE_IN=second\n>\n";

int take_orphan_by_id(QE *qe, void *arg) {
  return std::string(qe_id_s(qe)) == *static_cast<std::string *>(arg);
}

class Seams : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    g_seen = Seen();
  }
  void TearDown() override {
    out_ = in_ = nullptr;
    cc_ = nullptr;
    QueueTest::TearDown();
  }
  // Connectors from server.cfg with these general keys first.
  void Configure(const std::string &general) {
    ASSERT_EQ(Create(general + kConnectors), 0);
    out_ = connector_find(slice_from_str("out"));
    in_ = connector_find(slice_from_str("in"));
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(in_, nullptr);
    cc_ = connector_getdummychild(in_);
  }
  connector_t *out_ = nullptr;
  connector_t *in_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

// ---- the orphan list ----

TEST_F(Seams, OrphansAreWalkedInOrderAndExtractedByMatch) {
  Configure("ORPHANSSIZE=0\n");
  std::vector<std::string> given;
  for (const char *dest : {"491", "492", "493"}) {
    QE *qe = QueueMessage(dest);
    ASSERT_EQ(qe_db_getid(qe), 0);
    given.push_back(qe_id_s(qe));
    orphan_add(qe, 0);
  }
  EXPECT_EQ(OrphanIds(), given);  // no limit, arrival order
  std::string wanted = given[1];
  QE *qe = orphans_extract(take_orphan_by_id, &wanted);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(wanted, qe_id_s(qe));
  qe_free(qe);
  EXPECT_EQ(orphans_extract(take_orphan_by_id, &wanted), nullptr);
  EXPECT_EQ(OrphanIds(), (std::vector<std::string>{given[0], given[2]}));
  orphans_flush(0);
  EXPECT_TRUE(OrphanIds().empty());
}

// ---- ending and failing ----

TEST_F(Seams, FailedOperationEndsTheMessageFailedWithItsStatusAsCode) {
  Configure("");
  // 69 (submit failed): not one of the statuses after which an SMPP connector holds and retries.
  connector_retry_or_terminate(cc_, QueueMessage("491"), OZM_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0,
                               69, "gone");
  ASSERT_EQ(g_seen.terminated, std::vector<int>{69});
  EXPECT_EQ(g_seen.statuses[0], OZM_STATUS_FAILED);
  // The caller's event flags go with it (a quiet end stays quiet).
  connector_retry_or_terminate(cc_, QueueMessage("492"), OZM_SMSCOP_SEND, CONNECTOR_EVENT_SEND,
                               0x4000000, 8, nullptr);
  EXPECT_EQ(g_seen.event_flags, (std::vector<int>{0, 0x4000000}));
}

// ---- incoming throttling ----

TEST_F(Seams, ThrottleInAsksGeneralThenConnectorThenUserRulesAndStopsAtTheFirstVerdict) {
  Configure("");
  accessuser_t *au = test_accessuser("alice");
  vbuf_append(&au->throttleName, "mine");
  cc_->au = au;
  set_time_offset(3600);
  struct Case {
    const char *refusing;  // the rule that refuses; null: all pass
    throttling_verdict_t verdict;
    std::vector<std::string> asked;
  } cases[] = {
      {nullptr, THROTTLING_PASS, {"", "first", "second", "mine"}},
      {"", THROTTLING_REJECT, {""}},
      {"second", THROTTLING_DROP, {"", "first", "second"}},
      {"mine", THROTTLING_REROUTE, {"", "first", "second", "mine"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.refusing != nullptr ? c.refusing : "(none)");
    g_seen = Seen();
    if (c.refusing != nullptr) g_seen.verdicts[c.refusing] = c.verdict;
    throttling_result_t result;
    throttling_result_init(&result);
    QE *qe = QueueMessage("491");
    EXPECT_EQ(cc_throttle_in(cc_, qe, &result), c.verdict);
    EXPECT_EQ(g_seen.throttle_names, c.asked);
    for (time_t now : g_seen.now) {
      EXPECT_GE(now, time(nullptr) + 3600);  // the gateway's clock with its offset
      EXPECT_LE(now, time(nullptr) + 3601);
    }
    qe_free(qe);
    throttling_result_cleanup(&result);
  }
  set_time_offset(0);
  cc_->au = nullptr;
  accessuser_free(au);
}

}  // namespace
