// --initdbconfig against a private server: connector addresses holding user names and passwords
// reach the tables whole, and no log line (reading the configuration, the import's debug lines,
// the database log) shows a password, whatever characters it holds. Against a driver without its
// own quoting: a section holding a value that cannot be a literal is refused whole, with an error,
// and no statement for it is sent.
#include "message/sql/dbconfig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/mariadb_fixture.h"

namespace {

// Only the tables that an import of connector sections touches.
const char *const kTables[] = {
    "DROP TABLE IF EXISTS cfg_connectors, cfg_connectoroptions",
    "CREATE TABLE cfg_connectors (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), "
    "connector_order INT, updated DATETIME)",
    "CREATE TABLE cfg_connectoroptions (connectorid INT, keyname VARCHAR(64), value VARCHAR(255), "
    "keyorder INT, updated DATETIME)",
};

// An address per connector, each password holding a character that could end it early.
struct AddressCase {
  const char *connector;
  const char *address;
};

const AddressCase kAddresses[] = {
    {"slash", "smpp1:Alpha7/Bravo8@smsc.example:2775"},
    {"bar", "smpp2:Alpha7|Bravo8@smsc.example:2775"},
    {"at", "http://web:Alpha7@Bravo8@gw.example/send"},
    {"colon", "https://web:Alpha7:Bravo8@gw.example:8443/send?to=a@b"},
    {"escaped", "web:Alpha7%2FBravo8%40@gw.example/x"},
    {"alternatives", "|http://a:Alpha7/Bravo8@one.example:1|http://b:Alpha7@Bravo8@two.example:2"},
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InitDbconfigSecrets : public testing::Test {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    dynconf3_init();
    db_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    for (const char *sql : kTables) ASSERT_TRUE(testdb_exec(sql));
  }
  void TearDown() override {
    globalprofile = nullptr;
    globalprofile_schema = -1;
    db_destroy();
    if (conf_) dynconf3_discard(conf_);
    dynconf3_destroy();
  }
  void Build(const std::string &sections) {
    dir_.write("server.cfg", sections + testdb_section());
    use_process_environment();
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
    ASSERT_EQ(db_createall(conf_), 0);
    globalprofile = db_findprofile(3, "kiv");
    globalprofile_schema = 48;
  }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
};

TEST_F(InitDbconfigSecrets, AddressPasswordsAreStoredButNeverLogged) {
  std::string sections;
  for (const AddressCase &c : kAddresses)
    sections += std::string("CONNECTOR ") + c.connector + " <\nADDRESS=" + c.address + "\n>\n";
  std::string lines;
  {
    LogLines log;
    Build(sections);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(dynconf_init_dbconfig(conf_), 0);
    logserver_flush();
    lines = log.text();
  }
  EXPECT_NE(lines.find("store string `"), std::string::npos) << lines;
  EXPECT_NE(lines.find("store string `***@smsc.example:2775'"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Alpha7"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Bravo8"), std::string::npos) << lines;
  std::string dblog = ReadFile(dir_.path("log/db.kiv"));
  EXPECT_NE(dblog.find("cfg_connectoroptions"), std::string::npos);
  EXPECT_EQ(dblog.find("Alpha7"), std::string::npos) << dblog;
  EXPECT_EQ(dblog.find("Bravo8"), std::string::npos) << dblog;
  for (const AddressCase &c : kAddresses)
    EXPECT_EQ(testdb_value(std::string("SELECT o.value FROM cfg_connectoroptions o JOIN "
                                       "cfg_connectors c ON c.id = o.connectorid WHERE c.name='") +
                           c.connector + "' AND o.keyname='ADDRESS'"),
              c.address);
}

// With password hiding turned off an operator who asked for it sees the addresses as written.
TEST_F(InitDbconfigSecrets, AddressesAreShownWhenPasswordHidingIsOff) {
  Build("CONNECTOR plain <\nADDRESS=smpp1:Alpha7/Bravo8@smsc.example:2775\n>\n");
  ASSERT_FALSE(HasFatalFailure());
  int saved = hide_passwords;
  hide_passwords = 0;
  std::string lines;
  {
    LogLines log;
    ASSERT_EQ(dynconf_init_dbconfig(conf_), 0);
    lines = log.text();
  }
  hide_passwords = saved;
  EXPECT_NE(lines.find("store string `smpp1:Alpha7/Bravo8@smsc.example:2775'"), std::string::npos)
      << lines;
}

// A driver without quoting of its own that records the statements and answers every query with
// no rows and a new row's id.
std::vector<std::string> g_sent;

int PlainInit(DBH *) { return 0; }
void PlainClose(DBH *) {}
int PlainExec(DBH *dbh, const char *sql, int, int *err) {
  g_sent.push_back(sql);
  *err = 0;
  dbresult_t *r = dbresult_create(0);
  r->lastid = 5;
  dbh->dbresult = r;
  return 0;
}
void PlainRegister(dbprofile_t *profile) {
  if (!profile) return;
  profile->func_init = PlainInit;
  profile->func_close = PlainClose;
  profile->func_exec = PlainExec;
}

TEST(InitDbconfigGenericQuoting, SectionsWithUnquotableValuesAreRefusedWhole) {
  g_sent.clear();
  dynconf3_init();
  db_init();
  db_add_registrar(0, "PLAIN", PlainRegister);
  KivDir dir;
  dir.write("server.cfg",
            "CONNECTOR good <\nADDRESS=smpp1:a@one.example:1\n>\n"
            "CONNECTOR slash <\nADDRESS=smpp1:a\\b@two.example:2\n>\n"
            "PLUGIN okplug <\nCONFIG=x=1\n>\n"
            "PLUGIN badplug <\nCONFIG=x=\\1\n>\n"
            "SATPOOL badpool <\nADDRESSRANGE=1\\2\n>\n"
            "DB kiv <\nTYPE=PLAIN\n>\n");
  use_process_environment();
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(db_createall(conf), 0);
  globalprofile = db_findprofile(3, "kiv");
  globalprofile_schema = 48;
  std::string lines;
  {
    LogLines log;
    EXPECT_EQ(dynconf_init_dbconfig(conf), 0);
    lines = log.text();
  }
  std::string all;
  for (const std::string &sql : g_sent) all += sql + "\n";
  EXPECT_NE(all.find("'good'"), std::string::npos) << all;
  EXPECT_NE(all.find("one.example"), std::string::npos) << all;
  EXPECT_NE(all.find("'okplug'"), std::string::npos) << all;
  for (const char *absent : {"slash", "two.example", "badplug", "badpool", "\\"})
    EXPECT_EQ(all.find(absent), std::string::npos) << absent << " in\n" << all;
  for (const char *what : {"connector `slash'", "plug-in `badplug'", "SAT pool `badpool'"})
    EXPECT_NE(lines.find(std::string(what) + " holds a value that cannot be written"),
              std::string::npos)
        << what << " in\n" << lines;
  EXPECT_NE(lines.find("Added 1 connector, 1 plugin, 0 sat pools"), std::string::npos) << lines;
  globalprofile = nullptr;
  globalprofile_schema = -1;
  db_destroy();
  dynconf3_discard(conf);
  dynconf3_destroy();
}

}  // namespace
