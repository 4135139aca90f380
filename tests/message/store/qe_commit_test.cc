// Group commit of the message store on both local backends: every completion runs once, after
// the write, and the records come back after a reopen; saves in flight share syncs; a failed write
// refuses every save it held; a stop writes what is queued; saves with nothing to write complete at
// once on the caller's thread; a message of the old Tokyo Cabinet file leaves it when committed to
// LevelDB; the completions of one key run one at a time in commit order, and a blocked one holds
// up no other key.
#include "message/store/qe_commit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message/store/qe-db.h"
#include "tests/message/store_fixture.h"

namespace {

struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

// Connectors of these tests are their names.
connector_t *cc(const char *name) {
  return reinterpret_cast<connector_t *>(const_cast<char *>(name));
}

QE *typical(const std::string &id, size_t message_len = 40) {
  QE *qe = qe_create_at(1700000000);
  if (!id.empty()) qe_option_add(qe, OZM_KEY_ID, id.c_str());
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4912345");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917654321");
  qe_option_add(qe, OZM_KEY_MESSAGE, std::string(message_len, 'm').c_str());
  qe_option_add(qe, OZM_KEY_USERNAME, "alice");
  return qe;
}

// The ids in the store (with their connector), read after a reopen.
std::map<std::string, std::string> stored(int backend) {
  qe_db_shutdown();
  EXPECT_EQ(qe_db_init(), 0);
  std::map<std::string, std::string> ids;
  auto load = [](QE *qe, const char *connector, void *arg) {
    auto *ids = static_cast<std::map<std::string, std::string> *>(arg);
    (*ids)[qe->id_s] = connector ? connector : "";
    qe_free0(qe);
    return 0;
  };
  if (backend == BACKEND_TC)
    qe_tc_loadall_with(load, &ids);
  else
    qe_leveldb_loadall_with(load, &ids);
  return ids;
}

// One save's completion: how often it ran and with what.
struct Outcome {
  std::atomic<int> calls{0};
  std::atomic<int> rc{-99};
  static void done(void *arg, int rc) {
    Outcome *o = static_cast<Outcome *>(arg);
    o->rc = rc;
    o->calls++;
  }
};

// The backends of these tests: the store's own table, with a gate before its batch write so that
// a test can hold the writer while it queues saves (registered as the service table).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false, entered = false;
  qe_db_backend_t inner = {};
};
Gate gate;

int gated_save_batch(qe_db_batch_item_t *items, int n) {
  {
    std::unique_lock<std::mutex> l(gate.mu);
    if (gate.closed) {
      gate.entered = true;
      gate.cv.notify_all();
      gate.cv.wait(l, [] { return !gate.closed; });
    }
  }
  return gate.inner.save_batch(items, n);
}

void use_backend(int backend) {
  static const qe_db_backend_t tc = {qe_tc_init,    qe_tc_shutdown, qe_tc_save, qe_tc_remove,
                                     nullptr,       qe_tc_loadall,  qe_tc_export, nullptr,
                                     nullptr,       1,              qe_tc_save_batch, qe_tc_isopen};
  static const qe_db_backend_t ldb = {
      qe_leveldb_init,   qe_leveldb_shutdown, qe_leveldb_save,       qe_leveldb_remove,
      nullptr,           qe_leveldb_loadall,  qe_leveldb_export,     nullptr,
      nullptr,           1,                   qe_leveldb_save_batch, qe_leveldb_isopen};
  gate.inner = backend == BACKEND_TC ? tc : ldb;
  qe_db_backend_t t = gate.inner;
  t.save_batch = gated_save_batch;
  qe_db_register_service(&t);
  qe_db_setbackend(BACKEND_SERVICE);
}

void use_no_backend() {
  qe_db_register_service(nullptr);
  qe_db_setbackend(BACKEND_TC);
}

