// The forced-closed store on real Tokyo Cabinet and LevelDB files in a temporary spool directory:
// what a restart keeps, what opening a connector leaves behind, the drain of an old hash file into
// LevelDB, and a write that fails.
#include "connector/group/forcedstate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/backend.h"
#include "message/store/ldb.h"
#include "message/store/tcdriver.h"
#include "tests/message/store_fixture.h"

namespace {

const char kHashFile[] = "connectorstate.hdb";

struct Backend {
  const char *name;
  int backend;
};

const Backend kBackends[] = {{"TokyoCabinet", BACKEND_TC}, {"LevelDB", BACKEND_LEVELDB}};

class ConnectorStateTest : public ::testing::TestWithParam<Backend> {
 protected:
  ~ConnectorStateTest() override { connectorstate_shutdown(); }

  // A fresh connector of that name as creation makes it at a start: its stored state loaded.
  static connector_t *start_connector(const char *name) {
    connector_t *c = connector_create(name);
    connectorstate_load(c);
    return c;
  }
  static bool forced_closed(const connector_t *c) {
    return (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) != 0;
  }
  // Sets or clears the forced-closed bit and saves it, as the operator control does.
  static int force(connector_t *c, bool closed) {
    if (closed)
      connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
    else
      connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
    return connectorstate_save(c);
  }
  // Records in the store of the backend, read with the libraries themselves (the store closed).
  int stored_records(int backend) {
    if (backend == BACKEND_LEVELDB) {
      leveldb_t *db = ldb_open2("connectorstate", nullptr, 0);
      int n = db != nullptr ? ldb_foreach(db, nullptr, nullptr) : 0;
      ldb_close(db);
      return n;
    }
    TCHDB *db = nullptr;
    if (tc_init2("connectorstate", &db, 0, TC_INIT_EXISTING) != 0 || db == nullptr) return 0;
    int n = static_cast<int>(tchdbrnum(db));
    tc_close(db);
    return n;
  }

  SpoolDir spool_;
};

TEST_P(ConnectorStateTest, ForcedCloseSurvivesRestartAndOpeningLeavesNoRecord) {
  const int backend = GetParam().backend;
  ASSERT_EQ(connectorstate_init(backend), 0);
  connector_t *c = start_connector("smsc1");
  EXPECT_EQ(force(c, true), 0);
  connector_free(c);
  connectorstate_shutdown();
  EXPECT_EQ(stored_records(backend), 1);

  ASSERT_EQ(connectorstate_init(backend), 0);
  c = start_connector("smsc1");
  connector_t *other = start_connector("smsc10");  // a name that only shares a prefix
  EXPECT_TRUE(forced_closed(c));
  EXPECT_FALSE(forced_closed(other));
  EXPECT_EQ(force(c, false), 0);
  connector_free(c);
  connector_free(other);
  connectorstate_shutdown();
  EXPECT_EQ(stored_records(backend), 0);

  ASSERT_EQ(connectorstate_init(backend), 0);
  c = start_connector("smsc1");
  EXPECT_FALSE(forced_closed(c));
  connector_free(c);
  // LevelDB never makes a hash file of its own.
  EXPECT_EQ(spool_.exists(kHashFile), backend != BACKEND_LEVELDB);
}

// A write the file system refuses (the file-size limit at 0 fails every write and growth) is
// reported, and the connector stays forced closed in memory.
TEST_P(ConnectorStateTest, FailedWriteIsReportedAndStateStays) {
  ASSERT_EQ(connectorstate_init(GetParam().backend), 0);
  connector_t *c = start_connector("smsc1");
  connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t old = signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = {0, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  int rc = connectorstate_save(c);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old);

  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(forced_closed(c));
  if (GetParam().backend == BACKEND_TC) {
    EXPECT_TRUE(spool_.warned("could not save connector state"));
  }
  connector_free(c);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectorStateTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend> &info) {
                           return std::string(info.param.name);
                         });

// Switching from Tokyo Cabinet to LevelDB: the old file is read, kept while it holds a record, and
// deleted by the save that leaves it empty.
TEST(ConnectorStateDrain, LevelDbReadsOldHashFileUntilEmptied) {
  SpoolDir spool;
  ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
  connector_t *c = connector_create("smsc1");
  connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  EXPECT_EQ(connectorstate_save(c), 0);
  connector_free(c);
  connectorstate_shutdown();
  ASSERT_TRUE(spool.exists(kHashFile));

  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  c = connector_create("smsc1");
  connectorstate_load(c);
  EXPECT_NE(connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED, 0);
  EXPECT_EQ(connectorstate_save(c), 0);  // still forced closed: the old record stays
  EXPECT_TRUE(spool.exists(kHashFile));
  connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  EXPECT_EQ(connectorstate_save(c), 0);
  EXPECT_FALSE(spool.exists(kHashFile));
  connector_free(c);
  connectorstate_shutdown();

  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  c = connector_create("smsc1");
  connectorstate_load(c);
  EXPECT_EQ(connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED, 0);
  connector_free(c);
  connectorstate_shutdown();
  EXPECT_FALSE(spool.exists(kHashFile));
}

}  // namespace

namespace {

// A store that cannot be opened fails the start-up step, and nothing is moved aside for it.
TEST(ConnectorStateOpen, UnopenableStoreFailsStartUp) {
  struct {
    int backend;
    const char *blocker;  // in the way of the store: a directory for its file, a file for its dir
    bool as_directory;
  } cases[] = {{BACKEND_TC, "connectorstate.hdb", true},
               {BACKEND_LEVELDB, "leveldb/connectorstate", false}};
  for (const auto &k : cases) {
    SpoolDir spool;
    std::filesystem::create_directories(spool.path("leveldb"));
    if (k.as_directory)
      std::filesystem::create_directory(spool.path(k.blocker));
    else
      spool.write(k.blocker, "not a database");
    EXPECT_EQ(connectorstate_init(k.backend), -1) << k.blocker;
    connectorstate_shutdown();
    EXPECT_TRUE(spool.exists(k.blocker));
    EXPECT_FALSE(spool.exists(std::string(k.blocker) + ".broken"));
  }
}

}  // namespace
