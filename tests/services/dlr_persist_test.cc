// The delivery-report store on its backends: real LevelDB and Tokyo Cabinet files in a temporary
// spool directory, restarts by shutdown and load, the limits at load, damaged values, failed
// saves, the move of an old hash file's records into LevelDB, which writes wait for a sync, and
// what a power loss would leave (the log cut back to what was synced).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread/deadline.h"
#include "message/backend.h"
#include "message/store/ldb.h"
#include "message/ozm.h"
#include "message/store/tcdriver.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"
#include "tests/support/waiting.h"

namespace {

// The syncs of the report store's LevelDB log ("<spool>/leveldb/dlr/NNNNNN.log"), seen by the
// fdatasync and fsync below, the thread that last made one, and each log file's length as its
// last sync began (what a power loss leaves of it).
std::atomic<int> log_syncs{0};
std::atomic<std::thread::id> log_syncer;
std::mutex synced_mu;
std::map<std::string, off_t> synced_length;  // by file name

void note_sync(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  const std::string file(path, static_cast<size_t>(n));
  if (file.find("/leveldb/dlr/") == std::string::npos || file.size() < 4 ||
      file.compare(file.size() - 4, 4, ".log") != 0)
    return;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    std::lock_guard<std::mutex> lk(synced_mu);
    synced_length[std::filesystem::path(file).filename().string()] = st.st_size;
  }
  log_syncer.store(std::this_thread::get_id());
  log_syncs++;
}

}  // namespace

// The library's syncs pass here on their way to the C library.
extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  note_sync(fd);
  return real(fd);
}
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  note_sync(fd);
  return real(fd);
}

