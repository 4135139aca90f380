// Report requests saved asynchronously: requests handed in one after another (as the message
// store's completer does) share their syncs, every record is stored before its callback runs and
// survives a restart, and a failed write answers -1 and leaves the record dirty.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "message/backend.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"

namespace {

class DlrAddAsync : public ConfTest {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override {
    ConfTest::SetUp();
    spool_.write("server.cfg", "PERSISTDLRS=1\n");
    ASSERT_NE(build("PERSISTDLRS=1\n"), nullptr);
    dlr_refresh(conf_);
  }
  void TearDown() override {
    dlr_shutdown();
    dlr_db_setbackend(0);
    for (QE *qe : qes_) qe_free(qe);
    ConfTest::TearDown();
  }
  void Start(int backend) {
    dlr_db_setbackend(backend);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
  }
  QE *Message(const std::string &id) {
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, OZM_KEY_ID, id.c_str());
    qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
    qes_.push_back(qe);
    return qe;
  }

  SpoolDir spool_;
  std::vector<QE *> qes_;
};

struct Seen {
  std::vector<int> order;  // the callbacks' ids, in the order they ran
  std::vector<int> rcs;
  std::vector<bool> stored;  // the record was stored when its callback ran
  std::mutex mu;
  std::condition_variable all;
  bool go = false;  // the first callback holds the committer until then
};

struct Call {
  Seen *seen;
  int n;
};

void on_saved(void *arg, int rc) {
  Call *c = static_cast<Call *>(arg);
  if (c->n == 0) {  // the committer busy, as behind a slow sync: the others queue up
    std::unique_lock<std::mutex> lk(c->seen->mu);
    c->seen->all.wait_for(lk, std::chrono::seconds(30), [c] { return c->seen->go; });
  }
  std::string id = "a" + std::to_string(c->n);
  bool stored = false;
  if (dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()))) {
    const int f = dlr_get_flags(d);
    stored = (f & DLR_FLAG_STORED) != 0 && (f & DLR_FLAG_LEVELDB) != 0 && (f & DLR_FLAG_DIRTY) == 0;
    dlr_release(d);
  }
  std::lock_guard<std::mutex> lk(c->seen->mu);
  c->seen->order.push_back(c->n);
  c->seen->rcs.push_back(rc);
  c->seen->stored.push_back(stored);
  c->seen->all.notify_all();
}

// 200 requests queued from one thread while the committer is busy with the first complete in a
// couple of batches, in order,
// each one stored before its callback; after a restart every record loads from LevelDB.
TEST_F(DlrAddAsync, RequestsInFlightShareSyncs) {
  constexpr int kN = 200;
  Start(BACKEND_LEVELDB);
  Seen seen;
  std::vector<Call> calls(kN);
  const long before = dlr_db_batches();
  int pending = 0;
  for (int n = 0; n < kN; n++) {
    calls[n] = Call{&seen, n};
    pending += dlr_add_async(nullptr, Message("a" + std::to_string(n)), DLRVALUE_FINAL, on_saved,
                             &calls[n]);
  }
  ASSERT_EQ(pending, kN);
  {
    std::unique_lock<std::mutex> lk(seen.mu);
    seen.go = true;
    seen.all.notify_all();
    ASSERT_TRUE(seen.all.wait_for(lk, std::chrono::seconds(30),
                                  [&] { return static_cast<int>(seen.order.size()) == kN; }));
  }
  const long batches = dlr_db_batches() - before;
  EXPECT_GE(batches, 1);
  EXPECT_LE(batches, 2) << "the requests queued behind the first share one sync";
  for (int n = 0; n < kN; n++) {
    EXPECT_EQ(seen.order[n], n);
    EXPECT_EQ(seen.rcs[n], 0);
    EXPECT_TRUE(seen.stored[n]) << n;
  }
  dlr_shutdown();
  Start(BACKEND_LEVELDB);
  EXPECT_EQ(dlr_count(), kN);
}

// Without a backend writing batches the request is settled at once and no callback runs; a
// request for a record held elsewhere is left to its holder; after the committer's stop the
// request is saved before the call returns.
TEST_F(DlrAddAsync, SettledAtOnce) {
  Seen seen;
  seen.go = true;
  Call call{&seen, 0};
  EXPECT_EQ(dlr_add_async(nullptr, Message("a0"), DLRVALUE_FINAL, on_saved, &call), 0);
  EXPECT_EQ(dlr_count(), 1);
  dlr_shutdown();
  Start(BACKEND_LEVELDB);
  dlr_t *held = nullptr;
  ASSERT_EQ(dlr_add_async(nullptr, Message("a1"), DLRVALUE_FINAL, on_saved, &call), 1);
  dlr_add_async_stop();  // written, callback run
  ASSERT_NE(held = dlr_extractbyid("a1", 2), nullptr);
  EXPECT_EQ(dlr_add_async(nullptr, qes_.back(), DLRVALUE_FINAL, on_saved, &call), 0);
  EXPECT_NE(dlr_get_flags(held) & DLR_FLAG_DIRTY, 0);  // the holder's release saves the renewal
  dlr_release(held);
  EXPECT_EQ(dlr_get_flags(held) & DLR_FLAG_DIRTY, 0);
  // Once the committer stopped (the store's shutdown), a request is saved synchronously.
  EXPECT_EQ(dlr_add_async(nullptr, Message("a2"), DLRVALUE_FINAL, on_saved, &call), 0);
  dlr_t *late = dlr_extractbyid("a2", 2);
  ASSERT_NE(late, nullptr);
  EXPECT_NE(dlr_get_flags(late) & DLR_FLAG_STORED, 0);
  dlr_release(late);
  std::lock_guard<std::mutex> lk(seen.mu);
  EXPECT_EQ(seen.rcs, std::vector<int>{0});
}

// A batch that cannot be written answers -1; the record stays in memory, dirty and unstored, so
// its next release tries again.
TEST_F(DlrAddAsync, FailedWriteLeavesRecordDirty) {
  Start(BACKEND_LEVELDB);
  dlr_leveldb_shutdown();  // the database closed under the store: every write fails
  Seen seen;
  seen.go = true;
  Call call{&seen, 0};
  ASSERT_EQ(dlr_add_async(nullptr, Message("a0"), DLRVALUE_FINAL, on_saved, &call), 1);
  dlr_add_async_stop();
  {
    std::lock_guard<std::mutex> lk(seen.mu);
    EXPECT_EQ(seen.rcs, std::vector<int>{-1});
    EXPECT_EQ(seen.stored, std::vector<bool>{false});
  }
  dlr_t *d = dlr_extractbyid("a0", 2);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(dlr_get_flags(d) & DLR_FLAG_DIRTY, 0);
  EXPECT_EQ(dlr_get_flags(d) & DLR_FLAG_STORED, 0);
  dlr_release(d);
  EXPECT_TRUE(spool_.warned("1 dlrs not saved (first a0), left dirty"));
}

}  // namespace
