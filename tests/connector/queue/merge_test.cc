// Reassembly of concatenated parts on connectors built from server.cfg: completion in any order,
// duplicate part numbers with and without REJECT_UNMATCHED_FRAGMENTS, parts that pass unmerged
// (bad or missing concatenation values from the header), parts of different users kept apart,
// expiry and renewal on the wall clock, and entries that go when their last part leaves.
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tree.h"
#include "config/dynconf3.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/queue/merge.h"
#include "connector/receive/seams.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "tests/connector/connectors_fixture.h"

namespace {

struct Report {
  int status, protocol_status;
  std::string text;
};
struct Ended {
  int status, error, event;
};
struct Seen {
  std::vector<Report> reports;  // dlr_send
  std::vector<int> registered;  // dlr_add values
  std::vector<Ended> ended;     // connector_terminateqe
};
Seen g_seen;

}  // namespace

void dlr_send(connectorchild_t *, QE *, int status, int protocol_status, const char *error) {
  g_seen.reports.push_back({status, protocol_status, error != nullptr ? error : ""});
}
void dlr_add(connectorchild_t *, QE *, dlrvalue_t value) { g_seen.registered.push_back(value); }
void connector_terminateqe(connectorchild_t *, QE *qe, connector_event_t event, int,
                           ozm_status_t status, int errorcode) {
  g_seen.ended.push_back({static_cast<int>(status), errorcode, static_cast<int>(event)});
  qe_free0(qe);
}

namespace {

constexpr const char *kConfig =
    "MERGE_EXPIRES=10\n"
    "CONNECTOR join <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MERGE=1\n>\n"
    "CONNECTOR strict <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MERGE=1\nREJECT_UNMATCHED_FRAGMENTS=1\nDLR_SUPPORT=1\n>\n"
    "CONNECTOR plain <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";

constexpr time_t kT0 = 1700000000;

class Merge : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_seen = Seen();
    ASSERT_EQ(Create(kConfig), 0);
  }
  void TearDown() override {
    // Whatever a test left held is released and freed, so the sanitizer sees every part.
    for (const char *name : {"join", "strict"}) {
      connectorchild_t *cc = Instance(name);
      if (cc == nullptr) continue;
      for (int i = 0; i < 1000 && tree_count(cc->connector->parts) > 0; i++)
        qe_free0(connector_merge_expired(cc, kT0 + 100000 + i));
      EXPECT_EQ(tree_count(cc->connector->parts), 0) << name;
    }
    ConnectorsTest::TearDown();
  }
  // Part seq of max of the message ref from user to 4915100000, with its text.
  static QE *Part(int seq, int max, const std::string &text, int ref = 7,
                  const char *user = "alice") {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_USERNAME, user);
    qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatseq = seq;
    qe->udh->concatmax = max;
    EXPECT_EQ(qe_db_getid(qe), 0);
    return qe;
  }
  static std::string Text(const QE *qe) {
    slice_t s = qe_text_slice(&qe->message);
    return s.ptr != nullptr ? std::string(s.ptr, s.len) : std::string();
  }
  static int Entries(connectorchild_t *cc) { return tree_count(cc->connector->parts); }
  // A joined message with its parts, all freed.
  static void FreeJoined(QE *joined) {
    const qe_more_t *more = qe_more_ro(joined);
    for (int i = 0; i < pbuf_size(more->parts); i++)
      qe_free0(static_cast<QE *>(pbuf_getat(more->parts, i)));
    qe_free0(joined);
  }
};

