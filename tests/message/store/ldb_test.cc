// LevelDB databases of the stores: paths, reads and writes by key length, deletion by an empty
// value, walks that stop, the shared options across close and open, damaged databases moved aside,
// failed writes reported once for as many as fail the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "base/log/repeat.h"
#include "message/store/ldb.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"

namespace {

std::string get(leveldb_t *db, const char *key, int keylen = -1) {
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "untouched");
  int rc = ldb_read_vbuf2(db, key, keylen, &v);
  std::string out = rc == 0 ? std::string(v.ptr, v.len) : "<error>";
  vbuf_freeptr(&v);
  return out;
}

TEST(LdbOpen, CreatesTheDatabaseUnderLeveldbAndOpensExistingOnlyWhenAsked) {
  SpoolDir spool;
  EXPECT_EQ(ldb_open2("t", nullptr, 0), nullptr);
  EXPECT_FALSE(spool.exists("leveldb/t"));
  leveldb_t *db = ldb_open("t");
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(spool.exists("leveldb/t/CURRENT"));
  EXPECT_EQ(ldb_open_count(), 1);
  ldb_close(db);
  EXPECT_EQ(ldb_open_count(), 0);
  db = ldb_open2("t", nullptr, 0);
  EXPECT_NE(db, nullptr);
  ldb_close(db);
  ldb_close(nullptr);
  EXPECT_EQ(ldb_open_count(), 0);
}

TEST(LdbRecords, KeyLengthsEmptyKeysAndDeletion) {
  SpoolDir spool;
  leveldb_t *db = ldb_open("t");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ldb_update_record3(db, "key1", -1, "one", 3), 0);
  EXPECT_EQ(get(db, "key1"), "one");
  EXPECT_EQ(get(db, "key1xx", 4), "one");
  EXPECT_EQ(get(db, "", -1), "untouched");
  EXPECT_EQ(get(db, "key1", 0), "untouched");
  EXPECT_EQ(get(db, "absent"), "");
  EXPECT_EQ(ldb_update_record3(db, "", -1, "x", 1), 0);
  EXPECT_EQ(ldb_update_record3(db, "key1", -1, "", 0), 0);
  EXPECT_EQ(get(db, "key1"), "");
  EXPECT_EQ(ldb_update_record3(db, "never", -1, nullptr, 0), 0);
  EXPECT_EQ(ldb_update_record4(db, "s", -1, "synced", 6, 1), 0);
  EXPECT_EQ(get(db, "s"), "synced");
  EXPECT_EQ(ldb_update_record3(nullptr, "k", -1, "v", 1), 0);
  ldb_close(db);
}

TEST(LdbForeach, WalksInKeyOrderAndStopsWhenTheCallbackSaysSo) {
  SpoolDir spool;
  leveldb_t *db = ldb_open("t");
  for (const char *k : {"b", "a", "c"}) ldb_update_record3(db, k, -1, k, 1);
  std::string order;
  int n = ldb_foreach(
      db,
      [](const char *k, size_t kl, const char *, size_t, time_t, void *arg) {
        static_cast<std::string *>(arg)->append(k, kl);
        return true;
      },
      &order);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(ldb_foreach(db, [](const char *, size_t, const char *, size_t, time_t,
                               void *) { return false; },
                        nullptr),
            1);
  EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 3);
  EXPECT_EQ(ldb_foreach(nullptr, nullptr, nullptr), 0);
  ldb_close(db);
}

TEST(LdbOpen, SharedOptionsComeBackAfterTheLastClose) {
  SpoolDir spool;
  leveldb_t *a = ldb_open("a");
  leveldb_t *b = ldb_open("b");
  EXPECT_EQ(ldb_open_count(), 2);
  ldb_close(a);
  ldb_close(b);
  EXPECT_EQ(ldb_open_count(), 0);
  a = ldb_open("a");
  EXPECT_EQ(ldb_update_record3(a, "k", -1, "v", 1), 0);
  EXPECT_EQ(get(a, "k"), "v");
  ldb_close(a);
}

TEST(LdbOpen, CorruptDatabaseIsMovedAsideAndTheNextOpenStartsFresh) {
  SpoolDir spool;
  leveldb_t *db = ldb_open("t");
  ldb_update_record3(db, "k", -1, "v", 1);
  ldb_close(db);
  // A CURRENT file that names no manifest.
  spool.write("leveldb/t/CURRENT", "MANIFEST-999999\n");
  EXPECT_EQ(ldb_open("t"), nullptr);
  EXPECT_TRUE(spool.exists("leveldb/t.broken"));
  EXPECT_TRUE(spool.warned("moving `"));
  db = ldb_open("t");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(get(db, "k"), "");
  ldb_close(db);
}

TEST(LdbOpen, DatabaseInUseIsNotMoved) {
  SpoolDir spool;
  leveldb_t *db = ldb_open("t");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ldb_open("t"), nullptr);
  EXPECT_FALSE(spool.exists("leveldb/t.broken"));
  EXPECT_EQ(ldb_open_count(), 1);
  ldb_close(db);
}

// A disk that takes no more (here the file size limit) fails every write the same way: synced saves
// of many records, then a removal, each refused, write one ERROR line per kind of write, not one
// per record; the keys go to DEBUG.
TEST(LdbRecords, RepeatedFailedWritesWriteOneErrorLine) {
  SpoolDir spool;
  leveldb_t *db = ldb_open("t");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(ldb_update_record4(db, "first", -1, "v", 1, 1), 0);
  uintmax_t biggest = 0;
  for (auto &e : std::filesystem::directory_iterator(spool.path("leveldb/t")))
    if (e.path().extension() == ".log") biggest = std::max(biggest, e.file_size());
  periodic_init();
  struct rlimit old = {};
  getrlimit(RLIMIT_FSIZE, &old);
  void (*oldsig)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // No record of 64 KB fits; the captured log lines (a file too) do.
  lim.rlim_cur = biggest + 32768;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  const std::string big(65536, 'x');
  int refused = 0;
  {
    LogLines log;
    for (int i = 0; i < 20; i++)
      refused += ldb_update_record4(db, ("k" + std::to_string(i)).c_str(), -1, big.data(),
                                    (int)big.size(), 1) == -1;
    refused += ldb_update_record4(db, "first", -1, nullptr, 0, 1) == -1;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldsig);
    EXPECT_EQ(log.count("could not save record: "), 1) << log.text();
    EXPECT_EQ(log.count("could not delete record: "), 1) << log.text();
    EXPECT_EQ(log.count("could not save record `k19'"), 1) << "the key at DEBUG";
  }
  EXPECT_EQ(refused, 21);
  periodic_clear();
  ldb_close(db);
}

}  // namespace
