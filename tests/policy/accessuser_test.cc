// Accounts of USERS files and their logins: the items of a line (masks, flags, limits, keys with
// white space around "="), lines that fail and drop their account, AUTHIP clashes, valid senders,
// the password forms, the session limit with its lock-out, and retirement at a re-read and at a
// reload that hands a freshly read section to the registered connector.
#include <crypt.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/session/sessions.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"
#include "policy/routelist.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/accessuser_fixture.h"

namespace {

std::string crypt_of(const char *password, const char *prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr) << prefix;
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char *out = crypt_r(password, setting, &data);
  return out != nullptr ? out : "";
}

class Users : public testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    c_ = connector_create("smppin");
  }
  void TearDown() override {
    for (connectorchild_t *cc : ccs_) connectorchild_destroy(cc);
    set_time_offset(0);
    connector_free(c_);
  }
  int Load(const std::string &text) {
    dir_.write("users.txt", text);
    return accessuser_load(c_, slice_from_str("users.txt"));
  }
  accessuser_t *Find(const char *name) {
    if (c_->auh == nullptr) return nullptr;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    auto *au = static_cast<accessuser_t *>(tree_getvalue(c_->auh->accessusers, &key));
    vbuf_freeptr(&key);
    return au;
  }
  // A session from that peer.
  connectorchild_t *Session(const char *ip = "127.0.0.5", const char *port = "40000") {
    connectorchild_t *cc = connectorchild_create(c_, static_cast<int>(ccs_.size()) + 1);
    vbuf_append(&cc->remoteip_buf, ip);
    cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
    vbuf_append(&cc->remoteport, port);
    ccs_.push_back(cc);
    return cc;
  }
  int Login(connectorchild_t *cc, const char *user, const char *password) {
    return test_accessuser_login(cc, user, password);
  }

  KivDir dir_;
  connector_t *c_ = nullptr;
  std::vector<connectorchild_t *> ccs_;
};

TEST_F(Users, LinesGiveMasksFlagsAndLimits) {
  struct Case {
    const char *line;
    const char *user;  // the account expected; null: none
    int rc;
    int perms, flags, maxsessions;
    const char *password;  // as stored
  } cases[] = {
      {"alice secret", "alice", 0, 0x27, 0, 0, "secret"},
      {"bob md5:0123456789abcdef0123456789ABCDEF ADMIN,MAXSESSIONS=2", "bob", 0, 0xbffff, 0x10, 2,
       "0123456789abcdef0123456789ABCDEF"},
      {"bob MD5:0123456789abcdef0123456789abcdef", "bob", 0, 0x27, 0x10, 0,
       "0123456789abcdef0123456789abcdef"},
      {"carol pw GUEST MODE = RX , MAXSESSIONS= 3", "carol", 0, 0x3, 0x40, 3, "pw"},
      {"dora pw INTERNAL", "dora", 0, 0xfffff, 0, 0, "pw"},
      // A failing item drops the account of its line.
      {"erin pw MODE=TX", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw admin", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw MAXSESSIONS=12x", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw MAXSESSIONS=99999999999", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw ROUTE", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw ROUTE=", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw =smsc", nullptr, -1, 0, 0, 0, nullptr},
      {"erin pw VALID_SOURCES=111|", nullptr, -1, 0, 0, 0, nullptr},
      {"erin", nullptr, -1, 0, 0, 0, nullptr},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(Load(std::string(k.line) + "\n"), k.rc) << k.line;
    const char *name = k.user != nullptr ? k.user : "erin";
    accessuser_t *au = Find(name);
    if (k.user == nullptr) {
      EXPECT_EQ(au, nullptr) << k.line;
      continue;
    }
    ASSERT_NE(au, nullptr) << k.line;
    EXPECT_EQ(au->perms, k.perms) << k.line;
    EXPECT_EQ(au->flags, k.flags) << k.line;
    EXPECT_EQ(au->maxsessions, k.maxsessions) << k.line;
    EXPECT_STREQ(vbuf_notnull(&au->password), k.password) << k.line;
    EXPECT_EQ(au->dlr_delay.tv_sec, -1);
  }
}

