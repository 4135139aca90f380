// The SQL layer without a server: profiles from DB sections, reload, SQL building and the generic
// quoting, masking of password literals, the database log's shape and the charset of statements,
// driven through a recording driver.
#include "message/db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/pool.h"
#include "config/dynconf3.h"
#include "tests/config/conf_fixture.h"

extern int hide_passwords;

namespace {

// ---- a driver that records what it is asked and answers from a script ----

struct FakeDriver {
  int inits = 0;
  int init_rc = 0;
  std::vector<std::string> sql;  // statements as received
  int next_rc = 0;
  int next_err = 0;
  int64_t next_lastid = 0;
  bool rows = false;
};
FakeDriver g_fake;

int FakeInit(DBH *dbh) {
  g_fake.inits++;
  dbh->profile->charset = 32;
  return g_fake.init_rc;
}
void FakeClose(DBH *) {}
int FakeExec(DBH *dbh, const char *sql, int, int *err) {
  g_fake.sql.push_back(sql);
  *err = g_fake.next_err;
  if (g_fake.next_rc != 0) return g_fake.next_rc;
  dbresult_t *r = dbresult_create(g_fake.rows ? 3 : 0);
  r->lastid = g_fake.next_lastid;
  if (g_fake.rows) {
    for (const char *name : {"id", "name", "password"})
      pbuf_append(&r->colnames, vbuf_createbuf(name));
    const char *values[2][3] = {{"1", "say \"hi\"", "secret"}, {"2", nullptr, "other"}};
    for (auto &v : values) {
      dbrow_t *row = dbrow_create(3);
      for (int c = 0; c < 3; c++)
        if (v[c]) pbuf_putat(&row->fields, c, vbuf_createbuf(v[c]));
      pbuf_append(&r->rows, row);
    }
    r->nrows = 2;
  }
  dbh->dbresult = r;
  return 0;
}
int FakeAppendSql(DBH *, vbuf_t *text, int word) {
  if (word != DB_SQL_DATETIME) return 0;
  vbuf_append(text, "TIMESTAMP");
  return 1;
}
void FakeRegister(dbprofile_t *profile) {
  if (!profile) return;
  profile->func_init = FakeInit;
  profile->func_close = FakeClose;
  profile->func_exec = FakeExec;
}
void FakeRegisterWords(dbprofile_t *profile) {
  FakeRegister(profile);
  if (profile) profile->func_appendsql = FakeAppendSql;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DbTest : public testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeDriver();
    dynconf3_init();
    db_init();
    db_add_registrar(0, "FAKE", FakeRegister);
    db_add_registrar(1, "WORDS", FakeRegisterWords);
  }
  void TearDown() override {
    db_destroy();
    for (dynconf3_t *c : confs_) dynconf3_discard(c);
    dynconf3_destroy();
  }
  dynconf3_t *Build(const std::string &text) {
    dir_.write("server.cfg", text);
    use_process_environment();
    dynconf3_t *conf = dynconf3_new();
    EXPECT_NE(conf, nullptr);
    confs_.push_back(conf);
    return conf;
  }
  dbprofile_t *Create(const std::string &text, const char *name = "p") {
    dynconf3_t *conf = Build(text);
    if (!conf) return nullptr;
    EXPECT_EQ(db_createall(conf), 0);
    return db_findprofile(static_cast<int>(strlen(name)), name);
  }

  KivDir dir_;
  std::vector<dynconf3_t *> confs_;
};

