// Configuration from SQL tables against a private server: the exact .cfg files of an export,
// lastok and the kivsystem row, unchanged tables, changes within one second, the fall-back to
// lastok after a broken export, refusal of unsafe rows and directories, sorted reading, and the
// --initdbconfig import with its one transaction per connector.
#include "message/sql/dbconfig.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/dbconfig_tables.h"
#include "tests/support/mariadb_fixture.h"

namespace {

// One of everything, as an operator would keep it.
const char *const kRows[] = {
    "INSERT INTO cfg_connectors (id, name, note, connector_order, updated) VALUES "
    "(1, 'smpp_out', 'outgoing\nline two', 1, '2024-03-01 12:05:09'), "
    "(2, 'http_in', NULL, 2, '2024-03-01 12:00:00'), "
    "(3, 'old', NULL, 3, '2024-03-01 12:00:00')",
    "UPDATE cfg_connectors SET disabled=1 WHERE id=3",
    "INSERT INTO cfg_connectoroptions (connectorid, keyname, value, note, keyorder, updated) VALUES "
    "(1, 'PROTOCOL', 'SMPP', 'the protocol', 1, NULL), "
    "(1, 'LOGPDU', '', NULL, 3, NULL), "
    "(1, 'ADDRESS', '127.0.0.1:2775', NULL, 2, NULL), "
    "(2, 'INSTANCES', '2', NULL, 1, NULL), "
    "(3, 'INSTANCES', '1', NULL, 1, NULL)",
    "INSERT INTO cfg_connectoroptions (connectorid, keyname, value, disabled, keyorder) VALUES "
    "(1, 'INSTANCES', '9', 1, 4)",
    "INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES "
    "('SERVERNAME', 'gw1', 1, '2024-03-01 11:00:00'), ('LOGLEVEL', '5', 2, NULL)",
    "INSERT INTO cfg_plugins (name, instances, `offset`, library, config, note, dbprofile) VALUES "
    "('pl1', 0, 0, 'lib/p.so', NULL, NULL, NULL), ('pl2', 2, 3, NULL, 'c.cfg', 'second', 'kiv')",
    "INSERT INTO cfg_satpools (name, threaded, `random`, expire, addressrange, softfail) VALUES "
    "('sat1', 1, 1, 0, '100-199', 1)",
    "INSERT INTO cfg_connectorgroups (id, name, group_type) VALUES (1, 'grp', 1), (2, 'fo', 0)",
    "INSERT INTO cfg_connectorgroup_entries VALUES (1, 'smpp_out', 2, 2), (1, 'http_in', NULL, 1), "
    "(2, 'smpp_out', 1, 1)",
    "INSERT INTO cfg_throttles (name, `limit`, timespan, `keys`, `mode`, reroute_target, reason) VALUES "
    "('t1', 10, '1m', 'SENDER', 'REROUTE', 'smpp_out', 'busy'), ('t2', NULL, '1h', 'USER', 'REJECT', '', NULL)",
};

const char *const kConnectorsCfg =
    "# outgoing\n# line two\nCONNECTOR smpp_out <\n# the protocol\nPROTOCOL=SMPP\n"
    "ADDRESS=127.0.0.1:2775\nLOGPDU\n>\n\nCONNECTOR http_in <\nINSTANCES=2\n>\n\n";
const char *const kGeneralCfg = "SERVERNAME=gw1\nLOGLEVEL=5\n";
const char *const kPluginsCfg =
    "PLUGIN pl1 <\nLIBRARY=lib/p.so\n>\n\n# second\nPLUGIN pl2 <\nINSTANCES=2\nOFFSET=3\n"
    "CONFIG=c.cfg\nDBPROFILE=kiv\n>\n\n";
const char *const kSatpoolsCfg = "SATPOOL sat1 <\nTHREADED\nRANDOM\nADDRESSRANGE=100-199\nSOFTFAIL\n>\n\n";
const char *const kGroupsCfg =
    "CONNECTORGROUP grp <\nTYPE=LB\nCONNECTOR=http_in:1\nCONNECTOR=smpp_out:2\n>\n\n"
    "CONNECTORGROUP fo <\nTYPE=FAILOVER\nCONNECTOR=smpp_out:1\n>\n\n";
const char *const kThrottlesCfg =
    "THROTTLE t1 <\nLIMIT=10\nTIMESPAN=1m\nKEYS=SENDER\nMODE=REROUTE:smpp_out\nREASON=busy\n>\n\n"
    "THROTTLE t2 <\nLIMIT=1\nTIMESPAN=1h\nKEYS=USER\nMODE=REJECT\n>\n\n";

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DbconfigTest : public testing::Test {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    setenv("TZ", "UTC", 1);
    tzset();
    dynconf3_init();
    db_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    ASSERT_TRUE(dbconfig_create_tables());
    std::filesystem::create_directories(dir_.path("lib"));
    std::ofstream(dir_.path("lib/p.so")) << "";
  }
  void TearDown() override {
    thread_loglevel = XLOG_INFO;
    globalprofile = nullptr;
    globalprofile_schema = -1;
    db_destroy();
    for (dynconf3_t *c : confs_) dynconf3_discard(c);
    dynconf3_destroy();
  }
  std::string Db() const {
    return testdb_section();
  }
  // Build a configuration from server.cfg (the DB section added) and, the first time, the profiles.
  dynconf3_t *Build(const std::string &extra = "") {
    dir_.write("server.cfg", extra + Db());
    use_process_environment();
    dynconf3_t *conf = dynconf3_new();
    EXPECT_NE(conf, nullptr);
    confs_.push_back(conf);
    if (!globalprofile) {
      EXPECT_EQ(db_createall(conf), 0);
      globalprofile = db_findprofile(3, "kiv");
      globalprofile_schema = 48;
    }
    return conf;
  }
  void Fill() {
    for (const char *sql : kRows) ASSERT_TRUE(testdb_exec(sql));
  }
  std::string Dir() const { return dir_.path("dbconfig"); }
  int ExportDirs() const {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(Dir()))
      if (e.is_directory() && !e.is_symlink()) n++;
    return n;
  }
  std::string Load(int expect_rc = 0) {
    vbuf_t name;
    vbuf_init0(&name);
    EXPECT_EQ(dynconf_load_from_db(&name), expect_rc);
    std::string out(vbuf_notnull(&name), vbuf_length(&name));
    vbuf_freeptr(&name);
    return out;
  }
  int Read(dynconf3_t *conf, const std::string &name) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, name.c_str());
    int rc = dynconf_read_dbconfig(conf, &v);
    vbuf_freeptr(&v);
    return rc;
  }
  void Apply(const dynconf3_t *conf, const std::string &name) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, name.c_str());
    dynconf_update_lastok(&v);
    dynconf3_update_dbconfig(conf, &v);
    vbuf_freeptr(&v);
  }
  std::string General(const dynconf3_t *conf, conf_name_t key) {
    vbuf_t v;
    vbuf_init0(&v);
    dynconf3_get_vbuf(conf, key, &v);
    std::string out(vbuf_notnull(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    return out;
  }

  KivDir dir_;
  std::vector<dynconf3_t *> confs_;
};

TEST_F(DbconfigTest, RowsGiveExactlyTheFilesAndTheAppliedExportBecomesLastok) {
  dynconf3_t *conf = Build("NODEID=3\n");
  Fill();
  std::string name = Load();
  ASSERT_EQ(name, "2024-03-01_12:05:09");
  std::string dir = Dir() + "/" + name;
  const struct { const char *file; const char *text; } expected[] = {
      {"connectors.cfg", kConnectorsCfg}, {"general.cfg", kGeneralCfg},
      {"plugins.cfg", kPluginsCfg},       {"satpools.cfg", kSatpoolsCfg},
      {"connectorgroups.cfg", kGroupsCfg}, {"throttles.cfg", kThrottlesCfg},
  };
  for (const auto &e : expected) EXPECT_EQ(ReadFile(dir + "/" + e.file), e.text) << e.file;
  struct stat st;
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);

  ASSERT_EQ(Read(conf, name), 0);
  EXPECT_EQ(General(conf, CONF_SERVERNAME), "gw1");
  EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smpp_out"), nullptr);
  EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "old"), nullptr);
  Apply(conf, name);
  EXPECT_EQ(std::filesystem::read_symlink(Dir() + "/lastok").string(), name);
  EXPECT_EQ(testdb_value("SELECT value FROM kivsystem WHERE keyname='dbconfig_lastok_3'"), name);
}