TEST_F(Users, AFailingLineStopsTheFileAndKeepsTheAccountsBeforeIt) {
  EXPECT_EQ(Load("# users\nann a1\n\nann a2\nben b1\n"), -1);  // ann twice
  ASSERT_NE(Find("ann"), nullptr);
  EXPECT_STREQ(vbuf_notnull(&Find("ann")->password), "a1");
  EXPECT_EQ(Find("ben"), nullptr);
  EXPECT_EQ(Load("cat c1 CERT_FINGERPRINT=0123 MODE=RX MODE=TX\ndan d1\n"), -1);
  EXPECT_EQ(Find("cat"), nullptr);  // no account without its certificate or receive-only mode
  EXPECT_EQ(Find("dan"), nullptr);
  EXPECT_EQ(accessuser_load(c_, slice_from_str("missing.txt")), -1);
  EXPECT_EQ(accessuser_load(c_, slice_t{0, nullptr}), 0);
}

TEST_F(Users, ValuesOfTheTextKeysAndTheDelay) {
  ASSERT_EQ(Load("u p ROUTE=smsc,ROUTEDLR=dlr ROUTESAT=sat FORCE_SOURCEADDR_IN=999 MIN_VP=60 "
                 "MAX_VP=3600 DLR_DELAY=1.5 THROTTLE=slow CLIENTCONFIG=a;b "
                 "CERT_FINGERPRINT=AB01 THROUGHPUT=5\n"
                 "v p DLR_DELAY=soon\n"),
            0);
  accessuser_t *u = Find("u");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(vbuf_notnull(&u->route), "smsc");
  EXPECT_STREQ(vbuf_notnull(&u->routedlr), "dlr");
  EXPECT_STREQ(vbuf_notnull(&u->routesat), "sat");
  EXPECT_STREQ(vbuf_notnull(&u->forcesourceaddr), "999");
  EXPECT_STREQ(vbuf_notnull(&u->throttleName), "slow");
  EXPECT_STREQ(vbuf_notnull(&u->clientconfig), "a;b");
  EXPECT_STREQ(vbuf_notnull(&u->cert_fp), "AB01");
  EXPECT_EQ(u->min_vp, 60);
  EXPECT_EQ(u->max_vp, 3600);
  EXPECT_EQ(u->dlr_delay.tv_sec, 1);
  EXPECT_EQ(u->dlr_delay.tv_usec, 500000);
  EXPECT_NE(u->throttle, nullptr);
  EXPECT_EQ(Find("v")->dlr_delay.tv_sec, -1);  // not a number of seconds: unset, line stands
}

TEST_F(Users, ValidSourcesReplaceAnotherSenderByTheFirst) {
  ASSERT_EQ(Load("u p VALID_SOURCES=111|222\nw p VALID_SOURCES=333\n"), 0);
  accessuser_t *u = Find("u");
  ASSERT_NE(u, nullptr);
  struct {
    const char *sender, *after;
  } cases[] = {{"333", "111"}, {"222", "222"}, {"111", "111"}, {"", "111"}, {"2222", "111"}};
  for (const auto &k : cases) {
    vbuf_t s;
    vbuf_init0(&s);
    vbuf_append(&s, k.sender);
    au_validate_source(u, &s);
    EXPECT_STREQ(vbuf_notnull(&s), k.after) << k.sender;
    vbuf_freeptr(&s);
  }
  // Parsed again (a re-read), the list is replaced, not doubled.
  pbuf_t list;
  pbuf_init(&list, 8, 8, nullptr);
  EXPECT_EQ(accessuser_parse_sources(&list, slice_from_str("1 | 2")), 0);
  EXPECT_EQ(accessuser_parse_sources(&list, slice_from_str("1 | 2")), 0);
  EXPECT_EQ(pbuf_size(&list), 2);
  EXPECT_EQ(accessuser_parse_sources(&list, slice_from_str("1 2")), -1);
  EXPECT_EQ(pbuf_size(&list), 2);
  pbuf_destroy(&list);
  au_validate_source(nullptr, nullptr);
}