// Parts arriving in any order join when the last one arrives; the entry goes with the join.
TEST_F(Merge, PartsJoinInPartOrderWhateverTheArrivalOrder) {
  struct Case {
    std::vector<int> order;
  } cases[] = {{{1, 3, 2}}, {{3, 2, 1}}, {{1, 2, 3}}, {{2, 3, 1}}};
  const char *texts[] = {"", "aaa", "bbbb", "cc"};
  connectorchild_t *cc = Instance("join");
  ASSERT_NE(cc, nullptr);
  for (const Case &c : cases) {
    LogLines log;
    std::vector<QE *> parts(4, nullptr);
    QE *joined = nullptr;
    for (size_t i = 0; i < c.order.size(); i++) {
      const int seq = c.order[i];
      parts[seq] = Part(seq, 3, texts[seq]);
      QE *out = connector_merge(cc, parts[seq], kT0);
      if (i + 1 < c.order.size()) {
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(qe_ismerging(parts[seq]));
        EXPECT_EQ(Entries(cc), 1);
      } else {
        joined = out;
      }
    }
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(Entries(cc), 0);
    EXPECT_EQ(Text(joined), "aaabbbbcc");
    EXPECT_FALSE(qe_ismerging(joined));
    EXPECT_STRNE(qe_id_s(joined), "");
    for (int seq = 1; seq <= 3; seq++) {
      EXPECT_STRNE(qe_id_s(joined), qe_id_s(parts[seq]));
      EXPECT_FALSE(qe_ismerging(parts[seq]));
    }
    const qe_more_t *more = qe_more_ro(joined);
    ASSERT_EQ(pbuf_size(more->parts), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(pbuf_getat(more->parts, i), parts[i + 1]);
    EXPECT_STREQ(qe_option_get(joined, OZM_KEY_USERNAME), "alice");
    ASSERT_NE(joined->udh, nullptr);
    EXPECT_EQ(joined->udh->concatref, -1);
    EXPECT_EQ(joined->udh->concatseq, -1);
    EXPECT_EQ(joined->udh->concatmax, -1);
    const std::string &text = log.text();
    EXPECT_NE(text.find("Found all 3 parts for qe"), std::string::npos) << text;
    EXPECT_NE(text.find("total length 9"), std::string::npos) << text;
    EXPECT_NE(text.find("has merged body from 3 parts, total length 9"), std::string::npos);
    FreeJoined(joined);
  }
}

// A part number seen twice: without the reject key the held copy is sent alone and the new one
// waits; with it the new copy is discarded with a DELETED report.
TEST_F(Merge, DuplicatePartNumber) {
  {
    connectorchild_t *cc = Instance("join");
    ASSERT_NE(cc, nullptr);
    QE *first = Part(2, 2, "old");
    QE *second = Part(2, 2, "new");
    EXPECT_EQ(connector_merge(cc, first, kT0), nullptr);
    EXPECT_EQ(connector_merge(cc, second, kT0), first);
    EXPECT_FALSE(qe_ismerging(first));
    EXPECT_TRUE(qe_ismerging(second));
    qe_free0(first);
    QE *joined = connector_merge(cc, Part(1, 2, "x-"), kT0);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(Text(joined), "x-new");
    FreeJoined(joined);
    EXPECT_TRUE(g_seen.reports.empty());
  }
  {
    connectorchild_t *cc = Instance("strict");
    ASSERT_NE(cc, nullptr);
    LogLines log;
    QE *first = Part(2, 2, "old");
    EXPECT_EQ(connector_merge(cc, first, kT0), nullptr);
    EXPECT_EQ(connector_merge(cc, Part(2, 2, "new"), kT0), nullptr);  // freed
    ASSERT_EQ(g_seen.reports.size(), 1u);
    EXPECT_EQ(g_seen.reports[0].status, OZM_STATUS_DELETED);
    EXPECT_EQ(g_seen.reports[0].protocol_status, 15);
    EXPECT_EQ(g_seen.reports[0].text, "duplicate");
    EXPECT_EQ(log.count("part 1 has already been seen in message " + std::string(qe_id_s(first)) +
                        ", discarding duplicate message fragment"),
              1);
    QE *joined = connector_merge(cc, Part(1, 2, "x-"), kT0);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(Text(joined), "x-old");
    FreeJoined(joined);
  }
}

// Concatenation values that do not describe a part of several never enter a slot, nor index
// one on release (a sanitizer build shows an access outside 1..count).
TEST_F(Merge, PartsWithBadConcatenationValuesPassUnmerged) {
  struct Case {
    const char *connector;
    int seq, max;  // seq -9: no header at all
    const char *line;
  } cases[] = {
      {"join", 0, 3, "has invalid concat info, leaving"},
      {"join", 4, 3, "has invalid concat info, leaving"},
      {"join", -1, 3, "has invalid concat info, leaving"},
      {"join", 300, 300, "has invalid concat info, leaving"},
      {"join", 1, 256, "has invalid concat info, leaving"},
      {"join", 1, 1, "doesn't have multiple parts, leaving"},
      {"join", 1, -1, "doesn't have multiple parts, leaving"},
      {"join", -9, 0, "has no udh, leaving"},
      {"plain", 1, 2, "gets key"},  // MERGE off: nothing is collected
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.seq) + " of " + std::to_string(c.max));
    connectorchild_t *cc = Instance(c.connector);
    ASSERT_NE(cc, nullptr);
    LogLines log;
    QE *qe = Part(c.seq, c.max, "text");
    if (c.seq == -9) {
      udh_free(qe->udh);
      qe->udh = nullptr;
    }
    EXPECT_EQ(connector_merge(cc, qe, kT0), qe);
    EXPECT_FALSE(qe_ismerging(qe));
    connector_queue_delete(cc, qe);
    EXPECT_EQ(Entries(cc), 0);
    if (strcmp(c.connector, "plain") == 0)
      EXPECT_EQ(log.count(c.line), 0);
    else
      EXPECT_GE(log.count(c.line), 1) << log.text();
    qe_free0(qe);
  }
  // The largest count one header byte can carry still collects, in its last slot too.
  connectorchild_t *cc = Instance("join");
  QE *last = Part(255, 255, "z");
  EXPECT_EQ(connector_merge(cc, last, kT0), nullptr);
  connector_queue_delete(cc, last);
  EXPECT_EQ(Entries(cc), 0);
  qe_free0(last);
}

