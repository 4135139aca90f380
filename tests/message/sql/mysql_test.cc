// The MySQL/MariaDB driver against a private server: profiles from ADDRESS URLs, statements and
// results, quoting with the server's escaping, the retry and reconnect policy after a killed
// connection, deadlocks inside transactions, immediate failure of syntax errors, TLS with
// verification of the server's certificate, per-address ports and the panic hook.
#include "message/sql/mysql.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/log.h"
#include "config/dynconf3.h"
#include "config/dynconf3_int.h"
#include "message/db.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/mariadb_fixture.h"

namespace {

std::atomic<int> g_panics{0};
void CountPanic(const char *) { g_panics++; }

class MysqlTest : public testing::Test {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    if (getenv("DBTEST_VERBOSE")) {
      logserver_alloc();
      logstdout = 1;
      thread_loglevel = XLOG_DEBUG2;
    }
    dynconf3_init();
    db_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    db_mysql_set_panic(CountPanic, 2);
    g_panics = 0;
  }
  void TearDown() override {
    db_destroy();
    dynconf3_discard(conf_);
    dynconf3_destroy();
    db_mysql_set_panic(nullptr, 0);
  }
  std::string Address() const {
    return testdb_address();
  }
  // Build a configuration with one DB section "kiv" (extra lines inside) and create the profiles.
  void Configure(const std::string &lines) {
    dynconf3_discard(conf_);
    dir_.write("server.cfg", "DB kiv <\nTYPE=MYSQL\n" + lines + ">\n");
    use_process_environment();
    conf_ = dynconf3_new();
    EXPECT_NE(conf_, nullptr);
  }
  dbprofile_t *Profile(const std::string &lines) {
    Configure(lines);
    EXPECT_EQ(db_createall(conf_), 0);
    return db_findprofile(3, "kiv");
  }
  dbprofile_t *DefaultProfile() { return Profile("ADDRESS=" + Address() + "\n"); }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
};

// db_exec for a statement whose result is not wanted.
int Exec(DBH *dbh, const char *sql, int *err) {
  int rc = db_exec(dbh, sql, 3, err);
  dbresult_free_ptr(&dbh->dbresult);
  return rc;
}

// The server-side id of a connection of the profile.
long ConnectionId(DBH *dbh) {
  dbresult_t *r = dbh_fetch_sql(dbh, "SELECT CONNECTION_ID()", 3);
  long id = r ? dbrow_int(dbresult_get_row(r, 0), 0, -1) : -1;
  dbresult_free(r);
  return id;
}

void KillConnection(long id) {
  ASSERT_TRUE(testdb_exec("KILL CONNECTION " + std::to_string(id)));
  // The server closes the socket asynchronously.
  for (int i = 0; i < 50; i++) {
    std::string n = testdb_value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" +
                                        std::to_string(id));
    if (n == "0") return;
    usleep(20000);
  }
}

TEST_F(MysqlTest, AddressUrlGivesHostPortAccountAndDatabase) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(vbuf_tostring(&p->host), "127.0.0.1");
  EXPECT_EQ(std::string(vbuf_tostring(&p->port)), std::to_string(mariadb_server().port));
  EXPECT_STREQ(vbuf_tostring(&p->username), "kivtest");
  EXPECT_STREQ(vbuf_tostring(&p->password), "kivtest");
  EXPECT_STREQ(vbuf_tostring(&p->dbname), "kivtest");
  dbresult_t *r = db_fetch_sql(p, "SELECT DATABASE(), CURRENT_USER()");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(vbuf_tostring(dbrow_field(dbresult_get_row(r, 0), 0)), "kivtest");
  EXPECT_EQ(std::string(vbuf_tostring(dbrow_field(dbresult_get_row(r, 0), 1))), "kivtest@127.0.0.1");
  dbresult_free(r);
  EXPECT_EQ(p->charset, 32);  // utf8mb4 set before connecting
}

TEST_F(MysqlTest, SocketProfileConnectsOverTheSocket) {
  dbprofile_t *p = Profile("HOST=localhost\nSOCKET=" + mariadb_server().socket +
                           "\nUSERNAME=kivtest\nPASSWORD=kivtest\nDBNAME=kivtest\n");
  ASSERT_NE(p, nullptr);
  dbresult_t *r = db_fetch_sql(p, "SELECT CURRENT_USER()");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(vbuf_tostring(dbrow_field(dbresult_get_row(r, 0), 0)), "kivtest@localhost");
  dbresult_free(r);
}