namespace {

time_t now_secs() {
  time_t t = 0;
  xgettime2(&t, nullptr);
  return t;
}

std::string text(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

void set(vbuf_t *v, const std::string &s) {
  vbuf_set_slice(v, slice_t{static_cast<uint32_t>(s.size()), s.data()});
}

class DlrPersist : public ConfTest {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void TearDown() override {
    dlr_shutdown();
    dlr_db_setbackend(0);
    ConfTest::TearDown();
  }
  void Settings(const std::string &cfg) {
    spool_.write("server.cfg", cfg);  // the product directory is the spool directory here
    ASSERT_NE(build(cfg), nullptr);
    dlr_refresh(conf_);
  }
  // The store started on backend and its stored records loaded, as the daemon starts it.
  void Start(int backend) {
    dlr_db_setbackend(backend);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
  }
  void Restart(int backend) {
    dlr_shutdown();
    Start(backend);
  }
  // A new record stored through dlr_save.
  void Add(const std::string &id, time_t expires, const std::string &keyword = "") {
    dlr_t *d = dlr_create();
    set(&d->id, id);
    set(&d->destaddr, "4917098765432");
    set(&d->keyword, keyword);
    d->created = now_secs();
    d->expires = expires;
    ASSERT_EQ(dlr_save(d), 0) << id;
  }
  // The field of the record with id, or "absent".
  std::string Keyword(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    if (d == nullptr) return "absent";
    std::string kw = text(d->keyword);
    dlr_release(d);
    return kw;
  }
  // Takes the record, changes its keyword and gives it back (which saves it).
  void Rekey(const std::string &id, const std::string &keyword) {
    dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    ASSERT_NE(d, nullptr) << id;
    set(&d->keyword, keyword);
    dlr_cache(d);
    dlr_change_flags(d, DLR_FLAG_DIRTY, 0);
    dlr_release(d);
  }
  // Whether the record would be on disk after a power loss now: a copy of the database with each
  // log cut back to its length at its last sync, opened beside it.
  bool SurvivesACrash(const std::string &id) {
    namespace fs = std::filesystem;
    const fs::path from = spool_.path("leveldb/dlr"), to = spool_.path("leveldb/dlr-crash");
    fs::remove_all(to);
    fs::copy(from, to);
    for (const auto &f : fs::directory_iterator(to)) {
      if (f.path().extension() != ".log") continue;
      std::lock_guard<std::mutex> lk(synced_mu);
      auto it = synced_length.find(f.path().filename().string());
      fs::resize_file(f.path(), it != synced_length.end() ? it->second : 0);
    }
    leveldb_t *db = ldb_open("dlr-crash");
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return false;
    vbuf_t v;
    vbuf_init0(&v);
    const bool found =
        ldb_read_vbuf2(db, id.data(), static_cast<int>(id.size()), &v) == 0 && vbuf_length(&v) > 0;
    vbuf_freeptr(&v);
    ldb_close(db);
    return found;
  }
  // Takes the record and ends it with a final status (which removes it).
  void Finish(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    ASSERT_NE(d, nullptr) << id;
    EXPECT_EQ(dlr_keepifneeded(d, OZM_STATUS_DELIVERED), 0);
  }

  SpoolDir spool_;
};

// What was stored comes back after a restart with every field the report needs, and is found
// under its keyword again; a removed record stays away.
TEST_F(DlrPersist, RecordsOutliveARestart) {
  for (int backend : {BACKEND_LEVELDB, BACKEND_TC}) {
    SCOPED_TRACE(backend);
    Settings("PERSISTDLRS=1\n");
    Start(backend);
    dlr_t *d = dlr_create();
    set(&d->id, "m1");
    set(&d->destaddr, "4917098765432");
    set(&d->keyword, "000042");
    set(&d->dlrpid, "64");
    set(&d->client, "shop");
    d->expires = now_secs() + 3600;
    d->delay = {2, 500000};
    d->parts = pbuf_create(2, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
    pbuf_append(d->parts, vbuf_createbuf("m1-a"));
    ozm_option_add(&d->options, OZM_KEY_IMSI, "262011234567890");
    ASSERT_EQ(dlr_save(d), 0);
    Add("m2", now_secs() + 3600, "43");
    Finish("m2");
    Restart(backend);
    EXPECT_EQ(dlr_count(), 1);
    dlr_t *back = dlr_extractbykeyword(slice_from_str("42"), nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text(back->id), "m1");
    EXPECT_EQ(text(back->dlrpid), "64");
    EXPECT_EQ(text(back->client), "shop");
    EXPECT_EQ(back->delay.tv_sec, 2);
    EXPECT_EQ(back->delay.tv_usec, 500000);
    ASSERT_EQ(pbuf_size(back->parts), 1);
    EXPECT_EQ(text(*static_cast<vbuf_t *>(pbuf_getat(back->parts, 0))), "m1-a");
    EXPECT_EQ(std::string(ozm_oh_get(&back->options, OZM_KEY_IMSI)), "262011234567890");
    EXPECT_NE(dlr_get_flags(back) & DLR_FLAG_STORED, 0);
    dlr_release(back);
    EXPECT_EQ(Keyword("m2"), "absent");
    dlr_shutdown();
    spool_.warnings();
  }
}

// Reported records removed on LevelDB are synced without the remover paying for it: no removal
// syncs on its own thread, a sync of the log follows within a moment all the same (the next
// save's, or one of its own), and a run of removals shares its syncs. Saves still sync before
// they return.
TEST_F(DlrPersist, RemovalsAreSyncedWithoutTheRemoverWaiting) {
  constexpr int kRecords = 100;
  Settings("");
  Start(BACKEND_LEVELDB);
  for (int i = 0; i < kRecords; i++) Add("r" + std::to_string(i), now_secs() + 3600);
  const int saved = log_syncs.load();
  EXPECT_GE(saved, 1);
  log_syncer.store(std::thread::id());
  for (int i = 0; i < kRecords; i++) Finish("r" + std::to_string(i));
  EXPECT_EQ(dlr_count(), 0);
  EXPECT_TRUE(testwait::WaitUntil([&] { return log_syncs.load() > saved; }, 5000))
      << "the removals were never synced";
  EXPECT_NE(log_syncer.load(), std::this_thread::get_id());
  EXPECT_LE(log_syncs.load() - saved, kRecords / 4) << "about one sync per removal";

  Add("s1", now_secs() + 3600);
  EXPECT_EQ(log_syncer.load(), std::this_thread::get_id());  // a save syncs before it returns
  Restart(BACKEND_LEVELDB);
  EXPECT_EQ(dlr_count(), 1);
  EXPECT_EQ(Keyword("r0"), "absent");
  EXPECT_EQ(Keyword("s1"), "");
}

// A reported record does not come back after a power loss: its removal is synced (without the
// remover waiting) before long. The record kept beside it is still there.
TEST_F(DlrPersist, RemovalOutlivesAPowerLoss) {
  Settings("PERSISTDLRS=1\n");
  Start(BACKEND_LEVELDB);
  Add("kept", now_secs() + 3600, "41");
  Add("reported", now_secs() + 3600, "42");
  ASSERT_TRUE(SurvivesACrash("reported"));  // a save is synced before it returns
  const int before = log_syncs.load();
  Finish("reported");
  ASSERT_TRUE(testwait::WaitUntil([&] { return log_syncs.load() > before; }, 5000));
  EXPECT_FALSE(SurvivesACrash("reported"));
  EXPECT_TRUE(SurvivesACrash("kept"));
}

// Which report writes sync: with PERSISTDLRS on a record's first save does (shared with the saves
// in flight) and its later updates do not; a record made on the send path is synced for its
// sender, not by it; with PERSISTDLRS off nothing is synced at all. Every write is on disk for
// the next start all the same.
TEST_F(DlrPersist, OnlyFirstSavesAndRemovalsSync) {
  struct Case {
    const char *settings;
    bool persist;
  } cases[] = {{"PERSISTDLRS=1\n", true}, {"PERSISTDLRS=0\n", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    Settings(c.settings);
    Start(BACKEND_LEVELDB);
    QE *queued = qe_create_at(now_secs());
    qe_option_add(queued, OZM_KEY_ID, "queued");
    qe_option_add(queued, OZM_KEY_DESTADDR, "4917098765432");
    QE *sent = qe_create_at(now_secs());
    qe_option_add(sent, OZM_KEY_ID, "sent");
    qe_option_add(sent, OZM_KEY_DESTADDR, "4917098765433");
    int before = log_syncs.load();
    log_syncer.store(std::thread::id());
    dlr_add(nullptr, queued, DLRVALUE_FINAL);  // queued asking for a report
    EXPECT_EQ(log_syncs.load() > before, c.persist);
    if (c.persist) {
      EXPECT_EQ(log_syncer.load(), std::this_thread::get_id());
    }

    before = log_syncs.load();
    log_syncer.store(std::thread::id());
    dlr_setsubmitted_or_fake(nullptr, sent, slice_t{0, ""}, slice_t{0, ""});  // a silent record
    EXPECT_NE(log_syncer.load(), std::this_thread::get_id()) << "the sender waited for a sync";
    if (c.persist) {
      EXPECT_TRUE(testwait::WaitUntil([&] { return log_syncs.load() > before; }, 5000))
          << "the send path's record was never synced";
      EXPECT_TRUE(SurvivesACrash("sent"));
    }

    before = log_syncs.load();
    Rekey("queued", "77");                                       // an update
    dlr_setsubmitted_or_fake(nullptr, queued, slice_t{0, ""}, slice_t{0, ""});  // another
    if (!c.persist) Finish("sent");                              // a removal, unsynced too
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the flusher's moment
    EXPECT_EQ(log_syncs.load(), before) << "an update or an unpersisted write was synced";

    Restart(BACKEND_LEVELDB);
    EXPECT_EQ(Keyword("queued"), "77");
    EXPECT_EQ(Keyword("sent"), c.persist ? "" : "absent");
    qe_free(queued);
    qe_free(sent);
    dlr_shutdown();
    std::filesystem::remove_all(spool_.path("leveldb"));
  }
}

// Loading stops at DLRSSIZE and refuses records that expired more than a day ago; what it
// refused is deleted from LevelDB or left out of the rebuilt hash file, so a later start with
// room for everything still does not see it.
TEST_F(DlrPersist, LoadLimitsDropRefusedRecords) {
  struct Case {
    int backend;
    const char *limit;
    int fresh, old;  // records expiring in an hour; records expired 86401 s ago
    int loaded;
  } cases[] = {
      {BACKEND_LEVELDB, "DLRSSIZE=10\n", 15, 0, 10},
      {BACKEND_TC, "DLRSSIZE=10\n", 15, 0, 10},
      {BACKEND_LEVELDB, "", 2, 1, 2},
      {BACKEND_TC, "", 2, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.backend) + " " + c.limit);
    Settings("PERSISTDLRS=1\n");
    Start(c.backend);
    for (int i = 0; i < c.fresh; i++) Add("f" + std::to_string(i), now_secs() + 3600);
    for (int i = 0; i < c.old; i++) Add("o" + std::to_string(i), now_secs() - 86401);
    dlr_shutdown();
    Settings(std::string("PERSISTDLRS=1\n") + c.limit);
    Start(c.backend);
    EXPECT_EQ(dlr_count(), c.loaded);
    Settings("PERSISTDLRS=1\n");
    Restart(c.backend);
    EXPECT_EQ(dlr_count(), c.loaded);
    EXPECT_EQ(Keyword("o0"), "absent");
    dlr_shutdown();
    std::filesystem::remove_all(spool_.path("leveldb"));
    std::filesystem::remove(spool_.path("dlr.hdb"));
  }
}

// A LevelDB value that does not unpack is logged with its key, skipped and left in the store; the
// records around it load.
TEST_F(DlrPersist, DamagedLevelDbValueIsSkippedAndKept) {
  Settings("PERSISTDLRS=1\n");
  Start(BACKEND_LEVELDB);
  Add("good", now_secs() + 3600);
  dlr_shutdown();
  leveldb_t *db = ldb_open("dlr");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(ldb_update_record3(db, "broken", 6, "\x01\x02", 2), 0);
  ldb_close(db);
  spool_.warnings();
  Start(BACKEND_LEVELDB);
  EXPECT_EQ(dlr_count(), 1);
  EXPECT_TRUE(spool_.warned("broken")) << "no error names the key";
  dlr_shutdown();
  db = ldb_open("dlr");
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(ldb_read_vbuf2(db, "broken", 6, &v), 0);
  EXPECT_EQ(vbuf_length(&v), 2u);
  vbuf_freeptr(&v);
  ldb_close(db);
}

// A hash-file value that does not unpack is left out of the rebuilt file and kept, byte for
// byte, in the side file.
TEST_F(DlrPersist, DamagedHashFileValueMovesToTheSideFile) {
  Settings("PERSISTDLRS=1\n");
  Start(BACKEND_TC);
  Add("good", now_secs() + 3600);
  dlr_shutdown();
  TCHDB *db = nullptr;
  ASSERT_EQ(tc_init("dlr", &db, 0), 0);
  ASSERT_TRUE(tchdbput(db, "broken", 6, "\x01\x02", 2));
  tc_close(db);
  spool_.warnings();
  Start(BACKEND_TC);
  EXPECT_EQ(dlr_count(), 1);
  EXPECT_TRUE(spool_.warned("broken")) << "no error names the key";
  EXPECT_EQ(dlr_tc_count(), 1);
  EXPECT_EQ(Keyword("good"), "");
  ASSERT_EQ(tc_init2("dlr-unreadable", &db, 0, TC_INIT_EXISTING), 0);
  ASSERT_NE(db, nullptr);
  int len = 0;
  void *kept = tchdbget(db, "broken", 6, &len);
  EXPECT_EQ(std::string(static_cast<char *>(kept), static_cast<size_t>(len)), "\x01\x02");
  free(kept);
  tc_close(db);
}

// A save that fails is reported: the record stays dirty and unstored, and its next release saves
// it once the file is back.
TEST_F(DlrPersist, FailedSaveLeavesTheRecordDirty) {
  for (int backend : {BACKEND_TC, BACKEND_LEVELDB}) {
    SCOPED_TRACE(backend);
    Settings("PERSISTDLRS=0\n");
    Start(backend);
    dlr_db_shutdown();  // the file is gone from under the store
    Add("m1", now_secs() + 3600);
    Rekey("m1", "77");
    spool_.warnings();
    dlr_t *d = dlr_extractbyid("m1", 2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlr_get_flags(d) & (DLR_FLAG_DIRTY | DLR_FLAG_STORED), DLR_FLAG_DIRTY);
    ASSERT_EQ(dlr_db_init(), 0);
    dlr_release(d);
    EXPECT_EQ(dlr_get_flags(d) & (DLR_FLAG_DIRTY | DLR_FLAG_STORED), DLR_FLAG_STORED);
    Restart(backend);
    EXPECT_EQ(Keyword("m1"), "77");
    dlr_shutdown();
    std::filesystem::remove_all(spool_.path("leveldb"));
    std::filesystem::remove(spool_.path("dlr.hdb"));
  }
}

// Records of an old hash file load under LevelDB, leave the file at their first save or removal,
// and the emptied file is deleted; a record a crash left in both stores keeps its LevelDB copy.
TEST_F(DlrPersist, OldHashFileDrainsIntoLevelDb) {
  Settings("PERSISTDLRS=1\n");
  Start(BACKEND_TC);
  for (const char *id : {"a", "b", "c"}) Add(id, now_secs() + 3600, "1");
  dlr_shutdown();
  Start(BACKEND_LEVELDB);
  ASSERT_EQ(dlr_count(), 3);
  EXPECT_EQ(dlr_tc_count(), 3);
  Rekey("a", "2");
  EXPECT_EQ(dlr_tc_count(), 2);
  Finish("b");
  EXPECT_EQ(dlr_tc_count(), 1);
  EXPECT_TRUE(spool_.exists("dlr.hdb"));
  // The move of c stops between its two writes: it is in both stores.
  dlr_t *c = dlr_extractbyid("c", 1);
  ASSERT_NE(c, nullptr);
  set(&c->keyword, "3");
  ASSERT_EQ(dlr_leveldb_save(c), 0);  // leaves the old file, as every save does
  dlr_release(c);
  EXPECT_FALSE(spool_.exists("dlr.hdb"));
  dlr_shutdown();
  ASSERT_EQ(dlr_tc_init(), 0);  // an old copy of c, as if its removal had been lost
  dlr_t *stale = dlr_create();
  set(&stale->id, "c");
  set(&stale->keyword, "old");
  stale->expires = now_secs() + 3600;
  ASSERT_EQ(dlr_tc_save(stale), 0);
  dlr_free(stale);
  dlr_tc_shutdown();
  Start(BACKEND_LEVELDB);
  EXPECT_EQ(dlr_count(), 2);
  EXPECT_EQ(Keyword("a"), "2");
  EXPECT_EQ(Keyword("c"), "3");
  EXPECT_FALSE(spool_.exists("dlr.hdb"));
}

}  // namespace