// Equal addresses, reference and count from two users are two messages.
TEST_F(Merge, PartsOfDifferentUsersAreNotJoined) {
  connectorchild_t *cc = Instance("join");
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(connector_merge(cc, Part(1, 2, "alice-1 ", 7, "alice"), kT0), nullptr);
  EXPECT_EQ(connector_merge(cc, Part(2, 2, "bob-2", 7, "bob"), kT0), nullptr);
  EXPECT_EQ(Entries(cc), 2);
  QE *joined = connector_merge(cc, Part(2, 2, "alice-2", 7, "alice"), kT0);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(Text(joined), "alice-1 alice-2");
  EXPECT_EQ(Entries(cc), 1);
  FreeJoined(joined);
  joined = connector_merge(cc, Part(1, 2, "bob-1 ", 7, "bob"), kT0);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(Text(joined), "bob-1 bob-2");
  EXPECT_STREQ(qe_option_get(joined, OZM_KEY_USERNAME), "bob");
  FreeJoined(joined);
}

// A lone part is released on the first scan MERGE_EXPIRES seconds after the last part of its key
// arrived (a later part renews the entry), sent alone or rejected; the entry goes with its last
// part.
TEST_F(Merge, ExpiryReleasesLonePartsAfterTheLastArrival) {
  struct Case {
    const char *connector;
    std::vector<std::pair<int, time_t>> arrivals;  // part number of 3, arrival offset
    std::vector<time_t> quiet;                     // scans that release nothing
    time_t release;                                // first scan that releases
  } cases[] = {
      {"join", {{1, 0}}, {0, 5, 9}, 10},
      {"join", {{1, 0}, {3, 6}}, {10, 15}, 16},
      {"strict", {{2, 0}}, {9}, 10},
      {"strict", {{1, 0}, {2, 4}}, {13}, 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.connector) + " release at " + std::to_string(c.release));
    connectorchild_t *cc = Instance(c.connector);
    ASSERT_NE(cc, nullptr);
    cc->connector->expire_merge_after = 0;
    g_seen = Seen();
    for (auto [seq, at] : c.arrivals) {
      QE *qe = Part(seq, 3, "p");
      qe_option_replaceint(qe, OZM_KEY_DLR, 1);
      EXPECT_EQ(connector_merge(cc, qe, kT0 + at), nullptr);
    }
    for (time_t at : c.quiet) EXPECT_EQ(connector_merge_expired(cc, kT0 + at), nullptr);
    EXPECT_TRUE(g_seen.ended.empty());
    const bool strict = strcmp(c.connector, "strict") == 0;
    for (size_t i = 0; i < c.arrivals.size(); i++) {
      LogLines log;
      QE *out = connector_merge_expired(cc, kT0 + c.release);
      EXPECT_GE(log.count("found qe `"), 1) << log.text();
      if (strict) {
        EXPECT_EQ(out, nullptr);
      } else {
        ASSERT_NE(out, nullptr);
        EXPECT_FALSE(qe_ismerging(out));
        EXPECT_EQ(out->udh->concatseq, c.arrivals[i].first);
        qe_free0(out);
      }
      EXPECT_EQ(Entries(cc), i + 1 < c.arrivals.size() ? 1 : 0);
    }
    if (strict) {
      ASSERT_EQ(g_seen.ended.size(), c.arrivals.size());
      for (const Ended &e : g_seen.ended) {
        EXPECT_EQ(e.status, OZM_STATUS_REJECTED);
        EXPECT_EQ(e.error, 15);
        EXPECT_EQ(e.event, CONNECTOR_EVENT_RECEIVE);
      }
      EXPECT_EQ(g_seen.registered.size(), c.arrivals.size());
    }
    EXPECT_EQ(connector_merge_expired(cc, kT0 + c.release + 1), nullptr);
  }
}

