// Message status store: the record operations, trimming oldest first on both backends (decimal and
// UUID ids), the LevelDB chain, the older Tokyo Cabinet file found, copied and trimmed, counting at
// start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "message/store/ldb.h"
#include "message/store/qeinfo_db.h"
#include "message/store/tcdriver.h"
#include "tests/message/store_fixture.h"
#include "tests/support/crash_child.h"

namespace {

struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

QE *msg(const std::string &id, const char *user = "alice", int start = 1700000000) {
  QE *qe = qe_create_at(1);
  qe_option_add(qe, OZM_KEY_ID, id.c_str());
  qe_option_add(qe, OZM_KEY_USERNAME, user);
  qe_option_addint(qe, OZM_KEY_STARTSECS, start);
  return qe;
}

void add(const std::string &id, ozm_status_t status = OZM_STATUS_DELIVERED) {
  QE *qe = msg(id);
  qeinfo_db_update(qe, status);
  qe_free0(qe);
}

bool found(const std::string &id, qeinfo_t *out = nullptr) {
  qeinfo_t info;
  qeinfo_init(&info);
  int rc = qeinfo_db_find(id.c_str(), &info);
  if (out) {
    out->status = info.status;
    out->startsecs = info.startsecs;
    vbuf_init(&out->username);
    vbuf_appendbuf(&out->username, &info.username);
  }
  qeinfo_destroy(&info);
  return rc == 1;
}

std::vector<std::string> present(const std::vector<std::string> &ids) {
  std::vector<std::string> out;
  for (const std::string &id : ids)
    if (found(id)) out.push_back(id);
  return out;
}

class QeinfoStore : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    qeinfo_db_setbackend(GetParam());
    ASSERT_EQ(qeinfo_db_init(), 0);
  }
  void TearDown() override {
    qeinfo_db_shutdown();
    qeinfo_db_setbackend(BACKEND_TC);
  }
  SpoolDir spool;
};

TEST_P(QeinfoStore, TrimKeepsTheNewestDecimalIdsOncePerSecond) {
  for (const char *id : {"8", "9", "10", "11", "12"}) add(id);
  qeinfo_db_trim(3, 1000);
  const std::vector<std::string> all = {"8", "9", "10", "11", "12"};
  EXPECT_EQ(present(all), (std::vector<std::string>{"10", "11", "12"}));
  add("13");
  qeinfo_db_trim(3, 1000);  // same second: nothing
  EXPECT_TRUE(found("10"));
  qeinfo_db_trim(3, 1001);
  EXPECT_FALSE(found("10"));
}

// UUID ids have no order of their own: the oldest inserted go first.
TEST_P(QeinfoStore, TrimFollowsInsertionOrderForUuidIds) {
  const std::vector<std::string> ids = {
      "f0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002",
      "c0000000-0000-4000-8000-000000000003", "10000000-0000-4000-8000-000000000004",
      "e0000000-0000-4000-8000-000000000005"};
  for (const std::string &id : ids) add(id);
  qeinfo_db_trim(2, 50);
  EXPECT_EQ(present(ids), (std::vector<std::string>{ids[3], ids[4]}));
}

