// The SQL rows of the connector logs on a private MariaDB: which events reach connectorlog, what
// a row of a message PDU holds, pdulog rows with and without transaction number and status, and
// names with quotes stored as they are.
#include <gtest/gtest.h>

#include <string>

#include "config/confmask.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/send/qepdu.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "tests/base/log_fixture.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/mariadb_fixture.h"

namespace {

// The two log tables with the columns the event log and the PDU log write.
const char kTables[] =
    "DROP TABLE IF EXISTS connectorlog, pdulog;"
    "CREATE TABLE connectorlog (logid INT AUTO_INCREMENT PRIMARY KEY,"
    " aclentrywhoid INT, aclentrywhereid INT, connector VARCHAR(255), deltime INT,"
    " destaddr VARCHAR(64), destaddrton INT, destaddrnpi INT, endmsecs INT, endsecs INT,"
    " id BIGINT, imsi VARCHAR(32), instance INT, messagelen INT, messageidin VARCHAR(64),"
    " msgtype INT, origid BIGINT, pduseq INT, pduseqmax INT, qpriority INT, reason TEXT,"
    " remoteip VARCHAR(64), retcode INT, scts DATETIME, senderts INT, smscid VARCHAR(64),"
    " smscop INT, sourceaddr VARCHAR(64), sourceaddrton INT, sourceaddrnpi INT, startmsecs INT,"
    " startsecs INT, username VARCHAR(64), vlr VARCHAR(32));"
    "CREATE TABLE pdulog (id INT AUTO_INCREMENT PRIMARY KEY, created DATETIME, msecs INT,"
    " rw CHAR(1), connector VARCHAR(255), instance INT, operation TEXT, trn INT, status INT,"
    " pdu TEXT)";

class LogRows : public testing::Test {
 protected:
  // The configured table prefix; the tables are made with it.
  virtual std::string Prefix() { return ""; }
  void SetUp() override {
    MARIADB_REQUIRE();
    std::string all(kTables);
    for (const char *name : {"connectorlog", "pdulog"}) {
      for (size_t at = 0; (at = all.find(std::string(" ") + name, at)) != std::string::npos;
           at += 1 + Prefix().size())
        all.insert(at + 1, Prefix());
    }
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find(';', at);
      if (end == std::string::npos) end = all.size();
      ASSERT_TRUE(testdb_exec(all.substr(at, end - at)));
      at = end + 1;
    }
    setenv("TZ", "UTC", 1);
    tzset();
    g_test_secs = kClockStart;
    log_set_clock(TestClock);
    logserver_alloc();
    dynconf3_init();
    db_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    std::string prefix = Prefix().empty() ? "" : "TABLE_PREFIX=" + Prefix() + "\n";
    dir_.write("server.cfg", prefix + testdb_section());
    use_process_environment();
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
    ASSERT_EQ(db_createall(conf_), 0);
    globalprofile = db_findprofile(3, "kiv");
    ASSERT_NE(globalprofile, nullptr);
    logdata_savedb_reset();  // a new profile and new tables
    ozm_init_options();
    Make("smsc1");
  }
  void TearDown() override {
    Drop();
    globalprofile = nullptr;
    db_destroy();
    dynconf3_discard(conf_);
    dynconf3_destroy();
    logserver_free();
    log_set_clock(nullptr);
  }
  void Make(const char *name) {
    Drop();
    c_ = connector_create(name);
    c_->loglevel = XLOG_INFO;
    c_->logdb_mask = -1;
    cc_ = connectorchild_create(c_, 1);
  }
  void Drop() {
    if (cc_ != nullptr) connectorchild_destroy(cc_);
    if (c_ != nullptr) connector_free(c_);
    cc_ = nullptr;
    c_ = nullptr;
  }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(LogRows, EventMaskDecidesWhichEventsReachSql) {
  struct Case {
    const char *what;
    int mask;
    const char *smscops;  // the events with a row, in order
  } const cases[] = {
      {"no CONNECTORLOGDB, no LOGDB_EVENTS", 0, ""},
      {"CONNECTORLOGDB, or ALL, or an unrecognised list", -1,
       "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"},
      {"LOGIN", 0xC, "2,3"},
      {"CONNECT", 0x3, "0,1"},
      {"MESSAGE: no QUERY or DELETE", 0x3FF0, "4,5,6,7,8,9,10,11,12,13"},
      {"CONNECT,LOGIN", 0xF, "0,1,2,3"},
  };
  for (const Case &k : cases) {
    ASSERT_TRUE(testdb_exec("DELETE FROM connectorlog"));
    c_->logdb_mask = k.mask;
    for (int e = 0; e < CONNECTOR_EVENT_COUNT; e++)
      connector_log(XLOG_INFO, static_cast<connector_event_t>(e), cc_, logdata_create1(1, 0));
    EXPECT_EQ(testdb_value("SELECT GROUP_CONCAT(smscop ORDER BY smscop) FROM connectorlog"),
              k.smscops)
        << k.what;
  }

  // Without a default profile only the line is written.
  ASSERT_TRUE(testdb_exec("DELETE FROM connectorlog"));
  c_->logdb_mask = -1;
  dbprofile_t *saved = globalprofile;
  globalprofile = nullptr;
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_, logdata_create1(1, 0));
  globalprofile = saved;
  EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM connectorlog"), "0");
}