// Holds the writer at the gate with a save of its own, so that the saves handed in meanwhile form
// the next batch, until released.
struct Blocker {
  void hold(QE *qe) {
    {
      std::lock_guard<std::mutex> g(gate.mu);
      gate.closed = true;
      gate.entered = false;
    }
    ASSERT_EQ(qe_db_save_async(cc("block"), qe, nullptr, nullptr), 0);
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, [] { return gate.entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(gate.mu);
    gate.closed = false;
    gate.cv.notify_all();
  }
  ~Blocker() { release(); }
};

class Commit : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    store_use_name_hooks();
    use_backend(GetParam());
    ASSERT_EQ(qe_db_init(), 0);
  }
  void TearDown() override {
    for (QE *qe : qes_) qe_free0(qe);
    qe_db_shutdown();
    qe_db_set_hooks(nullptr);
    use_no_backend();
  }
  QE *make(const std::string &id, size_t message_len = 40) {
    QE *qe = typical(id, message_len);
    qes_.push_back(qe);
    return qe;
  }
  int stored_flag() const {
    return GetParam() == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
  }

  SpoolDir spool_;
  std::vector<QE *> qes_;  // freed without touching the store (their stored flags cleared)
};

// Many blocking savers, one saver keeping 100 saves in flight with the completion form, and 16
// savers with keys of their own (sessions) keeping 20 each in flight.
TEST_P(Commit, EveryCompletionRunsOnceAfterItsWriteAndTheRecordsComeBack) {
  struct Case {
    const char *what;
    int threads;
    int per_thread;
    int in_flight;  // 0: the blocking form
    bool keyed;     // each thread's completions under a key of its own
  } cases[] = {{"32 blocking savers", 32, 40, 0, false},
               {"one saver, 100 in flight", 1, 1500, 100, false},
               {"16 keyed savers, 20 in flight each", 16, 200, 20, true}};
  static int keys[16];
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.threads * c.per_thread;
    std::vector<Outcome> outcomes((size_t)n);
    std::vector<QE *> qes;
    for (int i = 0; i < n; i++) qes.push_back(make(std::to_string(++round * 100000 + i)));
    long syncs0 = qe_db_commit_syncs(), entries0 = qe_db_commit_entries();
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; t++)
      threads.emplace_back([&, t] {
        for (int k = 0; k < c.per_thread; k++) {
          int i = t * c.per_thread + k;
          if (c.in_flight == 0) {
            outcomes[i].rc = qe_db_save_committed(cc("smsc1"), qes[i]);
            outcomes[i].calls++;
            continue;
          }
          // Wait for the save c.in_flight places back before handing in the next.
          if (k >= c.in_flight)
            while (outcomes[i - c.in_flight].calls.load() == 0) std::this_thread::yield();
          EXPECT_EQ(qe_db_save_async_keyed(cc("smsc1"), qes[i], c.keyed ? &keys[t] : nullptr,
                                           Outcome::done, &outcomes[i]),
                    0);
        }
      });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < n; i++)
      while (outcomes[i].calls.load() == 0) std::this_thread::yield();
    qe_db_commit_stop();
    int bad = 0;
    for (int i = 0; i < n; i++) {
      if (outcomes[i].calls != 1 || outcomes[i].rc != 0 || !(qes[i]->flags & stored_flag())) bad++;
      qes[i]->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
    }
    EXPECT_EQ(bad, 0);
    long syncs = qe_db_commit_syncs() - syncs0, entries = qe_db_commit_entries() - entries0;
    EXPECT_EQ(entries, n);
    EXPECT_LT(syncs, n / 2) << "saves in flight together share syncs";
    std::map<std::string, std::string> ids = stored(GetParam());
    int missing = 0;
    for (QE *qe : qes) missing += ids.count(qe->id_s) && ids[qe->id_s] == "smsc1" ? 0 : 1;
    EXPECT_EQ(missing, 0);
  }
}

// Saves queued while one write is under way go as one write, and a stop (here the store's
// shutdown) writes them before it returns.
TEST_P(Commit, StopWritesTheQueuedSavesAsOneBatch) {
  Blocker blocker;
  blocker.hold(make("1"));
  long syncs0 = qe_db_commit_syncs();
  std::vector<Outcome> outcomes(50);
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(qe_db_save_async(cc("smsc2"), make(std::to_string(100 + i)), Outcome::done,
                               &outcomes[i]),
              0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the stop begin first
    blocker.release();
  });
  qe_db_shutdown();
  releaser.join();
  for (Outcome &o : outcomes) {
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.rc, 0);
  }
  EXPECT_EQ(qe_db_commit_syncs() - syncs0, 2) << "the held save's write, then one for the 50";
  for (QE *qe : qes_) qe->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  std::map<std::string, std::string> ids = stored(GetParam());
  EXPECT_EQ(ids.size(), 51u);
  EXPECT_EQ(ids["149"], "smsc2");
}