TEST_F(MysqlTest, StatementsAndTheirResults) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(db_run_sql(p, "DROP TABLE IF EXISTS t_results"), 0);
  ASSERT_EQ(db_run_sql(p, "CREATE TABLE t_results (id INT AUTO_INCREMENT PRIMARY KEY, "
                          "name VARCHAR(40), n BIGINT, f DOUBLE)"),
            0);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  dbresult_t *r = dbh_fetch_sql(dbh, "INSERT INTO t_results (name, n, f) VALUES ('a', 5, 1.5)", 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->lastid, 1);
  EXPECT_EQ(r->nfields, 0);
  dbresult_free(r);
  r = dbh_fetch_sql(dbh, "INSERT INTO t_results (name, n, f) VALUES (NULL, 9000000000, NULL), ('', 2, 2)", 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->lastid, 2);
  dbresult_free(r);

  r = dbh_fetch_sql(dbh, "SELECT id, name, n, f FROM t_results ORDER BY id", 3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->err, 0);
  EXPECT_EQ(r->nrows, 3);
  EXPECT_EQ(r->nfields, 4);
  EXPECT_STREQ(vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(&r->colnames, 1))), "name");
  dbrow_t *row = dbresult_fetchrow(r);
  EXPECT_EQ(dbrow_int(row, 0, -1), 1);
  EXPECT_STREQ(vbuf_tostring(dbrow_field(row, 1)), "a");
  EXPECT_DOUBLE_EQ(dbrow_double(row, 3, -1), 1.5);
  row = dbresult_fetchrow(r);
  EXPECT_EQ(dbrow_field(row, 1), nullptr);  // SQL NULL
  EXPECT_EQ(dbrow_int64(row, 2, -1), 9000000000LL);
  EXPECT_EQ(dbrow_int(row, 2, -1), -1);      // does not fit an int
  EXPECT_EQ(dbrow_int(row, 1, 7), 7);
  EXPECT_DOUBLE_EQ(dbrow_double(row, 3, -1), 0.0);
  row = dbresult_fetchrow(r);
  EXPECT_EQ(dbrow_field(row, 1), nullptr);  // empty text reads like NULL
  EXPECT_EQ(dbresult_fetchrow(r), nullptr);
  dbresult_free(r);
  dbh_release(dbh);
}

TEST_F(MysqlTest, QuotingRoundTripsQuotesBackslashesNulAndUtf8) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(db_run_sql(p, "DROP TABLE IF EXISTS t_quote"), 0);
  ASSERT_EQ(db_run_sql(p, "CREATE TABLE t_quote (id INT PRIMARY KEY, v VARBINARY(64), "
                          "u VARCHAR(64) CHARACTER SET utf8mb4)"),
            0);
  const std::string values[] = {
      "O'Brien\\x",
      std::string("nul\0inside", 10),
      "\"double\" and '' and \\'",
      "line\nfeed\r\x1a",
  };
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO t_quote (id, v) VALUES (");
    vbuf_append(&sql, std::to_string(i).c_str());
    vbuf_append(&sql, ", ");
    ASSERT_EQ(db_appendstring2(dbh, &sql, values[i].data(), static_cast<int>(values[i].size())), 0);
    vbuf_append(&sql, ")");
    EXPECT_EQ(dbh_run_sql(dbh, vbuf_tostring(&sql)), 0) << i;
    vbuf_freeptr(&sql);
  }
  dbresult_t *r = dbh_fetch_sql(dbh, "SELECT v FROM t_quote ORDER BY id", 3);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nrows, 4);
  for (int i = 0; i < 4; i++) {
    const vbuf_t *v = dbrow_field(dbresult_get_row(r, i), 0);
    EXPECT_EQ(std::string(vbuf_notnull(v), vbuf_length(v)), values[i]) << i;
  }
  dbresult_free(r);

  // UTF-8 text given as UTF-8 is stored once-encoded; Latin-1 text is converted once.
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "INSERT INTO t_quote (id, u) VALUES (10, ");
  db_appendstring(dbh, &sql, "\xc3\xa4pfel");
  vbuf_append(&sql, ")");
  ASSERT_NE(r = dbh_fetch_sql(dbh, vbuf_tostring(&sql), 32), nullptr);
  dbresult_free(r);
  vbuf_init(&sql);
  vbuf_append(&sql, "INSERT INTO t_quote (id, u) VALUES (11, ");
  db_appendstring(dbh, &sql, "\xe4pfel");
  vbuf_append(&sql, ")");
  EXPECT_EQ(dbh_run_sql(dbh, vbuf_tostring(&sql)), 0);
  vbuf_freeptr(&sql);
  EXPECT_EQ(testdb_value("SELECT HEX(u) FROM t_quote WHERE id=10"), "C3A47066656C");
  dbh_release(dbh);
  EXPECT_EQ(testdb_value("SELECT HEX(u) FROM t_quote WHERE id=10"),
            testdb_value("SELECT HEX(u) FROM t_quote WHERE id=11"));
  // Read back as Latin-1 and as UTF-8.
  r = db_fetch_sql(p, "SELECT u FROM t_quote WHERE id=10");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(vbuf_tostring(dbrow_field(dbresult_get_row(r, 0), 0)), "\xe4pfel");
  dbresult_free(r);
  r = db_fetch_sql2(p, "SELECT u FROM t_quote WHERE id=10", 32);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(vbuf_tostring(dbrow_field(dbresult_get_row(r, 0), 0)), "\xc3\xa4pfel");
  dbresult_free(r);
}