TEST_F(DbconfigTest, UnchangedTablesGiveNoNewDirectoryAndASameSecondChangeDoes) {
  dynconf3_t *conf = Build();
  Fill();
  std::string name = Load();
  ASSERT_FALSE(name.empty());
  Apply(conf, name);
  EXPECT_EQ(Load(), "");  // unchanged: read lastok
  EXPECT_EQ(ExportDirs(), 1);
  EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM kivsystem"), "1");
  // A change that leaves the latest time as it was is still a change.
  ASSERT_TRUE(testdb_exec("UPDATE cfg_general SET value='gw2' WHERE keyname='SERVERNAME'"));
  EXPECT_EQ(Load(), name + ".1");
  EXPECT_EQ(ExportDirs(), 2);
  EXPECT_EQ(std::filesystem::read_symlink(Dir() + "/lastok").string(), name);
  Apply(conf, name + ".1");
  // Back to the first state within the same second: a change again, not the old directory.
  ASSERT_TRUE(testdb_exec("UPDATE cfg_general SET value='gw1' WHERE keyname='SERVERNAME'"));
  EXPECT_EQ(Load(), name + ".2");
  EXPECT_EQ(Load(), "");
}

TEST_F(DbconfigTest, FailedExportLeavesNoDirectory) {
  Build();
  Fill();
  ASSERT_TRUE(testdb_exec("ALTER TABLE cfg_satpools DROP COLUMN addressrange"));
  Load(-1);
  EXPECT_TRUE(!std::filesystem::exists(Dir()) || ExportDirs() == 0);
  ASSERT_TRUE(testdb_exec("ALTER TABLE cfg_satpools ADD COLUMN addressrange VARCHAR(255)"));
  EXPECT_EQ(Load(), "2024-03-01_12:05:09");
}

