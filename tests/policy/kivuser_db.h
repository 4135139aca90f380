// Test support for the charging tests: a private MariaDB with a `kivuser` table holding the
// credit columns and those a re-read of a user takes, a database profile "kiv" on it built from a server.cfg, and helpers that set
// and read one user's row.
#ifndef KIV_TESTS_POLICY_KIVUSER_DB_H
#define KIV_TESTS_POLICY_KIVUSER_DB_H

#include <gtest/gtest.h>

#include <string>

#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "message/ozm.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/mariadb_fixture.h"
#include "tests/support/testdb_profile.h"

class KivuserDb : public testing::Test {
 protected:
  // Extra general keys of server.cfg.
  virtual std::string GeneralKeys() { return ""; }
  void SetUp() override {
    MARIADB_REQUIRE();
    ASSERT_TRUE(testdb_exec("DROP TABLE IF EXISTS kivuser"));
    ASSERT_TRUE(testdb_exec(
        "CREATE TABLE kivuser (userid INT PRIMARY KEY, username VARCHAR(64), creditssend INT,"
        " creditssenddec INT, charge_balance DECIMAL(20,9) NULL, creditslookup INT,"
        " allowpostpaid TINYINT(1) NOT NULL DEFAULT 0,"
        " charge_balance_postpaid_limit DECIMAL(20,9) NULL, expires_at DATETIME,"
        " satpoolcreate VARCHAR(80), route VARCHAR(80), routedlr VARCHAR(80),"
        " routesat VARCHAR(80), forcesourceaddr VARCHAR(64), throughput VARCHAR(20),"
        " maxsessions INT, idletimeout INT, lockeduntil DATETIME, failedlogins INT,"
        " valid_sources VARCHAR(255), throttle VARCHAR(80), password VARCHAR(20),"
        " md5password CHAR(32), crypt_password VARCHAR(255))"));
    dynconf3_init();
    db_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    profile_ = testdb_profile(dir_, GeneralKeys(), &conf_);
    ASSERT_NE(profile_, nullptr);
  }
  void TearDown() override {
    db_destroy();
    dynconf3_discard(conf_);
    dynconf3_destroy();
  }
  // A row for userid with these columns (SQL literals; "NULL" allowed).
  static void Row(int userid, const std::string &creditssend, const std::string &dec,
                  const std::string &balance, const std::string &postpaid = "0",
                  const std::string &limit = "NULL") {
    ASSERT_TRUE(testdb_exec("REPLACE INTO kivuser (userid, username, creditssend, creditssenddec,"
                            " charge_balance, creditslookup, allowpostpaid,"
                            " charge_balance_postpaid_limit) VALUES (" +
                            std::to_string(userid) + ", 'user" + std::to_string(userid) + "', " +
                            creditssend + ", " + dec + ", " + balance + ", 5, " + postpaid + ", " +
                            limit + ")"));
  }
  static std::string Column(int userid, const std::string &col) {
    return testdb_value("SELECT " + col + " FROM kivuser WHERE userid=" + std::to_string(userid));
  }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
  dbprofile_t *profile_ = nullptr;
};

#endif  // KIV_TESTS_POLICY_KIVUSER_DB_H