// A write that fails refuses every save it held, none is flagged as stored, and none is in the
// store afterwards: the store closed under queued saves, and (LevelDB) a real write error from
// the file size limit.
TEST_P(Commit, FailedWriteRefusesEverySaveInIt) {
  enum How { kClosed, kWriteError };
  for (How how : {kClosed, kWriteError}) {
    if (how == kWriteError && GetParam() != BACKEND_LEVELDB) continue;  // TC writes through a map
    SCOPED_TRACE(how == kClosed ? "store closed" : "write error");
    if (!qe_db_isopen()) {
      ASSERT_EQ(qe_db_init(), 0);
    }
    Blocker blocker;
    blocker.hold(make("9" + std::to_string(how)));
    std::vector<Outcome> outcomes(40);
    for (int i = 0; i < 40; i++)
      ASSERT_EQ(qe_db_save_async(cc("smsc3"), make(std::to_string(how * 1000 + 500 + i), 2000),
                                 Outcome::done, &outcomes[i]),
                0);
    struct rlimit old = {};
    getrlimit(RLIMIT_FSIZE, &old);
    void (*oldsig)(int) = SIG_DFL;
    if (how == kClosed) {
      GetParam() == BACKEND_TC ? qe_tc_shutdown() : qe_leveldb_shutdown();
    } else {
      // The write log is at most a few KB now; 40 records of 2 KB cannot fit under this limit.
      std::error_code ec;
      uintmax_t biggest = 0;
      for (auto &e : std::filesystem::directory_iterator(spool_.path("leveldb/qe"), ec))
        if (e.path().extension() == ".log") biggest = std::max(biggest, e.file_size());
      oldsig = signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = old;
      lim.rlim_cur = biggest + 4096;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    blocker.release();
    qe_db_commit_stop();
    if (how == kWriteError) {
      setrlimit(RLIMIT_FSIZE, &old);
      signal(SIGXFSZ, oldsig);
    }
    int bad = 0;
    for (int i = 0; i < 40; i++)
      if (outcomes[i].calls != 1 || outcomes[i].rc != -1) bad++;
    EXPECT_EQ(bad, 0);
    for (size_t i = 1; i < qes_.size(); i++) {
      if (qes_[i]->id_s[0] != '9') {
        EXPECT_FALSE(qes_[i]->flags & stored_flag()) << qes_[i]->id_s;
      }
    }
    for (QE *qe : qes_) qe->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
    std::map<std::string, std::string> ids = stored(GetParam());
    for (auto &[id, connector] : ids) EXPECT_NE(connector, "smsc3") << id;
  }
}

// Nothing to write: the completion runs at once, on the calling thread, with qe_db_save's answer.
TEST_P(Commit, SaveWithNothingToWriteCompletesAtOnceOnTheCaller) {
  struct Case {
    const char *what;
    const char *id;
    int flags;
    bool close;
    int rc;
  } cases[] = {
      {"must not be persisted", "1", QE_FLAG_NOT_PERSISTED, false, 0},
      {"no id text", "", 0, false, -1},
      {"store not open", "2", 0, true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.close) {
      qe_db_shutdown();
    }
    QE *qe = make(c.id);
    qe->flags |= c.flags;
    struct At {
      std::thread::id thread;
      int rc = -99, calls = 0;
    } at;
    EXPECT_EQ(qe_db_save_async(cc("smsc1"), qe,
                               [](void *arg, int rc) {
                                 At *a = static_cast<At *>(arg);
                                 a->thread = std::this_thread::get_id();
                                 a->rc = rc;
                                 a->calls++;
                               },
                               &at),
              1);
    EXPECT_EQ(at.calls, 1);
    EXPECT_EQ(at.rc, c.rc);
    EXPECT_EQ(at.thread, std::this_thread::get_id());
    EXPECT_EQ(qe_db_save(cc("smsc1"), qe, nullptr), c.rc) << "the blocking form agrees";
    EXPECT_FALSE(qe->flags & stored_flag());
  }
  ASSERT_EQ(qe_db_init(), 0);
  EXPECT_TRUE(stored(GetParam()).empty());
}

// A child made by fork while the commit thread runs saves on its own (the parent's thread does not
// exist there: a queue waiting for it would hang the child).
TEST_P(Commit, ForkedChildSavesWithoutTheParentsThread) {
  Outcome o;
  ASSERT_EQ(qe_db_save_async(cc("smsc1"), make("21"), Outcome::done, &o), 0);
  while (o.calls.load() == 0) std::this_thread::yield();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QE *qe = typical("22");
    _exit(qe_db_save_committed(cc("smsc1"), qe) == 0 && (qe->flags & stored_flag()) ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child's save did not return";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A blocking saver may hold a lock that the completion of an earlier asynchronous save needs (a
// selection holds its instance condition; the completion's wake-up locks it): the writer wakes
// the saver itself, so neither waits for the other.
TEST_P(Commit, BlockingSaverHoldingALockACompletionNeedsGoesOn) {
  static std::mutex condition;
  Blocker blocker;
  blocker.hold(make("60"));
  std::atomic<int> async_rc{-99};
  ASSERT_EQ(qe_db_save_async(
                cc("smsc1"), make("61"),
                [](void *arg, int rc) {
                  std::lock_guard<std::mutex> g(condition);
                  static_cast<std::atomic<int> *>(arg)->store(rc);
                },
                &async_rc),
            0);
  QE *blocking = make("62");
  std::atomic<bool> locked{false};
  auto saver = std::async(std::launch::async, [&] {
    std::lock_guard<std::mutex> g(condition);
    locked = true;
    return qe_db_save(cc("smsc1"), blocking, nullptr);
  });
  while (!locked) std::this_thread::yield();
  blocker.release();
  if (saver.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    fprintf(stderr, "the blocking saver waits for a completion that waits for it\n");
    abort();  // both wait for good: nothing to clean up
  }
  EXPECT_EQ(saver.get(), 0);
  qe_db_commit_stop();
  EXPECT_EQ(async_rc, 0);
}

// The savers pack their records ahead of the write: with more queued than one write takes (the
// rest goes with the next), every record comes back whole, with its own connector and message.
TEST_P(Commit, RecordsQueuedBeyondOneWriteComeBackWhole) {
  const int kSaves = 5000;
  Blocker blocker;
  blocker.hold(make("2"));
  std::vector<Outcome> outcomes(kSaves);
  for (int i = 0; i < kSaves; i++)
    ASSERT_EQ(qe_db_save_async(cc(i % 2 ? "smsc5" : "smsc6"),
                               make(std::to_string(300000 + i), 1 + i % 300), Outcome::done,
                               &outcomes[i]),
              0);
  blocker.release();
  qe_db_commit_stop();
  int bad = 0;
  for (Outcome &o : outcomes) bad += o.calls != 1 || o.rc != 0;
  EXPECT_EQ(bad, 0);
  for (QE *qe : qes_) qe->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
  qe_db_shutdown();
  ASSERT_EQ(qe_db_init(), 0);
  std::map<std::string, std::pair<std::string, size_t>> got;
  auto load = [](QE *qe, const char *connector, void *arg) {
    auto *got = static_cast<std::map<std::string, std::pair<std::string, size_t>> *>(arg);
    (*got)[qe->id_s] = {connector ? connector : "", qe_option_get_slice(qe, OZM_KEY_MESSAGE).len};
    qe_free0(qe);
    return 0;
  };
  GetParam() == BACKEND_TC ? qe_tc_loadall_with(load, &got) : qe_leveldb_loadall_with(load, &got);
  int wrong = 0;
  for (int i = 0; i < kSaves; i++) {
    auto it = got.find(std::to_string(300000 + i));
    if (it == got.end() || it->second.first != (i % 2 ? "smsc5" : "smsc6") ||
        it->second.second != (size_t)(1 + i % 300))
      wrong++;
  }
  EXPECT_EQ(wrong, 0);
}

// Blocking savers of one write are woken through one another (the writer wakes the first, each
// woken saver a few more): every one of a large batch returns, with its write's outcome, only
// once the write is done; whether the write succeeds, fails, or is made by a stop.
TEST_P(Commit, EveryBlockingSaverOfABatchIsWokenWithItsOutcome) {
  enum How { kWritten, kClosed, kStopped };
  const int kSavers = 45;  // three levels of wake-ups
  int round = 0;
  for (How how : {kWritten, kClosed, kStopped}) {
    SCOPED_TRACE(how == kWritten ? "written" : how == kClosed ? "store closed" : "stopped");
    if (!qe_db_isopen()) {
      ASSERT_EQ(qe_db_init(), 0);
    }
    Blocker blocker;
    blocker.hold(make("8" + std::to_string(how)));
    std::vector<QE *> qes;
    for (int i = 0; i < kSavers; i++) qes.push_back(make(std::to_string(++round * 1000 + i)));
    std::vector<std::atomic<int>> rcs(kSavers);
    for (auto &rc : rcs) rc = -99;
    std::atomic<int> started{0};
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; i++)
      savers.emplace_back([&, i] {
        started++;
        rcs[i] = qe_db_save(cc("smsc4"), qes[i], nullptr);
      });
    while (started < kSavers) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them queue up
    int early = 0;
    for (auto &rc : rcs) early += rc != -99;
    EXPECT_EQ(early, 0) << "nobody returns before the write";
    if (how == kClosed) GetParam() == BACKEND_TC ? qe_tc_shutdown() : qe_leveldb_shutdown();
    std::thread releaser([&] {
      if (how == kStopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      blocker.release();
    });
    if (how == kStopped) qe_db_commit_stop();
    for (std::thread &t : savers) t.join();
    releaser.join();
    const int want = how == kClosed ? -1 : 0;
    int bad = 0;
    for (int i = 0; i < kSavers; i++)
      if (rcs[i] != want || !(qes[i]->flags & stored_flag()) != (want != 0)) bad++;
    EXPECT_EQ(bad, 0);
    qe_db_commit_stop();
    for (QE *qe : qes_) qe->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
    if (how != kClosed) {
      std::map<std::string, std::string> ids = stored(GetParam());
      int missing = 0;
      for (QE *qe : qes) missing += ids.count(qe->id_s) ? 0 : 1;
      EXPECT_EQ(missing, 0);
    }
  }
}

// Two instances of one connector: a completion of the first that blocks holds up the later ones
// of its key only, while the second instance's saves complete.
TEST_P(Commit, BlockedCompletionHoldsUpOnlyItsOwnKey) {
  static int first_instance, second_instance;
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    void let_go() {
      std::lock_guard<std::mutex> g(mu);
      open = true;
      cv.notify_all();
    }
  } held;
  struct LetGo {
    Held &h;
    ~LetGo() { h.let_go(); }
  } let_go{held};  // a failed expectation below still frees the worker
  auto block = [](void *arg, int) {
    Held *h = static_cast<Held *>(arg);
    std::unique_lock<std::mutex> l(h->mu);
    h->entered = true;
    h->cv.notify_all();
    h->cv.wait(l, [h] { return h->open; });
  };
  ASSERT_EQ(qe_db_save_async_keyed(cc("in"), make("71"), &first_instance, block, &held), 0);
  {
    std::unique_lock<std::mutex> l(held.mu);
    ASSERT_TRUE(held.cv.wait_for(l, std::chrono::seconds(10), [&] { return held.entered; }));
  }
  Outcome late;
  ASSERT_EQ(qe_db_save_async_keyed(cc("in"), make("72"), &first_instance, Outcome::done, &late), 0);
  std::vector<Outcome> others(20);
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(qe_db_save_async_keyed(cc("in"), make(std::to_string(80 + i)), &second_instance,
                                     Outcome::done, &others[i]),
              0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int pending = 20;
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pending = 0;
    for (Outcome &o : others) pending += o.calls.load() == 0;
  }
  EXPECT_EQ(pending, 0) << "the other instance's completions waited for the blocked one";
  int failed = 0;
  for (Outcome &o : others) failed += o.rc != 0;
  EXPECT_EQ(failed, 0);
  qe_db_commit_flush();  // the later save of the blocked key is written: its completion waits
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(late.calls.load(), 0) << "ran beside the blocked completion of its key";
  held.let_go();
  qe_db_commit_stop();
  EXPECT_EQ(late.calls.load(), 1);
  EXPECT_EQ(late.rc.load(), 0);
}

// Saves of three keys handed in interleaved, more than one write takes: each key's completions
// run one at a time, in the order of the calls, while the keys run side by side.
TEST_P(Commit, CompletionsOfOneKeyRunOneAtATimeInCommitOrder) {
  constexpr int kKeys = 3, kPerKey = 1000;
  struct Seen {
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside{0}, overlaps{0};
  } seen[kKeys];
  struct Arg {
    Seen *seen;
    int index;
  };
  std::vector<Arg> args(kKeys * kPerKey);
  Blocker blocker;
  blocker.hold(make("90"));  // the first write then takes a mix of every key, the next the rest
  for (int i = 0; i < kKeys * kPerKey; i++) {
    Seen *key = &seen[i % kKeys];
    args[i] = Arg{key, i / kKeys};
    ASSERT_EQ(qe_db_save_async_keyed(cc(i % 2 ? "smsc7" : "smsc8"),
                                     make(std::to_string(600000 + i)), key,
                                     [](void *p, int rc) {
                                       Arg *a = static_cast<Arg *>(p);
                                       if (a->seen->inside.fetch_add(1) != 0) a->seen->overlaps++;
                                       std::this_thread::yield();
                                       {
                                         std::lock_guard<std::mutex> g(a->seen->mu);
                                         a->seen->order.push_back(rc == 0 ? a->index : -1);
                                       }
                                       a->seen->inside--;
                                     },
                                     &args[i]),
              0);
  }
  blocker.release();
  qe_db_commit_stop();
  for (Seen &key : seen) {
    EXPECT_EQ(key.overlaps.load(), 0);
    ASSERT_EQ(key.order.size(), (size_t)kPerKey);
    int out_of_order = 0;
    for (int i = 0; i < kPerKey; i++) out_of_order += key.order[i] != i;
    EXPECT_EQ(out_of_order, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Commit, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(i.param == BACKEND_TC ? "TokyoCabinet" : "LevelDb");
                         });

// Removing a LevelDB record does not wait for a write (here one held up): the removal goes with
// the next batch, in order after the saves before it, and readers of the store see it.
TEST(CommitRemove, RemovalGoesWithTheNextWriteWithoutWaiting) {
  SpoolDir spool;
  store_use_name_hooks();
  use_backend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  std::vector<QE *> qes;
  for (const char *id : {"31", "32", "33"}) {
    qes.push_back(typical(id));
    ASSERT_EQ(qe_db_save(cc("c"), qes.back(), nullptr), 0);
  }
  QE *held = typical("30");
  Blocker blocker;
  blocker.hold(held);
  Outcome late;  // saved after the removals were handed in
  QE *again = typical("34");
  ASSERT_EQ(qe_db_save_async(cc("c"), again, Outcome::done, &late), 0);
  auto removing = std::async(std::launch::async, [&] {
    return qe_db_remove(qes[0]) == 0 && qe_db_remove(qes[1]) == 0;
  });
  ASSERT_EQ(removing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a removal waited for the held write";
  EXPECT_TRUE(removing.get());
  blocker.release();
  EXPECT_EQ(qe_leveldb_count(), 3) << "30, 33 and 34 are left";
  qe_db_commit_stop();  // the completions have run
  EXPECT_EQ(late.rc, 0);
  for (QE *qe : {qes[0], qes[1], qes[2], held, again}) qe_free0(qe);
  std::map<std::string, std::string> ids = stored(BACKEND_LEVELDB);
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"30", "block"}, {"33", "c"}, {"34", "c"}}));
  qe_db_shutdown();
  qe_db_set_hooks(nullptr);
  use_no_backend();
}

