// Database users on a private MariaDB: the kivuser columns as account fields (levels without
// regard to case, credit modes, NULL in every nullable column), a re-read that takes a changed
// password, the address rows of kivuseraccess, and lookups by name without a password check.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "connector/session/sessions.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/accessuser_fixture.h"
#include "tests/support/kivuser_tables.h"
#include "tests/support/mariadb_fixture.h"

namespace {

// Each test gets fresh tables, a configuration read from a written server.cfg, and a connector
// whose users come from the profile "kiv". Sessions made by Session() belong to the fixture.
// Accounts returned by Read() belong to the test, which frees them.
class DbUsers : public testing::Test {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    ASSERT_TRUE(testdb_user_tables());
    dynconf3_init();
    db_init();
    // The driver is registered before db_createall() goes through the configuration, and the
    // profile can be looked up only after that call.
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    dir_.write("server.cfg", testdb_section());
    use_process_environment();
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
    ASSERT_EQ(db_createall(conf_), 0);
    globalprofile = db_findprofile(3, "kiv");
    globalprofile_schema = 48;
    ozm_init_options();
    c_ = connector_create("dbin");
    connector_set_userdb(c_, slice_from_str("kiv"));
    // The tests depend on this profile: without it the connector would have no user database to
    // read.
    ASSERT_NE(c_->auh->dbprofile, nullptr);
  }
  void TearDown() override {
    // Teardown runs against the order of setup: sessions log out while their connector and the
    // database still exist, then the connector goes, then the database and the configuration.
    for (connectorchild_t *cc : ccs_) {
      connector_logout(cc);
      connectorchild_destroy(cc);
    }
    // A fatal assertion in SetUp() skips the test body but still runs TearDown(), so the connector
    // may not have been created.
    if (c_ != nullptr) connector_free(c_);
    // Both globals outlive the fixture. They are reset before db_destroy() so that no pointer to a
    // destroyed profile is left for the next test.
    globalprofile = nullptr;
    globalprofile_schema = -1;
    db_destroy();
    dynconf3_discard(conf_);
    dynconf3_destroy();
  }
  connectorchild_t *Session(const char *ip = "127.0.0.5", bool allowed = true) {
    connectorchild_t *cc = connectorchild_create(c_, static_cast<int>(ccs_.size()) + 1);
    vbuf_append(&cc->remoteip_buf, ip);
    // This points into remoteip_buf and is no copy, so the buffer must not be appended to
    // afterwards.
    cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
    // The peer is stored in binary form as well as text, both from the same string, so the two
    // cannot disagree.
    auto *sin = reinterpret_cast<sockaddr_in *>(&cc->remoteaddr.addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin->sin_addr);
    cc->remoteaddr.addrlen = sizeof *sin;
    // With this flag the kivuseraccess rows do not matter, so tests about other things need no
    // address rows.
    if (allowed) cc->flags |= CC_FLAG_GLOBALLY_ALLOWED;
    ccs_.push_back(cc);
    return cc;
  }
  // Returns 0 when the user is let in. The refusals expected in this suite are all 10, also for a
  // wrong password, where an account of a USERS file gives 3.
  int Login(connectorchild_t *cc, const char *user, const char *password) {
    return test_accessuser_login(cc, user, password);
  }
  // Reads the row through a new session, with no password and a final argument of 0. Returns null
  // when no row has the name; otherwise the caller frees the account.
  accessuser_t *Read(const char *user) {
    vbuf_t u;
    vbuf_init0(&u);
    vbuf_append(&u, user);
    accessuser_t *au = au_get_from_kivuser(Session(), &u, nullptr, 0, 0);
    vbuf_freeptr(&u);
    return au;
  }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
  connector_t *c_ = nullptr;
  // The size also numbers the next session, starting at 1, so entries stay here until TearDown()
  // even after a refused login.
  std::vector<connectorchild_t *> ccs_;
};