TEST_P(QeinfoStore, RecordOperations) {
  add("5", OZM_STATUS_QUEUED);
  qeinfo_t info;
  qeinfo_init(&info);
  ASSERT_TRUE(found("5", &info));
  EXPECT_EQ(info.status, OZM_STATUS_QUEUED);
  EXPECT_EQ(info.startsecs, 1700000000);
  EXPECT_STREQ(info.username.ptr, "alice");
  // A later update keeps the start time; the XUSERNAME wins over USERNAME.
  QE *qe = msg("5", "bob", 1);
  qe_option_add(qe, OZM_KEY_XUSERNAME, "carol");
  qeinfo_db_update(qe, OZM_STATUS_DELIVERED);
  qe_free0(qe);
  ASSERT_TRUE(found("5", &info));
  EXPECT_EQ(info.status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(info.startsecs, 1700000000);
  EXPECT_STREQ(info.username.ptr, "carol");
  qeinfo_db_set_status("5", OZM_STATUS_FAILED);
  ASSERT_TRUE(found("5", &info));
  EXPECT_EQ(info.status, OZM_STATUS_FAILED);
  qeinfo_db_set_status("404", OZM_STATUS_FAILED);
  EXPECT_FALSE(found("404"));
  EXPECT_FALSE(found(""));
  qeinfo_destroy(&info);
}

TEST_P(QeinfoStore, RecordsAndOrderSurviveARestart) {
  for (int i = 1; i <= 1000; i++) add(std::to_string(i));
  qeinfo_db_shutdown();
  ASSERT_EQ(qeinfo_db_init(), 0);
  if (GetParam() == BACKEND_LEVELDB)
    EXPECT_EQ(qeinfo_leveldb_count(), 1000);
  else
    EXPECT_EQ(qeinfo_tc_count(), 1000);
  add("1001");
  qeinfo_db_trim(2, 7);
  EXPECT_EQ(present({"1", "999", "1000", "1001"}), (std::vector<std::string>{"1000", "1001"}));
}

// What a trim can reach on disk, read straight from the files: the ids of the records, and the ids
// the trim follows (the LevelDB chain from "first", or the Tokyo Cabinet order keys). Problems of
// the links themselves go to problems.
struct OnDisk {
  std::set<std::string> records, linked;
  std::vector<std::string> problems;
};

OnDisk read_leveldb() {
  OnDisk d;
  std::map<std::string, std::string> kv;
  leveldb_t *db = ldb_open("qeinfo");
  ldb_foreach(
      db,
      [](const char *k, size_t kl, const char *v, size_t vl, time_t, void *arg) {
        (*static_cast<std::map<std::string, std::string> *>(arg))[std::string(k, kl)] =
            std::string(v, vl);
        return true;
      },
      &kv);
  ldb_close(db);
  size_t links = 0;
  for (const auto &[k, v] : kv) {
    if (k == "first" || k == "last") continue;
    if (k.rfind("next-", 0) == 0)
      links++;
    else
      d.records.insert(k);
  }
  std::string at = kv.count("first") ? kv["first"] : "", end;
  while (!at.empty() && d.linked.insert(at).second) {
    end = at;
    auto n = kv.find("next-" + at);
    at = n == kv.end() ? "" : n->second;
  }
  if (!at.empty()) d.problems.push_back("the chain runs in a circle at " + at);
  if ((kv.count("last") ? kv["last"] : "") != end)
    d.problems.push_back("'last' is `" + kv["last"] + "', the chain ends at `" + end + "'");
  if (links + 1 != d.linked.size() && !(links == 0 && d.linked.empty()))
    d.problems.push_back(std::to_string(links) + " links for a chain of " +
                         std::to_string(d.linked.size()));
  return d;
}

OnDisk read_tokyo_cabinet() {
  OnDisk d;
  TCBDB *db = nullptr;
  EXPECT_EQ(tc_init_b("qeinfo", &db, 0, qeinfo_tc_compare, TC_INIT_EXISTING), 0);
  if (!db) return d;
  BDBCUR *cur = tcbdbcurnew(db);
  for (bool ok = tcbdbcurfirst(cur); ok; ok = tcbdbcurnext(cur)) {
    int kl = 0, vl = 0;
    const char *k = static_cast<const char *>(tcbdbcurkey3(cur, &kl));
    const char *v = static_cast<const char *>(tcbdbcurval3(cur, &vl));
    if (kl == 9 && k[0] == 0) {
      if (!d.linked.insert(std::string(v, vl)).second)
        d.problems.push_back("two order keys for " + std::string(v, vl));
    } else {
      d.records.insert(std::string(k, kl));
    }
  }
  tcbdbcurdel(cur);
  tc_close_b(db);
  return d;
}

// A child adds records (trimming now and then) and reports each one, and is killed at a random
// point, ten times over. After each kill the last record reported is on disk, every record on disk
// is one the trim reaches and every link names a record; in the end a trim to nothing leaves
// nothing.
TEST_P(QeinfoStore, AKillDuringSavesAndTrimsLeavesEveryRecordReachable) {
  KillPointRandom rng;
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    qeinfo_db_shutdown();
    CrashChild child;
    ASSERT_TRUE(child.start([&](int report_fd) {
      if (qeinfo_db_init() != 0) _exit(2);
      for (int i = 1;; i++) {
        add(std::to_string(round * 1000000 + i));
        qeinfo_db_trim(40, round * 1000000 + i / 10);
        if (!crash_child_report(report_fd, i)) _exit(3);
      }
    }));
    int want = 10 + (int)(rng() % 150), got = 0, i = 0, last = 0;
    while (got < want && child.read_report(&i)) got++;
    usleep(rng() % 300);  // anywhere in the next save or trim
    int status = child.kill();
    last = i;
    while (child.read_report(&i)) last = i;
    ASSERT_EQ(got, want) << "the child stopped early, status " << status;
    OnDisk d = GetParam() == BACKEND_LEVELDB ? read_leveldb() : read_tokyo_cabinet();
    EXPECT_EQ(d.problems, std::vector<std::string>{});
    EXPECT_EQ(d.records, d.linked);
    EXPECT_EQ(d.records.count(std::to_string(round * 1000000 + last)), 1u) << last;
    EXPECT_LE(d.records.size(), 52u);
    ASSERT_EQ(qeinfo_db_init(), 0);
  }
  qeinfo_db_trim(0, 99999999);
  qeinfo_db_shutdown();
  OnDisk d = GetParam() == BACKEND_LEVELDB ? read_leveldb() : read_tokyo_cabinet();
  EXPECT_EQ(d.records, std::set<std::string>{});
  ASSERT_EQ(qeinfo_db_init(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, QeinfoStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                           return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                       : "LevelDB");
                         });