// The save of every queued message runs inside the queue walk, which holds the queues' locks; a
// completion due meanwhile may need one of them (it queues its entry). That save writes its own
// batches on the walking thread, so both go on.
TEST(CommitSaveAll, SaveOfEveryQueuedMessageWritesItsOwnBatches) {
  SpoolDir spool;
  static std::mutex queue_lock;  // the walk holds it, as the connector queues' walk does
  static std::vector<QE *> queued;
  qe_db_hooks_t h = {};
  h.connector_name = store_name_hook;
  h.foreach_queued = [](qe_db_queued_func_t func, void *arg) {
    std::lock_guard<std::mutex> g(queue_lock);
    for (QE *qe : queued) func(cc("q"), qe, arg);
  };
  qe_db_set_hooks(&h);
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  for (int i = 0; i < 1500; i++) queued.push_back(typical(std::to_string(41000 + i)));
  QE *inserted = typical("40");
  std::atomic<int> inserted_rc{-99};
  long syncs0 = qe_db_commit_syncs();
  auto saving = std::async(std::launch::async, [&] {
    std::lock_guard<std::mutex> g(queue_lock);  // the completion below is due while it is held
    EXPECT_EQ(qe_db_save_async(
                  cc("q"), inserted,
                  [](void *arg, int rc) {
                    std::lock_guard<std::mutex> g(queue_lock);  // puts its entry into a queue
                    static_cast<std::atomic<int> *>(arg)->store(rc);
                  },
                  &inserted_rc),
              0);
    return 0;
  });
  saving.get();
  std::thread walker([] { EXPECT_EQ(qe_db_save_all(), 0); });
  walker.join();
  qe_db_commit_stop();
  EXPECT_EQ(inserted_rc, 0);
  EXPECT_EQ(qe_db_commit_syncs() - syncs0, 1) << "the walk's own batches are not the commit's";
  int unflagged = 0;
  for (QE *qe : queued) unflagged += (qe->flags & QE_FLAG_STORED_LEVELDB) ? 0 : 1;
  EXPECT_EQ(unflagged, 0);
  std::map<std::string, std::string> ids = stored(BACKEND_LEVELDB);
  EXPECT_EQ(ids.size(), 1501u);
  EXPECT_EQ(ids["42499"], "q");
  for (QE *qe : queued) qe_free0(qe);
  queued.clear();
  qe_free0(inserted);
  qe_db_shutdown();
  qe_db_set_hooks(nullptr);
  qe_db_setbackend(BACKEND_TC);
}

