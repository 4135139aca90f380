// Message store on both local backends: save, reload after the process ended (also after a kill
// in the middle of a save loop), update and remove; records that cannot be read; the move from
// Tokyo Cabinet to LevelDB; export.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/repeat.h"
#include "message/store/ldb.h"
#include "message/store/qe-db.h"
#include "message/store/tcdriver.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"

namespace {

struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

// Connectors of these tests are their names.
connector_t *cc(const char *name) { return reinterpret_cast<connector_t *>(const_cast<char *>(name)); }

struct Loaded {
  QE *qe;
  std::string connector;
};

struct Sink {
  std::vector<Loaded> got;
  ~Sink() {
    for (Loaded &l : got) qe_free0(l.qe);
  }
  static int load(QE *qe, const char *connector, void *arg) {
    static_cast<Sink *>(arg)->got.push_back({qe, connector ? connector : ""});
    return 0;
  }
  std::map<std::string, int> ids() const {
    std::map<std::string, int> m;
    for (const Loaded &l : got) m[l.qe->id_s]++;
    return m;
  }
  const Loaded *find(const std::string &id) const {
    for (const Loaded &l : got)
      if (id == l.qe->id_s) return &l;
    return nullptr;
  }
};

std::string opt(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  return p ? std::string(p, len) : "<none>";
}

QE *typical(const char *id) {
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_ID, id);
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4912345");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917654321");
  qe_option_add(qe, OZM_KEY_MESSAGE, "Hello, this is a typical short message.");
  qe_option_addint(qe, OZM_KEY_DLR, 1);
  qe_option_add(qe, OZM_KEY_USERNAME, "alice");
  return qe;
}

class Store : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    store_use_name_hooks();
    qe_db_setbackend(GetParam());
  }
  void TearDown() override {
    qe_db_shutdown();
    qe_db_set_hooks(nullptr);
    qe_db_setbackend(BACKEND_TC);
  }
  void reload(Sink *sink) {
    qe_db_shutdown();
    ASSERT_EQ(qe_db_init(), 0);
    if (GetParam() == BACKEND_TC)
      qe_tc_loadall_with(Sink::load, sink);
    else
      qe_leveldb_loadall_with(Sink::load, sink);
  }
  SpoolDir spool;
};

TEST_P(Store, SavedMessagesComeBackWithTheirConnectorAndOptions) {
  ASSERT_EQ(qe_db_init(), 0);
  const int flag = GetParam() == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
  for (const char *id : {"101", "102", "1a2b3c4d-0000-4000-8000-00000000abcd"}) {
    QE *qe = typical(id);
    ASSERT_EQ(qe_db_save(cc("smsc1"), qe, nullptr), 0);
    EXPECT_TRUE(qe->flags & flag);
    qe_free0(qe);
  }
  Sink sink;
  reload(&sink);
  ASSERT_EQ(sink.got.size(), 3u);
  const Loaded *l = sink.find("102");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->connector, "smsc1");
  EXPECT_EQ(l->qe->id_private, 102);
  EXPECT_TRUE(l->qe->flags & flag);
  EXPECT_EQ(opt(l->qe, OZM_KEY_DESTADDR), "4917654321");
  EXPECT_EQ(opt(l->qe, OZM_KEY_MESSAGE), "Hello, this is a typical short message.");
  EXPECT_EQ(qe_option_getint(l->qe, OZM_KEY_DLR, 0), 1);
  // A UUID id is kept verbatim: the record is found again under its key.
  EXPECT_NE(sink.find("1a2b3c4d-0000-4000-8000-00000000abcd"), nullptr);
}

TEST_P(Store, UpdatedMessageReplacesItsRecordAndRemovedOneIsGone) {
  ASSERT_EQ(qe_db_init(), 0);
  QE *a = typical("7");
  QE *b = typical("8");
  ASSERT_EQ(qe_db_save(cc("c"), a, nullptr), 0);
  ASSERT_EQ(qe_db_save(cc("c"), b, nullptr), 0);
  qe_option_replace(a, OZM_KEY_DESTADDR, "111");
  ASSERT_EQ(qe_db_save(cc("c"), a, nullptr), 0);
  EXPECT_EQ(qe_db_remove(b), 0);
  qe_free0(a);
  qe_free0(b);
  Sink sink;
  reload(&sink);
  ASSERT_EQ(sink.ids(), (std::map<std::string, int>{{"7", 1}}));
  EXPECT_EQ(opt(sink.got[0].qe, OZM_KEY_DESTADDR), "111");
}