// Waits until a temporary export directory appears in the watched directory; false after 10 s.
bool temporary_appears(int watch) {
  char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(watch, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + off);
      if (ev->len && strncmp(ev->name, ".export-", 8) == 0) return true;
      off += (ssize_t)sizeof(inotify_event) + ev->len;
    }
  }
}

// A child changes a row and exports, over and over, until it is killed: at a random point, or the
// moment a temporary export directory appears, twice each. Every export directory in sight is
// complete, and the next export removes what a killed one left half-written.
TEST_F(DbconfigTest, AKilledExportNeverLeavesAnIncompleteExport) {
  Fill();
  KillPointRandom rng;
  ASSERT_EQ(mkdir(Dir().c_str(), 0750), 0);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Dir().c_str(), IN_CREATE), 0);
  for (int round = 0; round < 4; round++) {
    CrashChild child;
    ASSERT_TRUE(child.start([&](int report_fd) {
      Build();  // the child's own connections
      for (int i = 1;; i++) {
        std::string value = "gw" + std::to_string(round) + "x" + std::to_string(i);
        if (!testdb_exec("UPDATE cfg_general SET value='" + value + "' WHERE keyname='SERVERNAME'"))
          _exit(2);
        if (Load().empty()) _exit(3);
        if (!crash_child_report(report_fd, i)) _exit(4);
      }
    }));
    int want = 1 + (int)(rng() % 4), got = 0, i = 0;
    while (got < want && child.read_report(&i)) got++;
    bool in_write = round % 2 == 1;
    if (in_write) {
      char drain[4096];
      while (read(watch, drain, sizeof drain) > 0) {
      }
      EXPECT_TRUE(temporary_appears(watch));
    } else {
      usleep(rng() % 20000);
    }
    int status = child.kill();
    ASSERT_EQ(got, want) << "the child stopped early, status " << status;
  }
  close(watch);
  const std::set<std::string> kFiles = {"connectors.cfg", "general.cfg",         "plugins.cfg",
                                        "satpools.cfg",   "connectorgroups.cfg", "throttles.cfg"};
  int seen = 0;
  for (const auto &e : std::filesystem::directory_iterator(Dir())) {
    std::string name = e.path().filename().string();
    if (name[0] == '.' || e.is_symlink()) continue;
    seen++;
    std::set<std::string> files;
    for (const auto &f : std::filesystem::directory_iterator(e.path()))
      files.insert(f.path().filename().string());
    EXPECT_EQ(files, kFiles) << name;
    EXPECT_EQ(ReadFile(e.path().string() + "/connectors.cfg"), kConnectorsCfg) << name;
    std::string general = ReadFile(e.path().string() + "/general.cfg");
    EXPECT_TRUE(general.rfind("SERVERNAME=gw", 0) == 0 && general.find("\nLOGLEVEL=5\n") != std::string::npos)
        << name << ": " << general;
  }
  EXPECT_GE(seen, 4);
  // The next export in this process clears the temporaries of the killed ones.
  Build();
  ASSERT_TRUE(testdb_exec("UPDATE cfg_general SET value='gwlast' WHERE keyname='SERVERNAME'"));
  ASSERT_FALSE(Load().empty());
  for (const auto &e : std::filesystem::directory_iterator(Dir()))
    EXPECT_NE(e.path().filename().string().rfind(".export-", 0), 0u) << e.path();
}