TEST_F(DbUsers, ColumnsBecomeAccountFields) {
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO kivuser (username, password, usergroup, charge_balance, creditssend,"
      " creditssenddec, mode, min_vp, max_vp, dlr_delay, valid_sources, maxsessions, route,"
      " throttle) VALUES"
      " ('adm', 'p', 'admin', 0, 0, 0, NULL, 60, NULL, '2.5', '1|2', 3, 'smsc', 'slow'),"
      " ('gst', 'p', 'Guest', NULL, 5, 250000000, 'RX', NULL, NULL, '', NULL, NULL, NULL, NULL),"
      " ('odd', 'p', 'boss', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"));
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (username) VALUES ('bare')"));
  // The unknown group 'boss' ends with the same 0x27 as the NULL group of 'bare', while 'Guest'
  // gives 0x3 despite its capital. MODE 'RX' adds 0x40 to the 0x01 that the other rows with a NULL
  // charge_balance have.
  struct {
    const char *user;
    int perms, flags, credits, fraction, min_vp, max_vp, maxsessions;
  } cases[] = {
      {"adm", 0xbffff, 0x20, 0, 0, 60, 0, 3},
      {"gst", 0x3, 0x41, 5, 250000000, 0, 0, 0},
      {"odd", 0x27, 0x01, 0, 0, 0, 0, 0},
      {"bare", 0x27, 0x01, 0, 0, 0, 0, 0},
  };
  for (const auto &k : cases) {
    accessuser_t *au = Read(k.user);
    ASSERT_NE(au, nullptr) << k.user;
    EXPECT_EQ(au->perms, k.perms) << k.user;
    EXPECT_EQ(au->flags, k.flags) << k.user;
    EXPECT_EQ(au->creditssend.i, k.credits) << k.user;
    EXPECT_EQ(au->creditssend.d, k.fraction) << k.user;
    EXPECT_EQ(au->min_vp, k.min_vp) << k.user;
    EXPECT_EQ(au->max_vp, k.max_vp) << k.user;
    EXPECT_EQ(au->maxsessions, k.maxsessions) << k.user;
    EXPECT_GT(au->userid, 0);
    accessuser_free(au);
  }
  // The text '2.5' must split into 2 seconds and 500000 microseconds, and '1|2' into two senders.
  accessuser_t *adm = Read("adm");
  EXPECT_EQ(adm->dlr_delay.tv_sec, 2);
  EXPECT_EQ(adm->dlr_delay.tv_usec, 500000);
  EXPECT_STREQ(vbuf_notnull(&adm->route), "smsc");
  EXPECT_STREQ(vbuf_notnull(&adm->throttleName), "slow");
  EXPECT_EQ(pbuf_size(&adm->valid_source_addresses), 2);
  EXPECT_EQ(accessuser_reload(Session(), adm, nullptr, 0), 0);
  EXPECT_EQ(pbuf_size(&adm->valid_source_addresses), 2);  // replaced, not doubled
  accessuser_free(adm);
  EXPECT_EQ(Read("ADM"), nullptr);  // the name must match byte for byte
  EXPECT_EQ(Read("nobody"), nullptr);
}

TEST_F(DbUsers, ALoadedUserIsReadAgainWithItsPassword) {
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (username, password) VALUES ('u', 'old')"));
  connectorchild_t *first = Session();
  ASSERT_EQ(Login(first, "u", "old"), 0);
  EXPECT_NE(first->au->flags & ACCESSUSER_FLAG_TEMP, 0);
  EXPECT_NE(testdb_value("SELECT lastlogin FROM kivuser WHERE username='u'"), "");
  EXPECT_EQ(testdb_value("SELECT lastipstr FROM kivuser WHERE username='u'"), "127.0.0.5");
  // The first session is still logged in, so the account is already loaded; the next two logins
  // show that the row is consulted again, not just the copy in memory.
  ASSERT_TRUE(testdb_exec("UPDATE kivuser SET password='new' WHERE username='u'"));
  EXPECT_EQ(Login(Session(), "u", "old"), 10);
  EXPECT_EQ(Login(Session(), "u", "new"), 0);
  // Flood control locks the logged-in user on the daemon's clock.
  access_lock_user(first, 30);
  EXPECT_NE(testdb_value("SELECT lockeduntil FROM kivuser WHERE username='u'"), "");
  EXPECT_EQ(Login(Session(), "u", "new"), 10);
  // Clearing the column is enough to unlock, although sessions of this user are still open: the
  // row decides, not a lock remembered in the loaded account.
  ASSERT_TRUE(testdb_exec("UPDATE kivuser SET lockeduntil=NULL WHERE username='u'"));
  EXPECT_EQ(Login(Session(), "u", "new"), 0);
  ASSERT_TRUE(testdb_exec("UPDATE kivuser SET expires_at='2000-01-01' WHERE username='u'"));
  EXPECT_EQ(Login(Session(), "u", "new"), 10);
}