TEST_P(Store, UnpersistedUnstoredAndIdlessMessagesAreLeftAlone) {
  ASSERT_EQ(qe_db_init(), 0);
  QE *np = typical("1");
  np->flags |= QE_FLAG_NOT_PERSISTED;
  EXPECT_EQ(qe_db_save(cc("c"), np, nullptr), 0);
  QE *noid = qe_create_at(1);
  EXPECT_EQ(qe_db_save(cc("c"), noid, nullptr), -1);
  // A record under "2" exists, but this QE was never stored: removing it touches nothing.
  QE *stored = typical("2");
  ASSERT_EQ(qe_db_save(cc("c"), stored, nullptr), 0);
  QE *stranger = typical("2");
  EXPECT_EQ(qe_db_remove(stranger), 0);
  qe_free0(np);
  qe_free0(noid);
  qe_free0(stored);
  qe_free0(stranger);
  Sink sink;
  reload(&sink);
  EXPECT_EQ(sink.ids(), (std::map<std::string, int>{{"2", 1}}));
}

// A child saves in a loop and reports each save that returned; it is killed in the middle of the
// loop. Every reported message must be there after a reload, none twice.
TEST_P(Store, EverySaveThatReturnedSurvivesAKill) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    if (qe_db_init() != 0) _exit(3);
    vbuf_t scratch;
    vbuf_init3(&scratch, 4096, 0);
    for (int i = 1;; i++) {
      char id[24];
      snprintf(id, sizeof id, "%d", 5000 + i);
      QE *qe = typical(id);
      if (qe_db_save(cc("smsc1"), qe, &scratch) != 0) _exit(4);
      qe_free0(qe);
      if (write(pipefd[1], &i, sizeof i) != (ssize_t)sizeof i) _exit(5);
    }
  }
  close(pipefd[1]);
  int n = 0, last = 0;
  while (n < 300 && read(pipefd[0], &last, sizeof last) == (ssize_t)sizeof last) n++;
  ASSERT_EQ(n, 300) << "the child stopped early";
  kill(child, SIGKILL);
  while (read(pipefd[0], &last, sizeof last) == (ssize_t)sizeof last) n++;
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  close(pipefd[0]);

  ASSERT_EQ(qe_db_init(), 0);
  Sink sink;
  reload(&sink);
  std::map<std::string, int> ids = sink.ids();
  for (int i = 1; i <= last; i++) {
    std::string id = std::to_string(5000 + i);
    ASSERT_EQ(ids.count(id), 1u) << "lost " << id;
  }
  for (const auto &[id, count] : ids) EXPECT_EQ(count, 1) << id;
  EXPECT_LE(ids.size(), (size_t)last + 1);
  // The store left by the kill takes new writes and removals.
  QE *more = typical("99999");
  ASSERT_EQ(qe_db_save(cc("smsc1"), more, nullptr), 0);
  QE *gone = sink.got[0].qe;
  std::string gone_id = gone->id_s;
  ASSERT_EQ(qe_db_remove(gone), 0);
  qe_free0(more);
  Sink after;
  reload(&after);
  ids = after.ids();
  EXPECT_EQ(ids.count("99999"), 1u);
  EXPECT_EQ(ids.count(gone_id), 0u);
  EXPECT_EQ(ids.size(), sink.got.size());
}

// Eight threads save at once on either backend: every save reports success and every record is
// there after a reopen. On Tokyo Cabinet each save is synced before it returns (a lone save runs
// one sync of its own), and saves in flight together share a sync.
TEST_P(Store, ConcurrentSavesAreAllOnDiskAndShareSyncs) {
  const bool tc = GetParam() == BACKEND_TC;
  ASSERT_EQ(qe_db_init(), 0);
  long before = qe_tc_sync_count();
  QE *lone = typical("7");
  ASSERT_EQ(qe_db_save(cc("smsc1"), lone, nullptr), 0);
  qe_free0(lone);
  if (tc) {
    EXPECT_EQ(qe_tc_sync_count(), before + 1);
  }

  constexpr int kThreads = 8, kEach = 40;
  before = qe_tc_sync_count();
  std::vector<int> failed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &failed] {
      vbuf_t scratch;
      vbuf_init3(&scratch, 4096, 0);
      for (int i = 0; i < kEach; i++) {
        QE *qe = typical(std::to_string(10000 + t * 1000 + i).c_str());
        if (qe_db_save(cc("smsc1"), qe, &scratch) != 0) failed[t]++;
        qe_free0(qe);
      }
      vbuf_freeptr(&scratch);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failed, std::vector<int>(kThreads, 0));
  if (tc) {
    long syncs = qe_tc_sync_count() - before;
    EXPECT_GE(syncs, 1);
    // Far fewer on a real disk (about one per four saves); some sharing even where a sync is free.
    EXPECT_LE(syncs, kThreads * kEach * 3 / 4) << "saves in flight together did not share syncs";
  }
  Sink sink;
  reload(&sink);
  std::map<std::string, int> ids = sink.ids();
  EXPECT_EQ(ids.size(), (size_t)kThreads * kEach + 1);
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kEach; i++)
      EXPECT_EQ(ids[std::to_string(10000 + t * 1000 + i)], 1) << t << "/" << i;
}