TEST_F(Users, AuthipBindsAPeerAndAClashLogsNobodyIn) {
  ASSERT_EQ(Load("auto p AUTHIP=127.0.0.7:4000;[::1];127.0.0.8,MAXSESSIONS=1\n"
                 "other p AUTHIP=bad:1:2;127.0.0.9\n"),
            0);
  struct {
    const char *ip, *port, *user;
  } cases[] = {{"127.0.0.7", "4000", "auto"}, {"127.0.0.7", "4001", nullptr},
               {"::1", "5555", "auto"},       {"127.0.0.8", "1", "auto"},
               {"127.0.0.9", "2", "other"},   {"127.0.0.10", "1", nullptr}};
  for (const auto &k : cases) {
    accessuser_t *au = access_get_by_authip(Session(k.ip, k.port));
    EXPECT_STREQ(au != nullptr ? au->user : nullptr, k.user) << k.ip << ":" << k.port;
  }
  // At connection: bound, and beyond MAXSESSIONS the next one stays CONNECTED.
  connectorchild_t *first = Session("127.0.0.7", "4000");
  connectorchild_t *second = Session("127.0.0.7", "4000");
  access_autologin(first);
  access_autologin(second);
  EXPECT_EQ(first->au, Find("auto"));
  EXPECT_EQ(cc_getstate(first), ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(second->au, nullptr);
  EXPECT_EQ(Find("auto")->sessions, 1);
  connector_logout(first);

  EXPECT_EQ(Load("a p AUTHIP=127.0.0.7\nb p AUTHIP=127.0.0.7\nc p\n"), -1);
  EXPECT_EQ(Find("b"), nullptr);
  EXPECT_EQ(Find("c"), nullptr);
  EXPECT_EQ(access_get_by_authip(Session("127.0.0.7", "1")), nullptr);
}

TEST_F(Users, PasswordForms) {
  const std::string sha512 = crypt_of("s3cret", "$6$");
  const std::string yescrypt = crypt_of("s3cret", "$y$");
  ASSERT_EQ(Load("plain s3cret\n"
                 "lower md5:" "33e1b232a4e6fa0028a6670753749a17\n"
                 "upper md5:" "33E1B232A4E6FA0028A6670753749A17\n"
                 "sha p CRYPT_PASSWORD=" + sha512 + "\n"
                 "yes p CRYPT_PASSWORD=" + yescrypt + "\n"),
            0);
  struct {
    const char *user, *password;
    int rc;
  } cases[] = {
      {"plain", "s3cret", 0},   {"plain", "s3cre", 3},   {"plain", "s3cret ", 3},
      {"lower", "s3cret", 0},   {"upper", "s3cret", 0},  {"upper", "S3cret", 3},
      {"sha", "s3cret", 0},     {"sha", "p", 3},         {"yes", "s3cret", 0},
      {"yes", "p", 3},          {"nobody", "s3cret", 3}, {"plain", "", 10},
      {"", "s3cret", 10},
  };
  for (const auto &k : cases) {
    connectorchild_t *cc = Session();
    EXPECT_EQ(Login(cc, k.user, k.password), k.rc) << k.user << "/" << k.password;
    EXPECT_EQ(cc->au != nullptr, k.rc == 0) << k.user;
    EXPECT_EQ(cc_getstate(cc) == ZRTTHREADSTATE_BOUND, k.rc == 0) << k.user;
    connector_logout(cc);
  }
  vbuf_t form;
  vbuf_init0(&form);
  for (const char *text : {"x", "$6", "$6$abc", "abc$def$ghi"}) {
    vbuf_init(&form);
    vbuf_append(&form, text);
    EXPECT_EQ(accessuser_crypt_form_ok(&form), 0) << text;
  }
  vbuf_init(&form);
  vbuf_append(&form, sha512.c_str());
  EXPECT_EQ(accessuser_crypt_form_ok(&form), 1);
  vbuf_freeptr(&form);
}

TEST_F(Users, NoPasswordReachesTheLog) {
  LogLines log;
  ASSERT_EQ(Load("plain Pl41nSecret\nbad Pl41nSecret MODE=TX\n"), -1);
  connectorchild_t *cc = Session();
  EXPECT_EQ(Login(cc, "plain", "Wr0ngSecret"), 3);
  EXPECT_EQ(Login(cc, "plain", "Pl41nSecret"), 0);
  connector_logout(cc);
  const std::string &text = log.text();
  EXPECT_EQ(text.find("Pl41nSecret"), std::string::npos) << text;
  EXPECT_EQ(text.find("Wr0ngSecret"), std::string::npos);
  EXPECT_NE(text.find("password=*"), std::string::npos);
}

TEST_F(Users, SessionLimitRefusalsLockTheUserForAMinute) {
  ASSERT_EQ(Load("one pw MAXSESSIONS=1\n"), 0);
  accessuser_t *au = Find("one");
  connectorchild_t *first = Session();
  ASSERT_EQ(Login(first, "one", "pw"), 0);
  for (int i = 1; i <= 3; i++) {
    connectorchild_t *cc = Session();
    EXPECT_EQ(Login(cc, "one", "pw"), 10) << i;
    EXPECT_EQ(cc_getstate(cc) == ZRTTHREADSTATE_BOUND, false);
    EXPECT_EQ(au->failedlogins, i);
  }
  EXPECT_EQ(Login(Session(), "one", "wrong"), 3);  // a wrong password is not counted
  EXPECT_EQ(au->failedlogins, 3);
  const time_t until = au->lockeduntil;
  EXPECT_GE(until, xgetsecs2("test") + 59);
  connector_logout(first);
  EXPECT_EQ(au->sessions, 0);
  connectorchild_t *later = Session();
  EXPECT_EQ(Login(later, "one", "pw"), 10);  // locked, even with the session free
  EXPECT_EQ(au->failedlogins, 3);            // not counted
  set_time_offset(61);
  EXPECT_EQ(Login(later, "one", "pw"), 0);
  EXPECT_EQ(au->failedlogins, 0);
  EXPECT_EQ(au->sessions, 1);
  connector_logout(later);
}

TEST_F(Users, ARereadUsesTheNewDefinitionWhileOldSessionsKeepTheOld) {
  ASSERT_EQ(Load("old pw1 MAXSESSIONS=2\ngone pw\n"), 0);
  accessuser_t *before = Find("old");
  connectorchild_t *a = Session();
  connectorchild_t *g = Session();
  ASSERT_EQ(Login(a, "old", "pw1"), 0);
  ASSERT_EQ(Login(g, "gone", "pw"), 0);
  ASSERT_EQ(Load("old pw2 MAXSESSIONS=2\n"), 0);
  EXPECT_NE(Find("old"), before);
  EXPECT_EQ(a->au, before);  // the old session keeps its account
  EXPECT_EQ(Login(Session(), "old", "pw1"), 3);
  EXPECT_EQ(Login(Session(), "gone", "pw"), 3);
  connectorchild_t *b = Session();
  EXPECT_EQ(Login(b, "old", "pw2"), 0);
  EXPECT_EQ(Login(Session(), "old", "pw2"), 10);  // both objects of the name count
  connector_logout(a);  // frees the retired account
  connector_logout(g);
  EXPECT_EQ(tree_count(c_->auh->deadusers), 0);
  EXPECT_EQ(Login(Session(), "old", "pw2"), 0);
}

// A reload reads the section into a staging connector, the registered one takes its settings,
// and the staging connector (holding the old settings) is freed at the next run. The account of
// a session from before the reload must outlive that, and its logout must free it exactly once:
// first with users in the new section, then with a section that has none.
TEST_F(Users, AReloadLeavesAccountsInUseToTheirSessions) {
  ASSERT_EQ(Load("old pw1 MAXSESSIONS=2\n"), 0);
  connectorchild_t *a = Session();
  ASSERT_EQ(Login(a, "old", "pw1"), 0);
  accessuser_t *before = a->au;

  connector_t *staged = connector_staging_create("smppin", c_);
  dir_.write("users2.txt", "old pw2 MAXSESSIONS=2\nnew pw\n");
  ASSERT_EQ(accessuser_load(staged, slice_from_str("users2.txt")), 0);
  connector_settings_take(c_, staged);
  connector_free(staged);
  ASSERT_EQ(a->au, before);
  EXPECT_EQ(before->sessions, 1);
  EXPECT_NE(Find("old"), before);
  connectorchild_t *n = Session();
  EXPECT_EQ(Login(n, "new", "pw"), 0);
  connectorchild_t *b = Session();
  EXPECT_EQ(Login(b, "old", "pw2"), 0);
  EXPECT_EQ(Login(Session(), "old", "pw2"), 10);  // the session from before still counts
  connector_logout(a);                             // frees the retired account
  EXPECT_EQ(tree_count(c_->auh->deadusers), 0);

  staged = connector_staging_create("smppin", c_);
  connector_settings_take(c_, staged);
  connector_free(staged);
  EXPECT_EQ(c_->auh, nullptr);
  EXPECT_EQ(b->au->sessions, 1);
  EXPECT_EQ(Login(Session(), "", ""), 0);
  connector_logout(b);  // each last session frees its account
  connector_logout(n);
}

TEST_F(Users, AConnectorWithoutUsersTakesOnlyTheEmptyName) {
  connectorchild_t *cc = Session();
  EXPECT_EQ(Login(cc, "", ""), 0);
  EXPECT_EQ(cc->au, nullptr);
  EXPECT_EQ(Login(cc, "x", "y"), 10);
}

// Each malformed line has one result: the line stands (an AUTHIP entry that cannot be read is
// skipped with a warning, an unreadable delay leaves it unset, a missing routing file or an unknown
// pool leaves none) or it is refused with its error and its account dropped, and the file's read
// fails. Quotes and odd bytes are plain characters of the name and the password.
TEST_F(Users, MalformedItemsGiveTheirResult) {
  struct Case {
    const char *line;
    int rc;             // of the load; -1: refused, no account "a"
    int login;          // of a login as a/b
    const char *error;  // logged; null: nothing above a warning
  } const cases[] = {
      {"a b ,,,,", 0, 0, nullptr},
      {"a b ====", -1, 3, "Invalid parameter `====' for user a"},
      {"a b AUTHIP=[", 0, 0, "Can't parse IP:host `['"},
      {"a b AUTHIP=;;;", 0, 0, "Can't parse IP:host `'"},
      {"a b AUTHIP=[::1", 0, 0, "Can't parse IP:host `[::1'"},
      {"a b AUTHIP=[]:5", 0, 0, "Can't parse IP:host `[]:5'"},
      {"a b AUTHIP=:5", 0, 0, "Can't parse IP:host `:5'"},
      {"a b DLR_DELAY=.5", 0, 0, nullptr},
      {"a b THROUGHPUT=-1", -1, 3, "invalid number `-1' for parameter `THROUGHPUT'"},
      {"a b X=", -1, 3, "Invalid keyword `X' for user a"},
      {"a 'b\" ROUTE='x'", 0, 3, nullptr},  // the password is 'b"
      {"a\x01 b\xff MODE=\xfe", -1, 3, "invalid MODE `\xfe' for user `a\x01'"},
      {"a b VALID_SOURCES=", -1, 3, "missing value for parameter `VALID_SOURCES'"},
      {"a b ROUTING=r.txt", 0, 0, nullptr},
      {"a b SATPOOL_CREATE=none", 0, 0, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    std::string text;
    {
      LogLines log;
      EXPECT_EQ(Load(std::string(k.line) + "\n"), k.rc);
      text = log.text();
    }
    if (k.error != nullptr) {
      EXPECT_NE(text.find(k.error), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("dropped: an item of its line failed") != std::string::npos, k.rc != 0)
        << text;
    if (k.rc != 0) {
      EXPECT_EQ(c_->auh != nullptr ? tree_count(c_->auh->accessusers) : 0, 0);
    }
    connectorchild_t *cc = Session();
    EXPECT_EQ(Login(cc, "a", "b"), k.login);
    EXPECT_EQ(cc->au != nullptr, k.login == 0);
    connector_logout(cc);
  }
  // What the lines that stand hold.
  ASSERT_EQ(Load("a 'b\" ROUTE='x'\nd b DLR_DELAY=.5\nr b ROUTING=r.txt SATPOOL_CREATE=none\n"
                 "i b AUTHIP=[]:5;127.0.0.7\n"),
            0);
  EXPECT_STREQ(vbuf_notnull(&Find("a")->password), "'b\"");
  EXPECT_STREQ(vbuf_notnull(&Find("a")->route), "'x'");
  connectorchild_t *quoted = Session();
  EXPECT_EQ(Login(quoted, "a", "'b\""), 0);
  connector_logout(quoted);
  EXPECT_EQ(Find("d")->dlr_delay.tv_sec, -1);
  // The routing file is named now and read with the others later.
  EXPECT_STREQ(vbuf_notnull(routelist_filename(Find("r")->routelist)), "r.txt");
  EXPECT_EQ(Find("r")->satpool_create, nullptr);
  accessuser_t *by_ip = access_get_by_authip(Session("127.0.0.7", "1"));
  EXPECT_STREQ(by_ip != nullptr ? by_ip->user : nullptr, "i");  // the good entry after the bad
  // A very long line is read whole.
  const std::string name(5000, 'x'), password(5000, 'y');
  ASSERT_EQ(Load(name + " " + password + " " + std::string(5000, ',') + "\n"), 0);
  ASSERT_NE(Find(name.c_str()), nullptr);
  EXPECT_STREQ(vbuf_notnull(&Find(name.c_str())->password), password.c_str());
}

}  // namespace