TEST_F(MysqlTest, SyntaxErrorFailsAtOnceWithOneErrorLine) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  int err = 0;
  LogLines lines;
  EXPECT_EQ(Exec(dbh, "SELEC 1", &err), -1);
  EXPECT_EQ(err, 1064);
  EXPECT_EQ(lines.count("err=1 errno=1064"), 1);
  dbh_release(dbh);
}

TEST_F(MysqlTest, KilledConnectionIsReopenedAndASelectRunsAgain) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  long before = ConnectionId(dbh);
  ASSERT_GT(before, 0);
  KillConnection(before);
  LogLines lines;
  long after = ConnectionId(dbh);
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  EXPECT_EQ(lines.count("Database reopened."), 1);
  dbh_release(dbh);
}

TEST_F(MysqlTest, KilledConnectionDoesNotRepeatAnInsertThatMayHaveRun) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(db_run_sql(p, "DROP TABLE IF EXISTS t_once"), 0);
  ASSERT_EQ(db_run_sql(p, "CREATE TABLE t_once (id INT AUTO_INCREMENT PRIMARY KEY)"), 0);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  KillConnection(ConnectionId(dbh));
  int err = 0;
  int rc = Exec(dbh, "INSERT INTO t_once () VALUES ()", &err);
  std::string rows = testdb_value("SELECT COUNT(*) FROM t_once");
  if (rc == 0) {
    // The client noticed the dead connection before sending: the statement ran exactly once.
    EXPECT_EQ(rows, "1");
  } else {
    EXPECT_TRUE(err == 2013 || err == 2006 || err == 4031) << err;
    EXPECT_EQ(rows, "0");
  }
  // The next statement reconnects.
  EXPECT_EQ(dbh_run_sql(dbh, "INSERT INTO t_once () VALUES ()"), 0);
  dbh_release(dbh);
}

TEST_F(MysqlTest, DeadlockInsideATransactionGoesToTheCaller) {
  dbprofile_t *p = Profile("INSTANCES=2\nADDRESS=" + Address() + "\n");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(db_run_sql(p, "DROP TABLE IF EXISTS t_lock"), 0);
  ASSERT_EQ(db_run_sql(p, "CREATE TABLE t_lock (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"), 0);
  ASSERT_EQ(db_run_sql(p, "INSERT INTO t_lock VALUES (1, 0), (2, 0)"), 0);
  DBH *a = dbh_fetch(p);
  DBH *b = dbh_fetch(p);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(dbh_run_sql(a, "SET SESSION innodb_lock_wait_timeout=10"), 0);
  ASSERT_EQ(dbh_run_sql(b, "SET SESSION innodb_lock_wait_timeout=10"), 0);
  ASSERT_EQ(dbh_run_sql(a, "START TRANSACTION"), 0);
  ASSERT_EQ(dbh_run_sql(b, "START TRANSACTION"), 0);
  ASSERT_EQ(dbh_run_sql(a, "UPDATE t_lock SET v=1 WHERE id=1"), 0);
  ASSERT_EQ(dbh_run_sql(b, "UPDATE t_lock SET v=2 WHERE id=2"), 0);
  int err_a = 0, err_b = 0, rc_a = 0, rc_b = 0;
  std::thread ta([&] { rc_a = Exec(a, "UPDATE t_lock SET v=1 WHERE id=2", &err_a); });
  usleep(200000);
  rc_b = Exec(b, "UPDATE t_lock SET v=2 WHERE id=1", &err_b);
  ta.join();
  // Exactly one side is chosen as the victim and gets 1213, once, not retried on its own.
  EXPECT_EQ((rc_a == -1) + (rc_b == -1), 1);
  EXPECT_TRUE(err_a == 1213 || err_b == 1213) << err_a << " " << err_b;
  dbh_run_sql(a, "COMMIT");
  dbh_run_sql(b, "COMMIT");
  dbh_release(a);
  dbh_release(b);
  // The victim's first update was rolled back with its transaction and never re-applied alone.
  std::string v1 = testdb_value("SELECT v FROM t_lock WHERE id=1");
  std::string v2 = testdb_value("SELECT v FROM t_lock WHERE id=2");
  EXPECT_TRUE((v1 == "1" && v2 == "1") || (v1 == "2" && v2 == "2")) << v1 << v2;
}