TEST_P(Store, DamagedStoreIsMovedAsideAndReported) {
  const bool tc = GetParam() == BACKEND_TC;
  if (tc) {
    spool.write("qe.hdb", std::string(512, 'x'));
  } else {
    ASSERT_EQ(qe_db_init(), 0);
    qe_db_shutdown();
    spool.write("leveldb/qe/CURRENT", "MANIFEST-424242\n");
  }
  EXPECT_EQ(qe_db_init(), -1);
  EXPECT_TRUE(spool.exists(tc ? "qe.hdb.broken" : "leveldb/qe.broken"));
  EXPECT_TRUE(spool.warned("moving `"));
  qe_db_shutdown();
  ASSERT_EQ(qe_db_init(), 0);  // the next start begins with an empty store
  Sink sink;
  reload(&sink);
  EXPECT_TRUE(sink.got.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                           return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                       : "LevelDB");
                         });

// Helpers that write raw records into the old Tokyo Cabinet file.
void put_raw(const char *key, const std::string &value) {
  TCHDB *db = nullptr;
  ASSERT_EQ(tc_init("qe", &db, 0), 0);
  ASSERT_TRUE(tchdbput(db, key, (int)strlen(key), value.data(), (int)value.size()));
  tc_close(db);
}

void save_tc(std::initializer_list<const char *> ids) {
  store_use_name_hooks();
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  for (const char *id : ids) {
    QE *qe = typical(id);
    ASSERT_EQ(qe_db_save(cc("old"), qe, nullptr), 0);
    qe_free0(qe);
  }
  qe_db_shutdown();
}

// The bad records leave the store for a side file, byte for byte: nothing is deleted.
TEST(StoreTc, UnreadableRecordIsSkippedReportedAndMovedAsideTheOthersStay) {
  SpoolDir spool;
  save_tc({"1", "2", "3"});
  const std::string four("c\0\0\0", 4);             // ends before the reserved word
  const std::string five("c\0\0\0\0\0\x10\x01", 8);  // an option cut short
  put_raw("4", four);
  put_raw("5", five);
  ASSERT_EQ(qe_tc_init(), 0);
  {
    Sink sink;
    ASSERT_EQ(qe_tc_loadall_with(Sink::load, &sink), 0);
    EXPECT_EQ(sink.ids(), (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}}));
  }
  EXPECT_TRUE(spool.warned("moved unreadable record `4' from `qe' to `qe-unreadable'"));
  EXPECT_EQ(qe_tc_count(), 3);
  TCHDB *side = nullptr;
  ASSERT_EQ(tc_init2("qe-unreadable", &side, 0, TC_INIT_EXISTING), 0);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(tchdbrnum(side), 2u);
  for (const auto &[key, bytes] : {std::pair{"4", four}, std::pair{"5", five}}) {
    int len = 0;
    char *v = static_cast<char *>(tchdbget(side, key, 1, &len));
    EXPECT_EQ(v ? std::string(v, len) : "<none>", bytes) << key;
    tcfree(v);
  }
  tc_close(side);
  qe_tc_shutdown();
  ASSERT_EQ(qe_tc_init(), 0);
  Sink again;
  qe_tc_loadall_with(Sink::load, &again);
  EXPECT_EQ(again.got.size(), 3u);
  qe_tc_shutdown();
}

// An export reads a store with a bad record and leaves every record in place.
TEST(StoreTc, ExportWritesEveryMessageAndOrphanAndChangesNothing) {
  SpoolDir spool;
  save_tc({"1", "2"});
  put_raw("3", std::string("c", 1));
  static QE *orphan = typical("99");
  qe_db_hooks_t h = {};
  h.orphans_foreach = [](qe_db_qe_func_t func, void *arg, int) { func(orphan, arg); };
  qe_db_set_hooks(&h);
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  char *text = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&text, &size);
  qe_export(mem);
  fclose(mem);
  std::string xml(text, size);
  free(text);
  size_t elements = 0;
  for (size_t p = 0; (p = xml.find("<qe>", p)) != std::string::npos; p++) elements++;
  EXPECT_EQ(elements, 3u) << xml;
  EXPECT_EQ(qe_tc_count(), 3);
  qe_db_shutdown();
  qe_db_set_hooks(nullptr);
  qe_free0(orphan);
}