TEST_F(LogRows, RowOfAMessagePdu) {
  vbuf_set_slice(&cc_->remoteip_buf, slice_from_str("10.1.2.3"));
  cc_->remoteip = const_cast<char *>(vbuf_tostring(&cc_->remoteip_buf));
  c_->logmessage = 0;
  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "123");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4670");
  qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
  qe_option_add(qe, OZM_KEY_USERNAME, "bob");
  qe_option_add(qe, OZM_KEY_PASSWORD, "s3cret");
  qe_option_addint(qe, OZM_KEY_PDUSEQMAX, 3);
  qe_option_addint(qe, OZM_KEY_PDUSEQ, 1);  // the row has the attached PDU's part number
  qe_option_add(qe, OZM_KEY_REASON, "the message's own reason");
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe;
  pdu->seqno = 2;
  connector_log_qepdu(cc_, pdu, logdata_create1(1, 0));
  qepdu_free(pdu);
  qe_free0(qe);

  EXPECT_EQ(testdb_value("SELECT CONCAT_WS('|', instance, retcode, smscop, connector, remoteip,"
                         " sourceaddr, destaddr, messagelen, username, msgtype, pduseq, pduseqmax,"
                         " scts) FROM connectorlog"),
            "1|0|4|smsc1|10.1.2.3|123|4670|5|bob|1|2|3|2024-01-05 08:03:04");
  EXPECT_EQ(testdb_value("SELECT reason FROM connectorlog"),
            "2024-01-05 08:03:04.123456 (1) SEND OK (pdu=2/3)");
  EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM connectorlog WHERE CONCAT_WS('|', reason,"
                         " username, sourceaddr, destaddr, smscid) LIKE '%s3cret%'"),
            "0");
}

TEST_F(LogRows, OnlyTheColumnsTheTableHasAreWritten) {
  ASSERT_TRUE(testdb_exec("ALTER TABLE connectorlog DROP COLUMN vlr, DROP COLUMN pduseqmax,"
                          " DROP COLUMN messagelen, DROP COLUMN username"));
  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_DESTADDR, "4670");
  qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
  qe_option_add(qe, OZM_KEY_USERNAME, "bob");
  qe_option_addint(qe, OZM_KEY_PDUSEQMAX, 3);
  connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(1, 0));
  EXPECT_EQ(testdb_value("SELECT CONCAT_WS('|', smscop, destaddr) FROM connectorlog"), "5|4670");

  // A column added later is written once the columns are read again.
  ASSERT_TRUE(testdb_exec("ALTER TABLE connectorlog ADD COLUMN username VARCHAR(64)"));
  logdata_savedb_reset();
  connector_log_qe(cc_, CONNECTOR_EVENT_SEND, qe, logdata_create1(1, 0));
  EXPECT_EQ(testdb_value("SELECT username FROM connectorlog WHERE smscop = 4"), "bob");
  qe_free0(qe);
}