TEST_F(DbconfigTest, BrokenExportFallsBackToLastok) {
  dynconf3_t *conf = Build();
  Fill();
  std::string good = Load();
  ASSERT_EQ(Read(conf, good), 0);
  Apply(conf, good);
  std::ofstream(Dir() + "/current") << "";  // whatever a tool left there
  ASSERT_TRUE(testdb_exec("INSERT INTO cfg_connectoroptions (connectorid, keyname, value, keyorder, "
                          "updated) VALUES (2, 'INSTANCES', '-1', 5, '2024-03-02 00:00:00')"));
  std::string broken = Load();
  ASSERT_EQ(broken, "2024-03-02_00:00:00");
  dynconf3_t *next = Build();
  EXPECT_NE(Read(next, broken), 0);
  // What the daemon does next: forget "current" and read lastok into a fresh object.
  dynconf_remove_current();
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/current"));
  dynconf3_t *fallback = Build();
  EXPECT_EQ(Read(fallback, ""), 0);
  EXPECT_EQ(General(fallback, CONF_SERVERNAME), "gw1");
  EXPECT_EQ(std::filesystem::read_symlink(Dir() + "/lastok").string(), good);
}

TEST_F(DbconfigTest, UnsafeNamesValuesAndUnknownKeywordsAreRefused) {
  Build();
  const char *const rows[] = {
      "INSERT INTO cfg_connectors (id, name, connector_order, updated) VALUES "
      "(1, 'ok', 1, NOW()), (2, 'bad name', 2, NOW()), (3, 'x>\nPLUGIN evil <', 3, NOW())",
      "INSERT INTO cfg_connectoroptions (connectorid, keyname, value, keyorder) VALUES "
      "(1, 'PROTOCOL', 'a\nLIBRARY=/tmp/x.so', 1), (1, 'NOT_A_KEY', '1', 2), "
      "(1, 'INSTANCES', '1', 3), (2, 'INSTANCES', '1', 1), (3, 'INSTANCES', '1', 1)",
      "INSERT INTO cfg_general (keyname, value, keyorder) VALUES ('SERVERNAME', 'a\rb', 1), "
      "('LOGLEVEL', '4', 2)",
      "INSERT INTO cfg_plugins (name, library) VALUES ('p<x', 'lib/p.so')",
  };
  for (const char *sql : rows) ASSERT_TRUE(testdb_exec(sql));
  LogLines lines;
  std::string name = Load();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(ReadFile(Dir() + "/" + name + "/connectors.cfg"), "CONNECTOR ok <\nINSTANCES=1\n>\n\n");
  EXPECT_EQ(ReadFile(Dir() + "/" + name + "/general.cfg"), "LOGLEVEL=4\n");
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/" + name + "/plugins.cfg"));
  EXPECT_EQ(lines.count("refusing"), 6);
}

