// Message store cost beside the raw library: save and remove of a typical message through the
// store on each backend, and a put and delete of the same key and bytes straight through Tokyo
// Cabinet or LevelDB with the same options (the same tuning; a synced Tokyo Cabinet put, synced
// LevelDB writes), in one run. Goal: the store costs at most 1.3 times the raw library.
//
// Concurrent saves: eight threads saving at once through the Tokyo Cabinet store (saves in flight
// together share one sync) beside the same eight threads doing one put and one sync per save in
// turn; syncs_per_save tells how many saves one sync served.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "base/text/util.h"
#include "message/store/ldb.h"
#include "message/store/qe-db.h"
#include "message/store/tcdriver.h"

namespace {

struct Spool {
  std::string dir;
  Spool() {
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    dir = mkdtemp(tmpl);
    spooldir = strdup(dir.c_str());
    ozm_init_options();
  }
  ~Spool() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Spool &spool() {
  static Spool s;
  return s;
}

slice_t name_hook(const connector_t *c) { return slice_from_str(reinterpret_cast<const char *>(c)); }

connector_t *cc() { return reinterpret_cast<connector_t *>(const_cast<char *>("smsc1")); }

QE *typical() {
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_ID, "1000000000042");
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4912345");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917654321");
  qe_option_add(qe, OZM_KEY_MESSAGE, "Your code is 123456. It is valid for 10 minutes.");
  qe_option_addint(qe, OZM_KEY_DLR, 1);
  qe_option_add(qe, OZM_KEY_USERNAME, "alice");
  qe_option_add(qe, OZM_KEY_CONNECTOR, "http-in");
  qe_option_addint(qe, OZM_KEY_STARTSECS, 1700000000);
  return qe;
}

// The exact value the store writes for the typical message.
std::string packed_value(QE *qe) {
  std::string value;
  vbuf_t buf;
  vbuf_init3(&buf, 4096, 0);
  qe_db_pack_and_store(cc(), qe, &buf, [](connector_t *, QE *, vbuf_t *) { return 0; });
  value.assign(buf.ptr, buf.len);
  vbuf_freeptr(&buf);
  return value;
}

void store_save_remove(benchmark::State &state, int backend) {
  spool();
  qe_db_hooks_t h = {};
  h.connector_name = name_hook;
  qe_db_set_hooks(&h);
  qe_db_setbackend(backend);
  if (qe_db_init() != 0) {
    state.SkipWithError("store does not open");
    return;
  }
  QE *qe = typical();
  vbuf_t scratch;
  vbuf_init3(&scratch, 4096, 0);
  for (auto _ : state) {
    if (qe_db_save(cc(), qe, &scratch) != 0) state.SkipWithError("save failed");
    if (qe_db_remove(qe) != 0) state.SkipWithError("remove failed");
    qe->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
  }
  vbuf_freeptr(&scratch);
  qe_free0(qe);
  qe_db_shutdown();
}

void BM_StoreTc(benchmark::State &state) { store_save_remove(state, BACKEND_TC); }
void BM_StoreLevelDb(benchmark::State &state) { store_save_remove(state, BACKEND_LEVELDB); }

void BM_RawTc(benchmark::State &state) {
  spool();
  QE *qe = typical();
  std::string value = packed_value(qe);
  TCHDB *db = nullptr;
  if (tc_init("raw", &db, 0) != 0) {
    state.SkipWithError("raw file does not open");
    return;
  }
  mutex_t lock = MUTEX_INITIALIZER;  // the store's writes take a lock too
  for (auto _ : state) {
    mutex_lock(&lock);
    bool ok = tchdbput(db, qe->id_s, (int)strlen(qe->id_s), value.data(), (int)value.size()) &&
              tchdbsync(db);
    mutex_unlock(&lock);
    mutex_lock(&lock);
    ok = tchdbout(db, qe->id_s, (int)strlen(qe->id_s)) && ok;
    mutex_unlock(&lock);
    if (!ok) state.SkipWithError("raw put failed");
  }
  tc_close(db);
  qe_free0(qe);
}