TEST_F(MysqlTest, ReloadFlagReconnectsBeforeTheNextStatement) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  long before = ConnectionId(dbh);
  dbh_release(dbh);
  db_reloadall(conf_);
  dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  long after = ConnectionId(dbh);
  EXPECT_NE(before, after);
  dbh_release(dbh);
}

TEST_F(MysqlTest, TlsVerifiesTheServerCertificateAndNeverFallsBackToPlainText) {
  std::string tls = mariadb_server().dir + "/tls/";
  if (access((tls + "server-cert.pem").c_str(), R_OK) != 0)
    GTEST_SKIP() << "the test server has no TLS (no openssl)";
  std::string ca = tls + "ca.pem", other = tls + "other-ca.pem";
  const struct {
    int tls, verify;
    const std::string *cafile;  // null: the system's trust store
    bool connects, encrypted;
  } cases[] = {
      {0, 1, nullptr, true, false},   // TLS off by default: plain connection
      {1, 1, &ca, true, true},        // the right CA
      {1, 1, &other, false, false},   // a CA that did not sign the server's certificate
      {1, 1, nullptr, false, false},  // the system's trust store does not know the test CA
      {1, 0, &other, true, true},     // verification turned off explicitly
  };
  for (const auto &c : cases) {
    std::string what = "tls=" + std::to_string(c.tls) + " verify=" + std::to_string(c.verify) +
                       " ca=" + (c.cafile ? *c.cafile : "system");
    // A fresh profile each time: a refused address is paused by its circuit breaker.
    db_destroy();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dbprofile_t *p =
        Profile("ADDRESS=" + Address() + "\nTLS=" + std::to_string(c.tls) + "\nTLS_VERIFY=" +
                std::to_string(c.verify) + "\n" + (c.cafile ? "TLS_CAFILE=" + *c.cafile + "\n" : ""));
    ASSERT_NE(p, nullptr);
    LogLines lines;
    DBH *dbh = dbh_fetch(p);  // the first connection is opened here, with the TLS setting
    ASSERT_NE(dbh, nullptr);
    dbresult_t *r = dbh_fetch_sql(dbh, "SHOW SESSION STATUS LIKE 'Ssl_cipher'", 3);
    EXPECT_EQ(r != nullptr, c.connects) << what;
    if (r) {
      EXPECT_EQ(vbuf_length(dbrow_field(dbresult_get_row(r, 0), 1)) > 0, c.encrypted) << what;
    }
    dbresult_free(r);
    dbh_release(dbh);
    // A refused open is logged once per attempt; the paused only address is tried again by
    // the statement's reopen, since a paused address is still tried when no other is left.
    const int refused = lines.count("could not be opened, errno=2026");
    if (c.connects) EXPECT_EQ(refused, 0) << what;
    else EXPECT_GE(refused, 1) << what;
  }
}

TEST_F(MysqlTest, EachAddressIsTriedOnItsOwnPort) {
  // The profile takes its port from the first address; the second keeps its own.
  dbprofile_t *p = Profile("ADDRESS=|mysql://kivtest:kivtest@127.0.0.1:1/kivtest|" + Address() + "\n");
  ASSERT_NE(p, nullptr);
  dbresult_t *r = db_fetch_sql(p, "SELECT DATABASE()");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(vbuf_tostring(dbrow_field(dbresult_get_row(r, 0), 0)), "kivtest");
  dbresult_free(r);
  EXPECT_EQ(std::string(vbuf_tostring(&p->port)), std::to_string(mariadb_server().port));
}

TEST_F(MysqlTest, ServerGoneForTheReopenLimitCallsThePanicFunction) {
  dbprofile_t *p = DefaultProfile();
  ASSERT_NE(p, nullptr);
  DBH *dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  ASSERT_GT(ConnectionId(dbh), 0);
  dbh_release(dbh);
  // A reload moves the profile to an address where nobody listens.
  Configure("ADDRESS=mysql://kivtest:kivtest@127.0.0.1:1/kivtest\n");
  db_reloadall(conf_);
  db_mysql_set_panic(CountPanic, 1);
  dbh = dbh_fetch(p);
  ASSERT_NE(dbh, nullptr);
  int err = 0;
  EXPECT_EQ(Exec(dbh, "SELECT 1", &err), -1);
  EXPECT_EQ(g_panics.load(), 1);
  EXPECT_EQ(dbh->state, DB_STATE_ERROR);
  dbh_release(dbh);
}

}  // namespace