TEST_F(DbconfigTest, DirectoryOthersMayWriteIsNotRead) {
  dynconf3_t *conf = Build();
  Fill();
  std::string name = Load();
  ASSERT_EQ(chmod((Dir() + "/" + name).c_str(), 0777), 0);
  LogLines lines;
  EXPECT_EQ(Read(conf, name), -1);
  EXPECT_EQ(lines.count("not reading"), 1);
  EXPECT_EQ(General(conf, CONF_SERVERNAME), "");
  // An export closes a "dbconfig" that an older installation left open.
  ASSERT_EQ(chmod(Dir().c_str(), 0777), 0);
  ASSERT_TRUE(testdb_exec("UPDATE cfg_general SET updated='2025-01-01 00:00:00'"));
  EXPECT_FALSE(Load().empty());
  struct stat st;
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(DbconfigTest, FilesAreReadInSortedNameOrder) {
  dynconf3_t *conf = Build();
  std::string dir = Dir() + "/2024-01-01_00:00:00";
  std::filesystem::create_directories(dir);
  chmod(Dir().c_str(), 0750);
  chmod(dir.c_str(), 0750);
  // Written in reverse order; the first value of a keyword wins, so order decides.
  std::ofstream(dir + "/z.cfg") << "SERVERNAME=z\n";
  std::ofstream(dir + "/b.cfg") << "SERVERNAME=b\n";
  std::ofstream(dir + "/a.cfg") << "SERVERNAME=a\n";
  std::ofstream(dir + "/.cfg") << "SERVERNAME=hidden\n";
  std::ofstream(dir + "/notes.txt") << "SERVERNAME=txt\n";
  ASSERT_EQ(Read(conf, "2024-01-01_00:00:00"), 0);
  EXPECT_EQ(General(conf, CONF_SERVERNAME), "a");
}

TEST_F(DbconfigTest, EmptyTablesAndMissingDatabase) {
  dynconf3_t *conf = Build();
  LogLines lines;
  EXPECT_EQ(Load(), "");
  EXPECT_EQ(Read(conf, ""), 0);
  EXPECT_EQ(lines.count("Found no entries with column 'updated' set"), 1);
  EXPECT_EQ(lines.count("but that is ok since the DB seems empty"), 1);
  ASSERT_TRUE(testdb_exec("DROP TABLE cfg_throttles"));
  Load(DBCONFIG_NO_DATABASE);
  globalprofile_schema = 47;  // the table is not needed before schema 48
  Load(0);
  dbprofile_t *saved = globalprofile;
  globalprofile = nullptr;
  Load(DBCONFIG_NO_DATABASE);
  EXPECT_EQ(dynconf_init_dbconfig(conf), -1);
  globalprofile = saved;
}

class InitDbconfigTest : public DbconfigTest {
 protected:
  std::string Options(const char *connector) {
    return testdb_value(
        std::string("SELECT GROUP_CONCAT(CONCAT(o.keyorder, ':', o.keyname, '=', o.value) ORDER BY "
                    "o.keyorder SEPARATOR ' ') FROM cfg_connectoroptions o JOIN cfg_connectors c "
                    "ON c.id = o.connectorid WHERE c.name='") +
        connector + "'");
  }
};

TEST_F(InitDbconfigTest, CopiesSectionsAndReplacesRatherThanDuplicates) {
  std::filesystem::create_directories(dir_.path("maps"));
  std::ofstream(dir_.path("maps/m.txt")) << "";
  std::string cfg = "CONNECTOR a <\nPROTOCOL=SMPP\nDEFAULT_PROTOCOLID=7\nMAPPING=" + dir_.path("maps/m.txt") +
                    "\nPASSWORD=secret\n>\nCONNECTOR b <\nINSTANCES=2\n>\n"
                    "PLUGIN p <\nLIBRARY=" + dir_.path("lib/p.so") + "\nINSTANCES=3\n>\n"
                    "SATPOOL s <\nTHREADED\nEXPIRE=60\nADDRESSRANGE=100-199\n>\n";
  dynconf3_t *conf = Build(cfg);
  ASSERT_NE(conf, nullptr);
  thread_loglevel = XLOG_DEBUG;
  for (int round = 0; round < 2; round++) {
    LogLines lines;
    ASSERT_EQ(dynconf_init_dbconfig(conf), 0);
    EXPECT_EQ(lines.count("Added 2 connectors, 1 plugin, 1 sat pool to configuration in database."), 1);
  }
  std::string a = Options("a");
  EXPECT_NE(a.find("REPLACEPID=7"), std::string::npos) << a;
  EXPECT_NE(a.find("MAPPING=maps/m.txt"), std::string::npos) << a;
  EXPECT_NE(a.find("PROTOCOL=SMPP"), std::string::npos) << a;
  EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM cfg_connectoroptions o JOIN cfg_connectors c ON "
                         "c.id=o.connectorid WHERE c.name='a'"),
            "4");
  EXPECT_EQ(Options("b"), "1:INSTANCES=2");
  EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM cfg_connectors"), "2");
  EXPECT_EQ(testdb_value("SELECT connector_order FROM cfg_connectors WHERE name='b'"), "2");
  EXPECT_EQ(testdb_value("SELECT CONCAT(COUNT(*), ' ', MAX(instances), ' ', MAX(library)) FROM cfg_plugins"),
            "1 3 lib/p.so");
  EXPECT_EQ(testdb_value("SELECT CONCAT(COUNT(*), ' ', MAX(threaded), ' ', MAX(expire), ' ', "
                         "MAX(addressrange)) FROM cfg_satpools"),
            "1 1 60 100-199");
}