std::string ldb_value(leveldb_t *db, const char *key) {
  vbuf_t v;
  vbuf_init0(&v);
  ldb_read_vbuf2(db, key, -1, &v);
  std::string s(v.ptr, v.len);
  vbuf_freeptr(&v);
  return s;
}

TEST(QeinfoLeveldb, ChainOfInsertionsAndItsTrim) {
  SpoolDir spool;
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  add("A");
  add("B");
  add("C");
  add("B");  // an update does not join the chain again
  qeinfo_db_shutdown();
  leveldb_t *db = ldb_open("qeinfo");
  EXPECT_EQ(ldb_value(db, "first"), "A");
  EXPECT_EQ(ldb_value(db, "next-A"), "B");
  EXPECT_EQ(ldb_value(db, "next-B"), "C");
  EXPECT_EQ(ldb_value(db, "next-C"), "");
  EXPECT_EQ(ldb_value(db, "last"), "C");
  ldb_close(db);
  ASSERT_EQ(qeinfo_db_init(), 0);
  EXPECT_EQ(qeinfo_leveldb_count(), 3);
  qeinfo_db_trim(2, 10);
  qeinfo_db_shutdown();
  db = ldb_open("qeinfo");
  EXPECT_EQ(ldb_value(db, "A"), "");
  EXPECT_EQ(ldb_value(db, "next-A"), "");
  EXPECT_EQ(ldb_value(db, "first"), "B");
  ldb_close(db);
  qeinfo_db_setbackend(BACKEND_TC);
}

// Trimming everything and adding again must start a chain that the next trim can walk.
TEST(QeinfoLeveldb, EmptiedChainStartsAgain) {
  SpoolDir spool;
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  add("1");
  add("2");
  qeinfo_db_trim(0, 10);
  EXPECT_EQ(qeinfo_leveldb_count(), 0);
  add("3");
  add("4");
  qeinfo_db_trim(1, 11);
  EXPECT_EQ(present({"1", "2", "3", "4"}), (std::vector<std::string>{"4"}));
  qeinfo_db_shutdown();
  qeinfo_db_setbackend(BACKEND_TC);
}

TEST(QeinfoLeveldb, OldTokyoCabinetRecordsAreFoundCopiedAndTrimmed) {
  SpoolDir spool;
  qeinfo_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qeinfo_db_init(), 0);
  add("1", OZM_STATUS_QUEUED);
  add("2", OZM_STATUS_QUEUED);
  add("3", OZM_STATUS_QUEUED);
  qeinfo_db_shutdown();

  qeinfo_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qeinfo_db_init(), 0);
  qeinfo_t info;
  qeinfo_init(&info);
  EXPECT_TRUE(found("1", &info));  // found in the old file
  EXPECT_EQ(info.status, OZM_STATUS_QUEUED);
  add("2", OZM_STATUS_DELIVERED);  // copied into LevelDB as a new chain record
  EXPECT_EQ(qeinfo_leveldb_count(), 1);
  qeinfo_db_set_status("3", OZM_STATUS_FAILED);
  EXPECT_EQ(qeinfo_leveldb_count(), 2);
  ASSERT_TRUE(found("2", &info));
  EXPECT_EQ(info.status, OZM_STATUS_DELIVERED);
  // Room for the two LevelDB records only: the old file is emptied and removed.
  qeinfo_db_trim(2, 20);
  EXPECT_FALSE(spool.exists("qeinfo.bdb"));
  EXPECT_FALSE(found("1"));
  EXPECT_TRUE(found("2"));
  EXPECT_TRUE(found("3"));
  qeinfo_destroy(&info);
  qeinfo_db_shutdown();
  qeinfo_db_setbackend(BACKEND_TC);
}

TEST(QeinfoCompare, ShorterFirstThenBytes) {
  EXPECT_LT(qeinfo_compare("9", 1, "10", 2), 0);
  EXPECT_GT(qeinfo_compare("12", 2, "11", 2), 0);
  EXPECT_EQ(qeinfo_compare("12", 2, "12", 2), 0);
}

}  // namespace
