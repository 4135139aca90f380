// The completion form of the hand-off for messages asking for a delivery report, with the real
// report store on LevelDB: each message is queued and acknowledged only once its report record is
// on disk, the records of hand-offs in flight together share their syncs, and a record that
// cannot be written refuses its message without a trace.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "message/backend.h"
#include "message/store/qe_commit.h"
#include "message/option/qeops.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"

namespace {

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  connector_t *target = nullptr;
  int calls = 0;
  std::vector<int> results;
  std::vector<bool> stored_at_done;  // the report record was stored when the sender heard back
  std::vector<int> queued_at_done;
  bool first_seen = false;
  bool go = false;  // the first acknowledgement holds the report committer until then
};

void on_done(void *arg, int result, const qeid_t *id) {
  Done *d = static_cast<Done *>(arg);
  {
    // The committer kept busy, as behind a slow disk: the records of the others queue up.
    std::unique_lock<std::mutex> l(d->mu);
    if (!d->first_seen) {
      d->first_seen = true;
      d->cv.wait_for(l, std::chrono::seconds(30), [d] { return d->go; });
    }
  }
  bool stored = false;
  if (id != nullptr) {
    if (dlr_t *r = dlr_extractbyid(id->s, static_cast<int>(strlen(id->s)))) {
      stored = (dlr_get_flags(r) & DLR_FLAG_LEVELDB) != 0 && (dlr_get_flags(r) & DLR_FLAG_DIRTY) == 0;
      dlr_release(r);
    }
  }
  const int queued = connector_queuesize(d->target, 0, 0);
  std::lock_guard<std::mutex> g(d->mu);
  d->calls++;
  d->results.push_back(result);
  d->stored_at_done.push_back(stored);
  d->queued_at_done.push_back(queued);
  d->cv.notify_all();
}

class HandoffDlr : public QueueTest {
 protected:
  void TearDown() override {
    qe_db_commit_stop();
    dlr_shutdown();
    dlr_db_setbackend(0);
    connectorgroups_cleanup();
    QueueTest::TearDown();
  }
};

TEST_F(HandoffDlr, AcknowledgedOnceTheReportRecordIsStoredAndSyncsAreShared) {
  ASSERT_EQ(Create("PERSISTFILES=1\n"
                   "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                   "ADDRESS=127.0.0.1:2775\n>\n"
                   "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                   "ADDRESS=127.0.0.1:2775\n>\n"),
            0);
  connector_install_hooks();
  dlr_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(dlr_init(), 0);
  connector_t *out = QueueConnector("out");
  connectorchild_t *cc = Instance("in");
  Instance("out");
  constexpr int kInFlight = 200;
  Done d;
  d.target = out;
  const long before = dlr_db_batches();
  for (int i = 0; i < kInFlight; i++) {
    QE *qe = QueueMessage("491");
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4900");
    qe->wants_dlr = 1;
    connector_addqe_and_log_async(cc, out, qe, 0, on_done, &d);
  }
  qe_db_commit_stop();  // every message saved and its completion run: the records are queued
  {
    std::unique_lock<std::mutex> l(d.mu);
    d.go = true;
    d.cv.notify_all();
    ASSERT_TRUE(d.cv.wait_for(l, std::chrono::seconds(30), [&] { return d.calls >= kInFlight; }));
  }
  const long batches = dlr_db_batches() - before;
  EXPECT_GE(batches, 1);
  EXPECT_LE(batches, 2) << "the records queued behind the first share one sync";
  for (int i = 0; i < kInFlight; i++) {
    EXPECT_EQ(d.results[i], 0);
    EXPECT_TRUE(d.stored_at_done[i]) << i;
    EXPECT_GE(d.queued_at_done[i], 1);
  }
  EXPECT_EQ(connector_queuesize(out, 0, 0), kInFlight);
  EXPECT_EQ(dlr_count(), kInFlight);
}

// The report store cannot write: each message is answered with the code of a failed save (1), and
// neither its entry (queued or stored), nor its record, nor its event row stays behind for the
// sender's retry to duplicate.
TEST_F(HandoffDlr, UnwrittenReportRecordRefusesTheMessageAndUndoesItsSave) {
  ASSERT_EQ(Create("PERSISTFILES=1\n"
                   "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                   "ADDRESS=127.0.0.1:2775\n>\n"
                   "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                   "ADDRESS=127.0.0.1:2775\n>\n"),
            0);
  connector_install_hooks();
  dlr_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(dlr_init(), 0);
  connector_t *out = QueueConnector("out");
  connectorchild_t *cc = Instance("in");
  Instance("out");
  dlr_leveldb_shutdown();  // the report database closed under the store: every write fails
  constexpr int kMessages = 3;
  Done d;
  d.target = out;
  d.go = true;
  for (int i = 0; i < kMessages; i++) {
    QE *qe = QueueMessage("491");
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4900");
    qe->wants_dlr = 1;
    connector_addqe_and_log_async(cc, out, qe, 0, on_done, &d);
  }
  qe_db_commit_stop();
  {
    std::unique_lock<std::mutex> l(d.mu);
    ASSERT_TRUE(d.cv.wait_for(l, std::chrono::seconds(30), [&] { return d.calls >= kMessages; }));
  }
  EXPECT_EQ(d.results, std::vector<int>(kMessages, 1));
  EXPECT_EQ(connector_queuesize(out, 0, 0), 0);
  EXPECT_TRUE(StoredRecords().empty());
  EXPECT_EQ(dlr_count(), 0);
  EXPECT_EQ(EventLog("in").find("RECEIVE"), std::string::npos) << EventLog("in");
}

}  // namespace