// Unmatched fragments do not pile up: once expiry has released every held part no entry is
// left, and a later part of a key makes a fresh entry.
TEST_F(Merge, ExpiryLeavesNoEntriesBehind) {
  connectorchild_t *cc = Instance("join");
  ASSERT_NE(cc, nullptr);
  for (int ref = 0; ref < 500; ref++)
    EXPECT_EQ(connector_merge(cc, Part(1 + ref % 2, 2, "f", ref), kT0), nullptr);
  EXPECT_EQ(Entries(cc), 500);
  int released = 0;
  for (QE *qe; (qe = connector_merge_expired(cc, kT0 + 10)) != nullptr; released++) qe_free0(qe);
  EXPECT_EQ(released, 500);
  EXPECT_EQ(Entries(cc), 0);
  // A late companion starts over and waits the full time again.
  EXPECT_EQ(connector_merge(cc, Part(2, 2, "late", 0), kT0 + 20), nullptr);
  EXPECT_EQ(Entries(cc), 1);
  EXPECT_EQ(connector_merge_expired(cc, kT0 + 29), nullptr);
  QE *qe = connector_merge_expired(cc, kT0 + 30);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(Text(qe), "late");
  qe_free0(qe);
}

// A part leaving the road (retry, move, termination) frees its slot, and only its own slot.
TEST_F(Merge, QueueDeleteReleasesOnlyTheHeldPart) {
  connectorchild_t *cc = Instance("join");
  ASSERT_NE(cc, nullptr);
  QE *one = Part(1, 3, "a");
  QE *two = Part(2, 3, "b");
  EXPECT_EQ(connector_merge(cc, one, kT0), nullptr);
  EXPECT_EQ(connector_merge(cc, two, kT0), nullptr);
  QE *stranger = Part(1, 3, "other copy");  // same key and number, not the held one
  connector_queue_delete(cc, stranger);
  connector_queue_delete(nullptr, stranger);
  connector_queue_delete(cc, nullptr);
  qe_free0(stranger);
  EXPECT_EQ(Entries(cc), 1);
  connector_queue_delete(cc, one);
  EXPECT_FALSE(qe_ismerging(one));
  EXPECT_EQ(Entries(cc), 1);
  connector_queue_delete(cc, two);
  EXPECT_EQ(Entries(cc), 0);
  qe_free0(one);
  qe_free0(two);
  // The slot is free again: a new copy of part 1 waits in it.
  QE *again = Part(1, 3, "a");
  EXPECT_EQ(connector_merge(cc, again, kT0), nullptr);
  EXPECT_EQ(Entries(cc), 1);
}

// Instances of one connector share the entries: each of four threads brings one part number of
// every message, and every message is joined exactly once, whole.
TEST_F(Merge, InstancesCollectPartsOfOneMessageTogether) {
  connectorchild_t *cc = Instance("join");
  ASSERT_NE(cc, nullptr);
  connector_set_loglevels(cc->connector, XLOG_INFO, XLOG_INFO);
  constexpr int kMessages = 300;
  std::mutex lock;
  std::vector<QE *> joined;
  std::vector<std::thread> threads;
  for (int seq = 1; seq <= 4; seq++) {
    threads.emplace_back([&, seq] {
      for (int ref = 0; ref < kMessages; ref++) {
        QE *out = connector_merge(cc, Part(seq, 4, std::to_string(seq), ref), kT0);
        if (out == nullptr) continue;
        std::lock_guard<std::mutex> hold(lock);
        joined.push_back(out);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(joined.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(Entries(cc), 0);
  for (QE *qe : joined) {
    EXPECT_EQ(Text(qe), "1234");
    FreeJoined(qe);
  }
}

}  // namespace