TEST_F(DbTest, SectionsWithoutInstancesAreSkippedAndUnknownTypesFail) {
  dynconf3_t *conf = Build("DB none <\nTYPE=FAKE\nINSTANCES=0\n>\nDB p <\nTYPE=FAKE\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(db_createall(conf), 0);
  EXPECT_EQ(db_findprofile(4, "none"), nullptr);
  EXPECT_NE(db_findprofile(1, "p"), nullptr);
  EXPECT_EQ(db_findprofile(0, ""), nullptr);
  db_destroy();
  db_add_registrar(0, "FAKE", FakeRegister);
  conf = Build("DB q <\nTYPE=ORACLE\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(db_createall(conf), -1);
  EXPECT_EQ(db_findprofile(1, "q"), nullptr);
  // A plug-in name needs the plug-in code, which is not linked here.
  conf = Build("DB r <\nTYPE=FAKE\nPLUGIN=dbplug\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(db_createall(conf), -1);
}

// The plug-in layer serves PLUGIN profiles through the hook it installs at start-up.
TEST_F(DbTest, PluginProfileIsServedThroughTheInstalledRegistrar) {
  static std::string served;
  served.clear();
  db_set_plugin_register([](dbprofile_t *profile) {
    served = vbuf_notnull(&profile->pluginname);
    FakeRegister(profile);
  });
  dynconf3_t *conf = Build("DB r <\nTYPE=FAKE\nPLUGIN=dbplug\n>\n");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(db_createall(conf), 0);
  db_set_plugin_register(nullptr);
  EXPECT_EQ(served, "dbplug");
  EXPECT_NE(db_findprofile(1, "r"), nullptr);
}

TEST_F(DbTest, AddressUrlFillsTheProfileWhenHostIsEmpty) {
  const struct {
    const char *cfg;
    const char *host, *port, *user, *password, *dbname;
    int addresses;
  } cases[] = {
      {"ADDRESS=mysql://u:pw@db1:3307/kiv\n", "db1", "3307", "u", "pw", "kiv", 1},
      {"ADDRESS=mysql://u:pw@db1:3307/\nDBNAME=keep\n", "db1", "3307", "u", "pw", "keep", 1},
      {"ADDRESS=db2\nUSERNAME=x\nPASSWORD=y\n", "db2", "3306", "x", "y", "", 1},
      {"ADDRESS=|mysql://a@h1:4000/d1|mysql://b@h2:4001/d2\n", "h1", "4000", "a", "", "d1", 1},
      {"HOST=h\nPORT=3310\nADDRESS=mysql://u:p@other:3307/x\n", "h", "3310", "", "", "", 2},
  };
  for (const auto &c : cases) {
    dbprofile_t *p = Create(std::string("DB p <\nTYPE=FAKE\n") + c.cfg + ">\n");
    ASSERT_NE(p, nullptr) << c.cfg;
    EXPECT_STREQ(vbuf_notnull(&p->host), c.host) << c.cfg;
    EXPECT_STREQ(vbuf_notnull(&p->port), c.port) << c.cfg;
    EXPECT_STREQ(vbuf_notnull(&p->username), c.user) << c.cfg;
    EXPECT_STREQ(vbuf_notnull(&p->password), c.password) << c.cfg;
    EXPECT_STREQ(vbuf_notnull(&p->dbname), c.dbname) << c.cfg;
    EXPECT_EQ(pbuf_size(&p->addresses), c.addresses) << c.cfg;
    db_destroy();
    db_add_registrar(0, "FAKE", FakeRegister);
  }
}

TEST_F(DbTest, ReloadResizesThePoolAndReconnectsEveryConnection) {
  dbprofile_t *p = Create("DB p <\nTYPE=FAKE\nINSTANCES=2\nHOST=a\n>\n");
  ASSERT_NE(p, nullptr);
  DBH *a = dbh_fetch(p);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->instance, 0);
  EXPECT_EQ(a->state, DB_STATE_BOUND);
  DBH *b = dbh_fetch(p);
  EXPECT_EQ(b->instance, 1);
  dbh_release(b);
  db_reloadall(Build("DB p <\nTYPE=FAKE\nINSTANCES=3\nHOST=b\n>\nDB n <\nTYPE=FAKE\n>\n"));
  EXPECT_EQ(p->instances, 3);
  EXPECT_EQ(p->dbhs->maxsize, 3);
  EXPECT_STREQ(vbuf_notnull(&p->host), "b");
  EXPECT_NE(db_findprofile(1, "n"), nullptr);
  EXPECT_NE(b->flags & DBH_FLAG_RECONNECT, 0);  // idle: flagged at once
  EXPECT_EQ(a->flags & DBH_FLAG_RECONNECT, 0);  // busy: flagged when it comes back
  dbh_release_ptr(&a);
  EXPECT_EQ(a, nullptr);
  DBH *again = dbh_fetch(p);
  EXPECT_NE(again->flags & DBH_FLAG_RECONNECT, 0);
  dbh_release(again);
  // INSTANCES 0 on a reload keeps the profile and its pool as they are.
  db_reloadall(Build("DB p <\nTYPE=FAKE\nINSTANCES=0\nHOST=c\n>\n"));
  EXPECT_EQ(p->instances, 3);
  EXPECT_EQ(p->dbhs->maxsize, 3);
  EXPECT_STREQ(vbuf_notnull(&p->host), "c");
}

// Without a driver nothing knows whether the server reads a backslash as an escape: a text
// holding one is refused like a NUL byte, and nothing of it reaches the statement.
TEST_F(DbTest, GenericQuotingDoublesQuotesAndRefusesNulAndBackslash) {
  ozm_option_t absent;
  ozm_option_init(&absent);
  ozm_option_t deleted;
  ozm_option_init_int(&deleted, 5, 3);
  ozm_option_setdeleted(&deleted, 1);
  const struct {
    const char *value;  // null: option absent
    int len;
    int rc;
    const char *expected;
  } strings[] = {
      {"O'Brien", -1, 0, "'O''Brien'"},
      {"O'Brien\\x", -1, -1, ""},
      {"x\\' OR 1=1 -- ", -1, -1, ""},
      {"\\", -1, -1, ""},
      {"", -1, 0, "''"},
      {"a\0b", 3, -1, ""},
      {nullptr, 0, 0, "NULL"},
  };
  for (const auto &c : strings) {
    vbuf_t out;
    vbuf_init0(&out);
    int rc = c.value ? db_appendstring2(nullptr, &out, c.value, c.len)
                     : db_appendquoted(nullptr, &out, &absent, OZM_TYPE_STRING);
    EXPECT_EQ(rc, c.rc);
    EXPECT_STREQ(vbuf_notnull(&out), c.expected);
    vbuf_freeptr(&out);
  }
  setenv("TZ", "UTC", 1);
  tzset();
  ozm_option_t i, i64, t;
  ozm_option_init_int(&i, 1, -42);
  ozm_option_init(&i64);
  ozm_option_setint64(&i64, 9000000000LL);
  ozm_option_init_time(&t, 3, 1709294709);
  const struct {
    const ozm_option_t *option;
    ozm_type_t type;
    const char *expected;
  } others[] = {
      {&i, OZM_TYPE_INT, "-42"},
      {&i64, OZM_TYPE_INT64, "9000000000"},
      {&t, OZM_TYPE_TIME, "'2024-03-01 12:05:09'"},
      {&absent, OZM_TYPE_INT, "0"},
      {&deleted, OZM_TYPE_INT, "0"},
      {&i, OZM_TYPE_NONE, ""},
  };
  for (const auto &c : others) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(db_appendquoted(nullptr, &out, c.option, c.type), 0);
    EXPECT_STREQ(vbuf_notnull(&out), c.expected);
    vbuf_freeptr(&out);
  }
  for (ozm_option_t *o : {&absent, &deleted, &i, &i64, &t}) ozm_option_clear(o);
}

TEST_F(DbTest, DriverWordsNewRowKeysAndTablePrefix) {
  dynconf3_t *conf = Build("TABLE_PREFIX=gw_\nDB p <\nTYPE=FAKE\n>\nDB w <\nTYPE=WORDS\n>\n");
  ASSERT_EQ(db_createall(conf), 0);
  DBH *plain = dbh_fetch(db_findprofile(1, "p"));
  DBH *words = dbh_fetch(db_findprofile(1, "w"));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(words, nullptr);
  const struct {
    DBH *dbh;
    int word;
    const char *expected;
  } cases[] = {
      {plain, DB_SQL_DESCRIBE, "DESCRIBE"}, {plain, DB_SQL_DATETIME, "DATETIME"},
      {plain, DB_SQL_VARCHAR, "VARCHAR"},   {plain, 99, ""},
      {words, DB_SQL_DATETIME, "TIMESTAMP"}, {words, DB_SQL_VARCHAR, "VARCHAR"},
  };
  for (const auto &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    db_appendsql(c.dbh, &out, c.word);
    db_appendid(c.dbh, &out, "users");  // no driver here needs keys for new rows
    EXPECT_STREQ(vbuf_notnull(&out), c.expected) << c.word;
    vbuf_freeptr(&out);
  }
  vbuf_t out;
  vbuf_init0(&out);
  db_appendtablename(&out, "users");
  EXPECT_STREQ(vbuf_notnull(&out), "gw_users");
  vbuf_freeptr(&out);
  dbh_release(plain);
  dbh_release(words);
}

TEST(DbMask, PasswordLiteralsAreMaskedWhileHidingIsOn) {
  const struct {
    const char *sql;
    const char *masked;
  } cases[] = {
      {"SELECT * FROM users WHERE username='bob' AND password='s3cr\\'et'",
       "SELECT * FROM users WHERE username='bob' AND password='*'"},
      {"UPDATE users SET md5password = MD5('pw'), credit=3", "UPDATE users SET md5password = MD5('*'), credit=3"},
      {"INSERT INTO users (name, `password`, x) VALUES ('a', 'p1', 1), ('b', 'p2', 2)",
       "INSERT INTO users (name, `password`, x) VALUES ('a', '*', 1), ('b', '*', 2)"},
      {"INSERT INTO cfg_connectoroptions VALUES (1, 2, 'SSL_PASSWORD', 'k', NOW())",
       "INSERT INTO cfg_connectoroptions VALUES (1, 2, 'SSL_PASSWORD', '*', NOW())"},
      {"SELECT 'password=1' FROM t WHERE passwd <> 'x'", "SELECT 'password=1' FROM t WHERE passwd <> '*'"},
      {"SELECT name FROM t WHERE name='password'", "SELECT name FROM t WHERE name='password'"},
      {"UPDATE t SET password='unterminated", "UPDATE t SET password='*'"},
  };
  int saved = hide_passwords;
  hide_passwords = 1;
  for (const auto &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_STREQ(db_mask_sql(c.sql, &out), c.masked) << c.sql;
    vbuf_freeptr(&out);
  }
  hide_passwords = 0;
  vbuf_t out;
  vbuf_init0(&out);
  EXPECT_STREQ(db_mask_sql(cases[0].sql, &out), cases[0].sql);
  vbuf_freeptr(&out);
  hide_passwords = saved;
}

TEST_F(DbTest, DatabaseLogShowsStatementsAndResultsInItsShape) {
  dbprofile_t *p = Create("DB p <\nTYPE=FAKE\n>\n");
  ASSERT_NE(p, nullptr);
  logserver_alloc();
  thread_loglevel = XLOG_DEBUG;
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  dbresult_free(dbh_fetch_sql(dbh, "UPDATE t SET x=1", 3));
  g_fake.next_lastid = 7;
  dbresult_free(dbh_fetch_sql(dbh, "INSERT INTO t VALUES (1)", 3));
  g_fake.next_lastid = 0;
  g_fake.rows = true;
  dbresult_t *r = dbh_fetch_sql(dbh, "SELECT id, name, password FROM users WHERE password='pw'", 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nrows, 2);
  dbresult_free(r);
  dbh_release(dbh);
  logserver_flush();
  thread_loglevel = XLOG_INFO;
  logserver_free();
  std::string log = ReadFile(dir_.path("log/db.p"));
  const char *expected[] = {
      "(p,0) UPDATE t SET x=1\n",
      "(p,0) result: { \"returncode\": \"0\" }\n",
      "(p,0) result: {\n \"returncode\": \"0\"\n \"insertid\": \"7\"\n}\n",
      "(p,0) SELECT id, name, password FROM users WHERE password='*'\n",
      "(p,0) result: {\n \"returncode\": \"0\",\n \"nrows\": \"2\",\n \"rows\": [\n  {\n   \"id\": \"1\",\n"
      "   \"name\": \"say \\\"hi\\\"\",\n   \"password\": \"*\"\n  },\n  {\n   \"id\": \"2\",\n"
      "   \"name\": \"\",\n   \"password\": \"*\"\n  }\n ]\n}\n",
  };
  for (const char *e : expected) EXPECT_NE(log.find(e), std::string::npos) << e << "\nin:\n" << log;
  EXPECT_EQ(log.find("pw"), std::string::npos);
}

TEST_F(DbTest, StatementsAreSentOnceInTheConnectionsCharset) {
  dbprofile_t *p = Create("DB p <\nTYPE=FAKE\n>\n");
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  ASSERT_EQ(p->charset, 32);
  dbresult_free(dbh_fetch_sql(dbh, "SELECT '\xe4'", 3));       // Latin-1 text
  dbresult_free(dbh_fetch_sql(dbh, "SELECT '\xc3\xa4'", 32));  // already UTF-8
  ASSERT_EQ(g_fake.sql.size(), 2u);
  EXPECT_EQ(g_fake.sql[0], "SELECT '\xc3\xa4'");
  EXPECT_EQ(g_fake.sql[1], "SELECT '\xc3\xa4'");
  dbh_release(dbh);
}

TEST_F(DbTest, FailuresAndReopenOfAConnectionInError) {
  int err = 5;
  EXPECT_EQ(db_exec(nullptr, "SELECT 1", 3, &err), -1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(dbh_fetch(nullptr), nullptr);
  EXPECT_EQ(dbh_fetch_sql(nullptr, "SELECT 1", 3), nullptr);
  g_fake.init_rc = -1;
  dbprofile_t *p = Create("DB p <\nTYPE=FAKE\n>\n");
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  EXPECT_EQ(dbh->state, DB_STATE_ERROR);
  EXPECT_EQ(dbh_fetch_sql(dbh, "", 3), nullptr);
  EXPECT_EQ(dbh_run_sql(dbh, "SELECT 1"), -1);  // reopening fails
  g_fake.init_rc = 0;
  EXPECT_EQ(dbh_run_sql(dbh, "SELECT 1"), 0);
  EXPECT_EQ(dbh->state, DB_STATE_BOUND);
  g_fake.next_rc = -1;
  g_fake.next_err = 1064;
  EXPECT_EQ(db_exec(dbh, "SELEC 1", 3, &err), -1);
  EXPECT_EQ(err, 1064);
  EXPECT_EQ(dbh->dbresult, nullptr);
  dbh_release(dbh);
  EXPECT_EQ(db_run_sql(p, "SELECT 1"), -1);
  EXPECT_EQ(db_fetch_sql(p, "SELECT 1"), nullptr);
}

TEST(DbResult, RowAccessors) {
  dbrow_t *row = dbrow_create(4);
  pbuf_putat(&row->fields, 0, vbuf_createbuf("12x"));
  pbuf_putat(&row->fields, 1, vbuf_createbuf("abc"));
  pbuf_putat(&row->fields, 2, vbuf_createbuf("2.5"));
  EXPECT_EQ(dbrow_int(row, 0, -1), 12);
  EXPECT_EQ(dbrow_int(row, 1, -1), -1);
  EXPECT_EQ(dbrow_int(row, 3, -1), -1);
  EXPECT_EQ(dbrow_int64(row, 9, -2), -2);
  EXPECT_DOUBLE_EQ(dbrow_double(row, 2, -1), 2.5);
  EXPECT_DOUBLE_EQ(dbrow_double(row, 3, -1), 0.0);
  EXPECT_DOUBLE_EQ(dbrow_double(nullptr, 0, -1), -1.0);
  EXPECT_EQ(dbrow_field(row, 3), nullptr);
  dbresult_t *r = dbresult_create(4);
  pbuf_append(&r->rows, row);
  EXPECT_EQ(dbresult_fetchrow(r), row);
  EXPECT_EQ(dbresult_fetchrow(r), nullptr);
  EXPECT_EQ(dbresult_get_row(r, 0), row);
  dbresult_free_ptr(&r);
  EXPECT_EQ(r, nullptr);
}

}  // namespace