TEST(StoreMigration, OldTokyoCabinetMessagesMoveToLevelDbExactlyOnce) {
  SpoolDir spool;
  save_tc({"1", "2", "3"});
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  std::vector<QE *> queued;
  {
    Sink sink;
    ASSERT_EQ(qe_leveldb_loadall_with(Sink::load, &sink), 0);
    ASSERT_EQ(sink.ids(), (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}}));
    for (Loaded &l : sink.got) {
      EXPECT_EQ(l.qe->flags & (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB), QE_FLAG_STORED_TC);
      EXPECT_EQ(l.connector, "old");
      queued.push_back(l.qe);
    }
    sink.got.clear();
  }
  // "1" is saved again: it moves to LevelDB and leaves the old file.
  QE *one = queued[0];
  ASSERT_EQ(qe_db_save(cc("old"), one, nullptr), 0);
  EXPECT_EQ(one->flags & (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB), QE_FLAG_STORED_LEVELDB);
  EXPECT_EQ(qe_tc_count(), 2);
  EXPECT_EQ(qe_leveldb_count(), 1);
  {
    qe_db_shutdown();
    ASSERT_EQ(qe_db_init(), 0);
    Sink sink;
    qe_leveldb_loadall_with(Sink::load, &sink);
    EXPECT_EQ(sink.ids(), (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}}));
  }
  for (QE *qe : queued) {
    EXPECT_EQ(qe_db_remove(qe), 0);
    qe_free0(qe);
  }
  EXPECT_FALSE(spool.exists("qe.hdb"));
  EXPECT_EQ(qe_leveldb_count(), 0);
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}

// A crash between the LevelDB write and the removal from the old file leaves an id in both: the
// load takes the LevelDB copy once and drops the old record.
TEST(StoreMigration, IdInBothStoresIsLoadedOnceFromLevelDb) {
  SpoolDir spool;
  save_tc({"5"});
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  QE *qe = typical("5");
  qe_option_replace(qe, OZM_KEY_DESTADDR, "newer");
  ASSERT_EQ(qe_db_save(cc("new"), qe, nullptr), 0);
  qe_free0(qe);
  EXPECT_EQ(qe_tc_count(), 1);
  // The export writes it once too (an import must not queue it twice).
  char *text = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&text, &size);
  qe_export(mem);
  fclose(mem);
  std::string xml(text, size);
  free(text);
  EXPECT_EQ(xml.find("<qe>"), xml.rfind("<qe>")) << xml;
  EXPECT_NE(xml.find("newer"), std::string::npos) << xml;
  Sink sink;
  qe_leveldb_loadall_with(Sink::load, &sink);
  ASSERT_EQ(sink.ids(), (std::map<std::string, int>{{"5", 1}}));
  EXPECT_EQ(opt(sink.got[0].qe, OZM_KEY_DESTADDR), "newer");
  EXPECT_FALSE(spool.exists("qe.hdb"));
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}

// A loader that saves what it gets (as a queue may) writes the old file's messages into LevelDB
// during the load; the LevelDB walk that follows must not hand them out a second time.
TEST(StoreMigration, LoaderThatSavesAgainStillGetsEachIdOnce) {
  SpoolDir spool;
  save_tc({"1", "2", "3"});
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  QE *lv = typical("4");
  ASSERT_EQ(qe_db_save(cc("new"), lv, nullptr), 0);
  qe_free0(lv);
  Sink sink;
  ASSERT_EQ(qe_leveldb_loadall_with(
                [](QE *qe, const char *connector, void *arg) {
                  EXPECT_EQ(qe_db_save(cc("old"), qe, nullptr), 0);
                  return Sink::load(qe, connector, arg);
                },
                &sink),
            0);
  EXPECT_EQ(sink.ids(), (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}}));
  EXPECT_FALSE(spool.exists("qe.hdb"));
  EXPECT_EQ(qe_leveldb_count(), 4);
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}