TEST_F(DbUsers, AddressRowsOfThisConnectorOrStarAdmitThePeer) {
  // The userids are set explicitly because the address rows below refer to them.
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (userid, username, password) VALUES"
                          " (1, 'near', 'p'), (2, 'far', 'p'), (3, 'none', 'p')"));
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector) VALUES"
      " (1, INET_ATON('127.0.0.0'), 8, '', '*'),"
      " (2, INET_ATON('10.0.0.0'), 8, '', 'dbin'),"
      " (2, NULL, 32, '127.0.0.5', 'other')"));
  EXPECT_EQ(Login(Session("127.0.0.5", false), "near", "p"), 0);
  EXPECT_EQ(Login(Session("127.0.0.5", false), "far", "p"), 10);
  EXPECT_EQ(Login(Session("127.0.0.5", false), "none", "p"), 10);
  EXPECT_EQ(Login(Session("127.0.0.5", true), "none", "p"), 0);  // IP_ALLOW skips the rows
}

// The row's own password check: an empty password matches no stored form, also a md5password
// row (whose digest is never that of the empty text here); the right password still does.
TEST_F(DbUsers, AnEmptyPasswordMatchesNoRow) {
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO kivuser (username, password, md5password, crypt_password) VALUES"
      " ('m', NULL, MD5('pw'), NULL), ('p', 'pw', NULL, NULL), ('e', '', NULL, NULL)"));
  // Row 'e' stores an empty password, so plain equality would let the empty text in; it must still
  // be refused. "PW" against the digest of "pw" shows that case counts.
  const struct {
    const char *user, *password;
    bool found;
  } cases[] = {
      {"m", "", false}, {"m", "pw", true}, {"m", "PW", false},
      {"p", "", false}, {"p", "pw", true},
      {"e", "", false},
  };
  for (const auto &k : cases) {
    vbuf_t u, pw;
    vbuf_init0(&u);
    vbuf_init0(&pw);
    vbuf_append(&u, k.user);
    vbuf_append(&pw, k.password);
    // Unlike Read(), this passes a password and a final 1, so a mismatch shows up as a null
    // account.
    accessuser_t *au = au_get_from_kivuser(Session(), &u, &pw, 0, 1);
    EXPECT_EQ(au != nullptr, k.found) << k.user << " / `" << k.password << "'";
    if (au != nullptr) accessuser_free(au);
    vbuf_freeptr(&u);
    vbuf_freeptr(&pw);
  }
}

TEST_F(DbUsers, ALookupByNameChecksNoPassword) {
  // The doubled quote is SQL escaping: the stored name is o'q, which the lookup has to escape
  // again in its own query.
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (username, crypt_password) VALUES"
                          " ('c', '$6$salt$abc'), ('o''q', NULL)"));
  connectorchild_t *cc = Session();
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, "c");
  accessuser_t *au = accessuser_getau(cc, &name);
  ASSERT_NE(au, nullptr);
  // A lookup counts as a session on the account, so each one needs its own accessuser_release().
  EXPECT_EQ(au->sessions, 1);
  EXPECT_EQ(accessuser_getau(cc, &name), au);  // the loaded account is shared
  EXPECT_EQ(au->sessions, 2);
  accessuser_release(cc, au);
  accessuser_release(cc, au);  // the last session frees the temporary account
  userinfo_t info;
  userinfo_init(&info);
  // Empties the buffer before reuse; otherwise the name looked up would be "co'q".
  vbuf_init(&name);
  vbuf_append(&name, "o'q");
  // This variant takes the connector, not a session, and fills a structure of the caller, so there
  // is no account to release, only the structure to destroy.
  EXPECT_EQ(accessuser_getau_info(c_, &name, &info), 0);
  EXPECT_STREQ(vbuf_notnull(&info.username), "o'q");
  EXPECT_GT(info.userid, 0);
  userinfo_destroy(&info);
  vbuf_freeptr(&name);
}

}  // namespace