TEST_F(InitDbconfigTest, FailedOptionInsertLeavesTheOldOptions) {
  dynconf3_t *first = Build("CONNECTOR a <\nPROTOCOL=SMPP\n>\n");
  ASSERT_EQ(dynconf_init_dbconfig(first), 0);
  ASSERT_EQ(Options("a"), "1:PROTOCOL=SMPP");
  // The value column holds 40 characters: the insert fails, the delete must not stay.
  dynconf3_t *second = Build("CONNECTOR a <\nPROTOCOL=" + std::string(60, 'x') + "\n>\n");
  ASSERT_EQ(dynconf_init_dbconfig(second), 0);
  EXPECT_EQ(Options("a"), "1:PROTOCOL=SMPP");
}

TEST_F(InitDbconfigTest, PasswordsNeverReachTheDatabaseLog) {
  dynconf3_t *conf = Build("CONNECTOR a <\nPASSWORD=verysecret\nPROTOCOL=SMPP\n>\n");
  logserver_alloc();
  thread_loglevel = XLOG_DEBUG2;
  ASSERT_EQ(dynconf_init_dbconfig(conf), 0);
  logserver_flush();
  std::string log = ReadFile(dir_.path("log/db.kiv"));
  EXPECT_NE(log.find("cfg_connectoroptions"), std::string::npos);
  EXPECT_EQ(log.find("verysecret"), std::string::npos);
  ASSERT_TRUE(testdb_exec("UPDATE cfg_connectoroptions SET updated=NOW()"));
  Load();
  logserver_flush();
  log = ReadFile(dir_.path("log/db.kiv"));
  EXPECT_NE(log.find("\"keyname\": \"PASSWORD\""), std::string::npos);
  EXPECT_EQ(log.find("verysecret"), std::string::npos);
  logserver_free();
}

}  // namespace