void BM_RawLevelDb(benchmark::State &state) {
  spool();
  QE *qe = typical();
  std::string value = packed_value(qe);
  leveldb_t *db = ldb_open("raw");
  if (!db) {
    state.SkipWithError("raw database does not open");
    return;
  }
  leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
  leveldb_writeoptions_set_sync(wo, 1);
  for (auto _ : state) {
    char *err = nullptr;
    leveldb_put(db, wo, qe->id_s, strlen(qe->id_s), value.data(), value.size(), &err);
    if (!err) leveldb_delete(db, wo, qe->id_s, strlen(qe->id_s), &err);
    if (err) {
      state.SkipWithError(err);
      leveldb_free(err);
    }
  }
  leveldb_writeoptions_destroy(wo);
  ldb_close(db);
  qe_free0(qe);
}

constexpr int kThreads = 8;

// What the concurrent benchmarks share, made once before any of their threads starts a loop.
struct Concurrent {
  QE *qe[kThreads];
  std::string value;
  TCHDB *raw = nullptr;
  mutex_t lock = MUTEX_INITIALIZER;
  long syncs_before = 0;
};

Concurrent &concurrent() {
  static std::once_flag once;
  static Concurrent c;
  std::call_once(once, [] {
    spool();
    for (int t = 0; t < kThreads; t++) {
      c.qe[t] = qe_create_at(1700000000);
      qe_option_add(c.qe[t], OZM_KEY_ID, std::to_string(2000000000000 + t).c_str());
      qe_option_add(c.qe[t], OZM_KEY_DESTADDR, "4917654321");
      qe_option_add(c.qe[t], OZM_KEY_MESSAGE, "Your code is 123456. It is valid for 10 minutes.");
    }
    c.value = packed_value(c.qe[0]);
    tc_init("rawconcurrent", &c.raw, 0);
  });
  return c;
}

// Baseline: every save is a put and a sync of its own, one after the other.
void BM_RawTcSyncEachSave(benchmark::State &state) {
  Concurrent &c = concurrent();
  QE *qe = c.qe[state.thread_index()];
  for (auto _ : state) {
    mutex_lock(&c.lock);
    bool ok = c.raw && tchdbput(c.raw, qe->id_s, (int)strlen(qe->id_s), c.value.data(),
                                (int)c.value.size()) &&
              tchdbsync(c.raw);
    mutex_unlock(&c.lock);
    if (!ok) state.SkipWithError("raw put failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["syncs_per_save"] = 1.0;
}

void BM_StoreTcConcurrentSaves(benchmark::State &state) {
  Concurrent &c = concurrent();
  if (state.thread_index() == 0) {
    qe_db_hooks_t h = {};
    h.connector_name = name_hook;
    qe_db_set_hooks(&h);
    qe_db_setbackend(BACKEND_TC);
    if (qe_db_init() != 0) state.SkipWithError("store does not open");
    c.syncs_before = qe_tc_sync_count();
  }
  QE *qe = c.qe[state.thread_index()];
  vbuf_t scratch;
  vbuf_init3(&scratch, 4096, 0);
  for (auto _ : state)
    if (qe_db_save(cc(), qe, &scratch) != 0) state.SkipWithError("save failed");
  vbuf_freeptr(&scratch);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    double saves = (double)state.iterations() * state.threads();
    state.counters["syncs_per_save"] = (double)(qe_tc_sync_count() - c.syncs_before) / saves;
    qe_db_shutdown();
  }
}

}  // namespace

BENCHMARK(BM_RawTcSyncEachSave)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_StoreTcConcurrentSaves)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RawTc);
BENCHMARK(BM_StoreTc);
BENCHMARK(BM_RawLevelDb);
BENCHMARK(BM_StoreLevelDb);