// A message still in the old Tokyo Cabinet file leaves it when committed to LevelDB, and the file
// goes once it is empty.
TEST(CommitMove, MessageCommittedToLevelDbLeavesTheOldFile) {
  SpoolDir spool;
  store_use_name_hooks();
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  for (const char *id : {"11", "12"}) {
    QE *qe = typical(id);
    ASSERT_EQ(qe_db_save(cc("old"), qe, nullptr), 0);
    qe_free0(qe);
  }
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  std::vector<QE *> loaded;
  qe_leveldb_loadall_with(
      [](QE *qe, const char *, void *arg) {
        static_cast<std::vector<QE *> *>(arg)->push_back(qe);
        return 0;
      },
      &loaded);
  ASSERT_EQ(loaded.size(), 2u);
  std::vector<Outcome> outcomes(2);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(loaded[i]->flags & QE_FLAG_STORED_TC);
    ASSERT_EQ(qe_db_save_async(cc("new"), loaded[i], Outcome::done, &outcomes[i]), 0);
  }
  qe_db_commit_stop();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(outcomes[i].rc, 0);
    EXPECT_EQ(loaded[i]->flags & (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB),
              QE_FLAG_STORED_LEVELDB);
    loaded[i]->flags &= ~QE_FLAG_STORED_LEVELDB;
    qe_free0(loaded[i]);
  }
  EXPECT_FALSE(qe_tc_isopen());
  EXPECT_FALSE(spool.exists("qe.hdb")) << "the old file is gone once empty";
  std::map<std::string, std::string> ids = stored(BACKEND_LEVELDB);
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"11", "new"}, {"12", "new"}}));
  qe_db_shutdown();
  qe_db_set_hooks(nullptr);
  qe_db_setbackend(BACKEND_TC);
}

}  // namespace