// An old file that is there but does not open for a reason other than damage (here: a directory
// in its place) must stop the start, or its messages would silently stay unsent.
TEST(StoreMigration, OldFileThatCannotBeOpenedStopsTheStart) {
  SpoolDir spool;
  std::filesystem::create_directory(spool.path("qe.hdb"));
  qe_db_setbackend(BACKEND_LEVELDB);
  EXPECT_EQ(qe_db_init(), -1);
  EXPECT_TRUE(spool.warned("the old message store"));
  EXPECT_TRUE(std::filesystem::is_directory(spool.path("qe.hdb")));
  qe_db_shutdown();
  // A damaged one is moved aside (kept, reported) and the start goes on.
  std::filesystem::remove(spool.path("qe.hdb"));
  spool.write("qe.hdb", std::string(512, 'x'));
  EXPECT_EQ(qe_db_init(), 0);
  EXPECT_TRUE(spool.exists("qe.hdb.broken"));
  EXPECT_TRUE(spool.warned("moving `"));
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}

TEST(StoreFront, UnpackRefusesValuesWithoutNameOrReservedWord) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"", false},
      {"name-without-zero", false},
      {std::string("c\0\0\0\0", 5), false},
      {std::string("c\0\0\0\0\0", 6), true},
      {std::string("\0\0\0\0\0", 5), true},
  };
  for (const Case &c : cases) {
    vbuf_t name;
    vbuf_init0(&name);
    QE *qe = qe_db_unpack_qe(c.value.data(), (int)c.value.size(), 5, &name);
    EXPECT_EQ(qe != nullptr, c.ok) << c.value.size();
    qe_free0(qe);
    vbuf_freeptr(&name);
  }
  std::string v("c\0\0\0\0\0", 6);
  EXPECT_EQ(qe_db_add_from_data("", 0, v.data(), 6, 0, nullptr, nullptr, 0), -1);
  std::string longkey(QE_ID_SIZE, '9');
  EXPECT_EQ(qe_db_add_from_data(longkey.data(), QE_ID_SIZE, v.data(), 6, 0, nullptr, nullptr, 0),
            -1);
}

TEST(StoreLeveldb, UnreadableRecordIsSkippedAndStays) {
  SpoolDir spool;
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  QE *qe = typical("1");
  ASSERT_EQ(qe_db_save(cc("c"), qe, nullptr), 0);
  qe_free0(qe);
  qe_db_shutdown();
  leveldb_t *db = ldb_open("qe");
  ldb_update_record3(db, "2", -1, "broken", 6);
  ldb_close(db);
  ASSERT_EQ(qe_db_init(), 0);
  Sink sink;
  qe_leveldb_loadall_with(Sink::load, &sink);
  EXPECT_EQ(sink.ids(), (std::map<std::string, int>{{"1", 1}}));
  EXPECT_TRUE(spool.warned("record `2' of 6 bytes could not be read"));
  EXPECT_EQ(qe_leveldb_count(), 2);
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
}

TEST(StoreFront, GetIdGivesAnIdOnlyToAMessageWithout) {
  QE *qe = qe_create_at(1);
  qe_db_getid(qe);
  EXPECT_NE(qe->id_s[0], 0);
  EXPECT_EQ(std::to_string(qe->id_private), qe->id_s);
  std::string first = qe->id_s;
  qe_db_getid(qe);
  EXPECT_EQ(first, qe->id_s);
  qe_free0(qe);
}

TEST(StoreFront, SaveAllSavesEveryQueuedMessage) {
  SpoolDir spool;
  static QE *q1 = typical("31");
  static QE *q2 = typical("32");
  qe_db_hooks_t h = {};
  h.connector_name = store_name_hook;
  h.foreach_queued = [](qe_db_queued_func_t func, void *arg) {
    func(cc("x"), q1, arg);
    func(cc("y"), q2, arg);
  };
  qe_db_set_hooks(&h);
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  EXPECT_EQ(qe_db_save_all(), 0);
  EXPECT_EQ(qe_leveldb_count(), 2);
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_TC);
  qe_db_set_hooks(nullptr);
  qe_free0(q1);
  qe_free0(q2);
}

}  // namespace

// A store that cannot write (here: not open) fails every batch the same way: one ERROR line
// without the varying count and id, the repeats only summarised.
TEST(StoreLeveldb, RepeatedFailedBatchesWriteOneErrorLine) {
  periodic_init();
  LogLines log;
  for (const char *key : {"k1", "k2", "k3"}) {
    qe_db_batch_item_t item{nullptr, nullptr, nullptr, 0, key};
    EXPECT_EQ(qe_leveldb_save_batch(&item, 1), -1);
    EXPECT_EQ(item.rc, -1);
  }
  EXPECT_EQ(log.count("messages could not be written: no database"), 1) << log.text();
  periodic_clear();
}