TEST_F(LogRows, NameWithQuotesIsStoredIntact) {
  const char *name = "o'k \"q\" \\x";
  Make(name);
  c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_, logdata_create2(1, 0, "it's \"fine\""));
  EXPECT_EQ(connector_logpdu(cc_), CONNECTOR_LOGPDU_DB);
  connector_logpdu_db(cc_, 1, 7, 0, "51 (SUBMIT_SHORT_MESSAGE)", "password:s3cret ADC:1");
  EXPECT_EQ(testdb_value("SELECT connector FROM connectorlog"), name);
  EXPECT_EQ(testdb_value("SELECT CONCAT_WS('|', connector, rw, instance, trn, status, operation,"
                         " pdu) FROM pdulog"),
            std::string(name) + "|R|1|7|0|51 (SUBMIT_SHORT_MESSAGE)|password:* ADC:1");
}

TEST_F(LogRows, SecretsNeverReachARowWhateverTheHidingSetting) {
  c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_PASSWORD, "s3cret");
  qe_option_add(qe, OZM_KEY_USERNAME, "bob");
  for (int hide : {1, 0}) {
    hide_passwords = hide;
    ASSERT_TRUE(testdb_exec("DELETE FROM connectorlog"));
    ASSERT_TRUE(testdb_exec("DELETE FROM pdulog"));
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc_,
                  logdata_create2(0, 4, "via http://bob:s3cret@host/p password=s3cret"));
    connector_log_qe(cc_, CONNECTOR_EVENT_LOGIN, qe, logdata_create1(1, 0));
    connector_logpdu_db(cc_, 0, 1, -1, "bind http://bob:s3cret@host/p",
                        "system_id:bob password:s3cret");
    EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM connectorlog"), "2") << hide;
    EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM pdulog"), "1") << hide;
    EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM connectorlog WHERE reason LIKE '%s3cret%'"), "0")
        << hide;
    EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM pdulog WHERE CONCAT(operation, pdu)"
                           " LIKE '%s3cret%'"),
              "0")
        << hide;
    EXPECT_EQ(testdb_value("SELECT pdu FROM pdulog"), "system_id:bob password:*") << hide;
  }
  hide_passwords = 1;
  qe_free0(qe);
}

TEST_F(LogRows, PdulogLeavesOutNegativeTrnAndStatus) {
  c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
  connector_logpdu_db(cc_, 0, -1, -1, "op", "x");
  connector_logpdu_db_buf(cc_, 1, 3, -1, "bytes", "ab\x01", 3);
  connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.1", nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(testdb_value("SELECT GROUP_CONCAT(CONCAT_WS('|', rw, operation, IFNULL(trn, 'none'),"
                         " IFNULL(status, 'none'), HEX(pdu)) ORDER BY id SEPARATOR ';') FROM pdulog"),
            "W|op|none|none|78;R|bytes|3|none|616201;W|Disconnected from 10.0.0.1|none|none|");
  EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM pdulog WHERE created IS NULL OR msecs NOT BETWEEN 0"
                         " AND 999"),
            "0");
  // The connection line went to the table only: INFO without LOGPDU writes no file line.
  EXPECT_FALSE(std::filesystem::exists(dir_.path("log/pdu.smsc1")));
}

// With a table prefix both tables are the prefixed ones, for the column list as for the rows.
class PrefixedLogRows : public LogRows {
 protected:
  std::string Prefix() override { return "gw_"; }
};

TEST_F(PrefixedLogRows, RowsGoToThePrefixedTables) {
  ASSERT_TRUE(testdb_exec("DROP TABLE IF EXISTS connectorlog, pdulog"));
  // Only the columns the prefixed table has are written.
  ASSERT_TRUE(testdb_exec("ALTER TABLE gw_connectorlog DROP COLUMN username"));
  c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_USERNAME, "bob");
  connector_log_qe(cc_, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(1, 0));
  connector_logpdu_db(cc_, 1, 7, 0, "op", "pdu");
  qe_free0(qe);
  EXPECT_EQ(testdb_value("SELECT CONCAT_WS('|', smscop, connector) FROM gw_connectorlog"),
            "5|smsc1");
  EXPECT_EQ(testdb_value("SELECT CONCAT_WS('|', operation, trn) FROM gw_pdulog"), "op|7");
}

}  // namespace
