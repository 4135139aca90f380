// Authorization of API callers and of the gateway's own requests: the Authorization field of a
// request (Basic, Bearer, other schemes), http_authorize against the accounts of a USERS file
// (Basic or parameters by XAUTH, the challenge, 401 and 402, refused bearer tokens, the session
// user of the connection and the credentials of its later requests), and the Authorization lines
// of outgoing requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "connector/config/creation.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/session/session.h"
#include "connector/session/sessions.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/oauth.h"
#include "tests/config/conf_fixture.h"
#include "web/http.h"
#include "web/postdata.h"

namespace {

// A login without user name is refused with 10, a wrong password with 3.
// The credit check answers what a test sets (file accounts have no credit column of their own).
int g_credit_result = 0;
int g_credit_checks = 0;
std::string g_credit_column;

constexpr int kBasic = 0x100, kBearer = 0x200;

std::string Text(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

struct Vbuf {
  explicit Vbuf(const char *s = "") {
    vbuf_init0(&v);
    vbuf_append(&v, s);
  }
  ~Vbuf() { vbuf_freeptr(&v); }
  Vbuf(const Vbuf &) = delete;
  Vbuf &operator=(const Vbuf &) = delete;
  vbuf_t v;
};

void Authorization(http_request_t *req, const char *value) {
  http_parse_http_header_authorization(req, slice_from_str(value));
}

class HttpAuth : public testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    periodic_init();
    g_credit_result = 0;
    g_credit_checks = 0;
    g_credit_column.clear();
    c_ = connector_create("api");
    c_->type = 1;  // incoming
    c_->protocol = PROTOCOL_HTTP;
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    dir_.write("users.txt", "alice secret\nbob pw2\n");
    ASSERT_EQ(accessuser_load(c_, slice_from_str(dir_.path("users.txt").c_str())), 0);
    cc_ = Session(1);
    cc2_ = Session(2);
    http_request_init(&req_);
    req_.cc = cc_;
  }
  void TearDown() override {
    http_request_destroy(&req_);
    for (connectorchild_t *cc : {cc_, cc2_}) {
      connector_logout(cc);
      connectorchild_destroy(cc);
    }
    connector_free(c_);
    periodic_clear();
  }
  connectorchild_t *Session(int n) {
    connectorchild_t *cc = connectorchild_create(c_, n);
    vbuf_append(&cc->remoteip_buf, "127.0.0.7");
    cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
    vbuf_append(&cc->remoteport, "40000");
    return cc;
  }
  // A new request on cc: its Authorization field (null: none), then http_authorize with the
  // parameters; the result, and the name to act as in out_.
  int Authorize(connectorchild_t *cc, const char *header, const char *user, const char *password,
                const char *column = "creditssend") {
    http_request_clear(&req_);
    req_.cc = cc;
    req_.status = HTTP_STATUS_200_OK;
    req_.wwwprompt = 0;
    if (header != nullptr) Authorization(&req_, header);
    Vbuf u(user), p(password), i("");
    vbuf_init(&out_.v);
    return http_authorize(cc, &req_, &u.v, &p.v, &i.v, &out_.v, column);
  }
  std::string User(connectorchild_t *cc) {
    vbuf_t name;
    connector_get_username(cc, &name);
    std::string s = Text(&name);
    vbuf_freeptr(&name);
    return s;
  }

  KivDir dir_;
  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr, *cc2_ = nullptr;
  http_request_t req_;
  Vbuf out_;
};

}  // namespace

int access_checkcredit_for_pdus(connectorchild_t *, int npdus, const char *column) {
  g_credit_checks++;
  g_credit_column = column != nullptr ? column : "";
  EXPECT_EQ(npdus, 1);
  return g_credit_result;
}

// The token store: "good-token" belongs to alice, of the client "app1"; no other token has an owner.
accessuser_t *au_get_oauth_validated(connectorchild_t *cc, const vbuf_t *, const vbuf_t *token,
                                     int *rc) {
  *rc = 10;
  if (vbuf_strcmp(token, "good-token") != 0) return nullptr;
  Vbuf name("alice");
  accessuser_t *au = accessuser_getau(cc, &name.v);  // one session counted
  if (au == nullptr) return nullptr;
  vbuf_init(&au->client);
  vbuf_append(&au->client, "app1");
  *rc = 0;
  return au;
}

namespace {

TEST_F(HttpAuth, AuthorizationFieldSchemes) {
  struct Case {
    const char *value;
    const char *user, *password, *bearer;
  } cases[] = {
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame", ""},
      {"basic dTpwOnE=", "u", "p:q", ""},        // the password runs past a second ":"
      {"BASIC  dTpw", "u", "p", ""},             // white space skipped by the decoder
      {"Basic OnNlY3JldA==", "", "secret", ""},  // ":secret": no user
      {"Basic bm9jb2xvbg==", "", "", ""},        // "nocolon": badly formatted
      {"Bearer abc def\t", "", "", "abcdef"},
      {"bearer   tok", "", "", "tok"},
      {"Digest username=\"x\"", "", "", ""},
      {"BasicdTpw", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case &k : cases) {
    http_request_clear(&req_);
    vbuf_append(&req_.bearer, "stale");
    Authorization(&req_, k.value);
    EXPECT_EQ(Text(&req_.authusername), k.user) << k.value;
    EXPECT_EQ(Text(&req_.authpassword), k.password) << k.value;
    EXPECT_EQ(Text(&req_.bearer), k.bearer) << k.value;
  }
}

TEST_F(HttpAuth, AuthorizationFieldLogsNoSecret) {
  LogLines log;
  Authorization(&req_, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  Authorization(&req_, "Basic c2VjcmV0Tm9Db2xvbg==");  // "secretNoColon"
  Authorization(&req_, "Bearer tokenValue42");
  Authorization(&req_, "Digest response=\"hidden\"");
  Authorization(&req_, "Digest response=\"hidden\"");  // the periodic entry is not repeated
  const std::string &text = log.text();
  EXPECT_NE(text.find("Aladdin"), std::string::npos);
  EXPECT_EQ(text.find("open sesame"), std::string::npos);
  EXPECT_EQ(text.find("secretNoColon"), std::string::npos);
  EXPECT_EQ(text.find("tokenValue42"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(CountOf(text, "badly formatted Basic authentication on connector api"), 1);
  EXPECT_EQ(CountOf(text, "unknown authentication method `Digest' on connector api"), 1);
}

TEST_F(HttpAuth, LoginsByXauth) {
  struct Case {
    const char *name;
    int xauth;
    const char *header;  // null: none
    const char *user, *password;
    int credit;  // what the credit check answers
    int rc;
    http_status_t status;
    int wwwprompt;
    const char *out;
  } cases[] = {
      {"parameters", 0, nullptr, "alice", "secret", 0, 0, HTTP_STATUS_200_OK, 0, "alice"},
      {"wrong password", 0, nullptr, "alice", "nope", 0, 3, HTTP_STATUS_401_UNAUTHORIZED, 0, ""},
      {"no parameters", 0, nullptr, "", "", 0, 10,
       HTTP_STATUS_401_UNAUTHORIZED, 0, ""},
      // Without BASIC the header is parsed but the parameters decide.
      {"header ignored", 0, "Basic Ym9iOnB3Mg==", "alice", "secret", 0, 0, HTTP_STATUS_200_OK, 0,
       "alice"},
      {"header alone ignored", 0, "Basic Ym9iOnB3Mg==", "", "", 0, 10,
       HTTP_STATUS_401_UNAUTHORIZED, 0, ""},
      {"basic header", kBasic, "Basic Ym9iOnB3Mg==", "alice", "nope", 0, 0, HTTP_STATUS_200_OK, 0,
       "bob"},
      {"basic wrong", kBasic, "Basic Ym9iOnh4", "", "", 0, 3, HTTP_STATUS_401_UNAUTHORIZED, 1, ""},
      // Under BASIC the (empty) header credentials take the parameters' place.
      {"basic parameters only", kBasic, nullptr, "alice", "secret", 0, 10,
       HTTP_STATUS_401_UNAUTHORIZED, 1, ""},
      {"basic without colon", kBasic, "Basic Ym9i", "bob", "pw2", 0, 10,
       HTTP_STATUS_401_UNAUTHORIZED, 1, ""},
      {"no credits", 0, nullptr, "alice", "secret", 16, 16, HTTP_STATUS_402_PAYMENTREQUIRED, 0, ""},
      {"basic no credits", kBasic, "Basic Ym9iOnB3Mg==", "", "", 16, 16,
       HTTP_STATUS_402_PAYMENTREQUIRED, 1, ""},
      // A refused bearer token is refused like any other login.
      {"bearer refused", kBasic | kBearer, "Bearer unknown-token", "alice", "secret", 0, 10,
       HTTP_STATUS_401_UNAUTHORIZED, 1, ""},
      // Without BEARER a token is no credential: the empty Basic ones fail.
      {"bearer not offered", kBasic, "Bearer unknown-token", "alice", "secret", 0, 10,
       HTTP_STATUS_401_UNAUTHORIZED, 1, ""},
  };
  for (const Case &k : cases) {
    connector_logout(cc_);
    c_->xauth = k.xauth;
    g_credit_result = k.credit;
    EXPECT_EQ(Authorize(cc_, k.header, k.user, k.password), k.rc) << k.name;
    EXPECT_EQ(req_.status, k.status) << k.name;
    EXPECT_EQ(req_.wwwprompt, k.wwwprompt) << k.name;
    EXPECT_EQ(Text(&out_.v), k.out) << k.name;
    EXPECT_EQ(User(cc_), k.out) << k.name;  // a refused login leaves nobody logged in
  }
  EXPECT_EQ(g_credit_column, "creditssend");
}

TEST_F(HttpAuth, SessionUserHoldsOnlyOnItsConnection) {
  ASSERT_EQ(Authorize(cc_, nullptr, "alice", "secret"), 0);
  // Later requests on the connection without credentials: only the credit check runs.
  g_credit_checks = 0;
  EXPECT_EQ(Authorize(cc_, nullptr, "", ""), 0);
  EXPECT_EQ(Text(&out_.v), "alice");
  EXPECT_EQ(g_credit_checks, 1);
  // Credentials are checked whoever logged in: a wrong password is refused and ends the login.
  EXPECT_EQ(Authorize(cc_, nullptr, "alice", "wrong"), 3);
  EXPECT_EQ(req_.status, HTTP_STATUS_401_UNAUTHORIZED);
  EXPECT_EQ(User(cc_), "");
  EXPECT_EQ(g_credit_checks, 1);
  ASSERT_EQ(Authorize(cc_, nullptr, "alice", "secret"), 0);
  g_credit_checks = 0;
  g_credit_result = 16;
  EXPECT_EQ(Authorize(cc_, nullptr, "", ""), 16);
  EXPECT_EQ(req_.status, HTTP_STATUS_402_PAYMENTREQUIRED);
  // Without a column the check still runs (on the account's default expression).
  EXPECT_EQ(Authorize(cc_, nullptr, "", "", nullptr), 16);
  EXPECT_EQ(g_credit_column, "");
  g_credit_result = 0;
  // Another instance of the connector is not logged in.
  EXPECT_EQ(Authorize(cc2_, nullptr, "", ""), 10);  // no user name: refused
  EXPECT_EQ(req_.status, HTTP_STATUS_401_UNAUTHORIZED);
  // The end of the connection logs the instance out: its next connection starts anew.
  connector_disconnect(cc_);
  EXPECT_EQ(User(cc_), "");
  EXPECT_EQ(Authorize(cc_, nullptr, "", ""), 10);
  // Another user's name is a new login, which replaces the session's user or, refused, ends it.
  ASSERT_EQ(Authorize(cc_, nullptr, "alice", "secret"), 0);
  EXPECT_EQ(Authorize(cc_, nullptr, "bob", "pw2"), 0);
  EXPECT_EQ(User(cc_), "bob");
  EXPECT_EQ(Authorize(cc_, nullptr, "alice", "wrong"), 3);
  EXPECT_EQ(Authorize(cc_, nullptr, "", ""), 10);
}

// A later request on the connection that logged in, by what it carries: credentials are always
// checked (a user name alone too); none spare the login, except on a connector with LOCALIPS,
// whose connections carry the requests of many clients of a proxy.
TEST_F(HttpAuth, LaterRequestsWithCredentialsAreCheckedAgain) {
  struct Case {
    const char *name;
    int xauth;
    bool proxies;        // LOCALIPS set
    const char *header;  // null: none
    const char *user, *password;
    int rc;
    const char *out;  // the name to act as, and the session's user afterwards
  } cases[] = {
      {"none", 0, false, nullptr, "", "", 0, "alice"},
      {"right password", 0, false, nullptr, "alice", "secret", 0, "alice"},
      {"wrong password", 0, false, nullptr, "alice", "wrong", 3, ""},
      {"user name alone", 0, false, nullptr, "alice", "", 10, ""},
      {"password alone", 0, false, nullptr, "", "secret", 10, ""},
      {"another user", 0, false, nullptr, "bob", "pw2", 0, "bob"},
      {"basic none", kBasic, false, nullptr, "", "", 0, "alice"},
      {"basic wrong password", kBasic, false, "Basic YWxpY2U6d3Jvbmc=", "", "", 3, ""},
      {"basic right password", kBasic, false, "Basic YWxpY2U6c2VjcmV0", "", "", 0, "alice"},
      {"localips none", 0, true, nullptr, "", "", 10, ""},
      {"localips right password", 0, true, nullptr, "alice", "secret", 0, "alice"},
  };
  for (const Case &k : cases) {
    connector_logout(cc_);
    c_->xauth = k.xauth;
    if (k.proxies) {
      Vbuf ranges("127.0.0.0/8");
      c_->localips = connector_parseips(&ranges.v);
      ASSERT_NE(c_->localips, nullptr);
    }
    ASSERT_EQ(Authorize(cc_, k.xauth != 0 ? "Basic YWxpY2U6c2VjcmV0" : nullptr,
                        k.xauth != 0 ? "" : "alice", k.xauth != 0 ? "" : "secret"),
              0)
        << k.name;
    EXPECT_EQ(Authorize(cc_, k.header, k.user, k.password), k.rc) << k.name;
    EXPECT_EQ(req_.status, k.rc == 0 ? HTTP_STATUS_200_OK : HTTP_STATUS_401_UNAUTHORIZED)
        << k.name;
    EXPECT_EQ(Text(&out_.v), k.out) << k.name;
    EXPECT_EQ(User(cc_), k.out) << k.name;
    pbuf_free_ptr(&c_->localips);
  }
}

TEST_F(HttpAuth, AlreadyLoggedInMatchesTheNamedUser) {
  struct Case {
    const char *user, *impersonated;
    int same;
  } cases[] = {
      {"", "", 1}, {"alice", "", 1}, {"bob", "", 0}, {"bob", "alice", 1}, {"alice", "bob", 0},
      {"ali", "", 0}, {"alicex", "", 0},
  };
  Vbuf current;
  for (const Case &k : cases) {
    Vbuf u(k.user), i(k.impersonated);
    EXPECT_EQ(http_already_logged_in(cc_, &u.v, &i.v, &current.v), 0) << "nobody logged in";
  }
  ASSERT_EQ(Authorize(cc_, nullptr, "alice", "secret"), 0);
  for (const Case &k : cases) {
    Vbuf u(k.user), i(k.impersonated);
    vbuf_init(&current.v);
    EXPECT_EQ(http_already_logged_in(cc_, &u.v, &i.v, &current.v), k.same)
        << k.user << "/" << k.impersonated;
    EXPECT_EQ(Text(&current.v), k.same ? "alice" : "") << k.user << "/" << k.impersonated;
  }
  Vbuf cut, none;  // "alice%00x" from a form is not alice
  vbuf_append2(&cut.v, "alice\0x", 7);
  EXPECT_EQ(http_already_logged_in(cc_, &cut.v, &none.v, &current.v), 0);
}

TEST_F(HttpAuth, BearerTokenLogsItsUserIn) {
  c_->xauth = kBasic | kBearer;
  g_credit_result = 16;  // a token's user is let through without the credit check
  EXPECT_EQ(Authorize(cc_, "Bearer good-token", "bob", "pw2"), 0);
  EXPECT_EQ(req_.status, HTTP_STATUS_200_OK);
  EXPECT_EQ(Text(&out_.v), "alice");
  EXPECT_EQ(Text(&req_.client), "app1");
  EXPECT_EQ(User(cc_), "alice");
  EXPECT_EQ(g_credit_checks, 0);
}

TEST_F(HttpAuth, BearerIsJudgedOnlyUnderXauthBearer) {
  int rc = -1;
  Vbuf out;
  req_.status = HTTP_STATUS_200_OK;
  Authorization(&req_, "Bearer tok");
  c_->xauth = kBasic;
  EXPECT_EQ(http_authorize_bearer(cc_, &req_, &out.v, &rc), 0);
  c_->xauth = kBearer;
  EXPECT_EQ(http_authorize_bearer(cc_, &req_, &out.v, &rc), 1);
  EXPECT_EQ(rc, 10);
  EXPECT_EQ(req_.status, HTTP_STATUS_200_OK);  // the status is http_authorize's to set
  http_request_clear(&req_);
  EXPECT_EQ(http_authorize_bearer(cc_, &req_, &out.v, &rc), 0);  // no token offered
}

// ---- outgoing requests ----

class HttpAuthOut : public testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    c_ = connector_create("out");
    c_->type = 2;
    c_->protocol = PROTOCOL_HTTP;
    http_request_init(&req_);
  }
  void TearDown() override {
    http_request_destroy(&req_);
    connector_free(c_);
  }
  void SetToken(const char *text) {
    auto *t = static_cast<oauth_token_t *>(calloc(1, sizeof(oauth_token_t)));
    t->kind = OAUTH_TOKEN_BEARER;
    vbuf_init0(&t->access_token);
    vbuf_append(&t->access_token, text);
    c_->oauth_token_info.token = t;  // freed with the connector's token record
  }
  connector_t *c_ = nullptr;
  http_request_t req_;
};

TEST_F(HttpAuthOut, FirstCredentialsFound) {
  struct Case {
    const char *name;
    int xauth;
    const char *url;  // null: none
    const char *xuser, *xpassword;
    const char *user, *password;  // USERNAME and PASSWORD options; null: not set
    const char *token;            // null: none
    int result;
    const char *line;
  } cases[] = {
      {"xauth 0", 0, "http://uu:pp@h/", "xu", "xp", "ou", "op", nullptr, 0, ""},
      {"url user first", kBasic, "http://uu:pp@h/", "xu", "xp", "ou", "op", nullptr, 1,
       "Authorization: Basic dXU6cHA=\r\n"},
      {"xauthusername next", kBasic, "http://h/", "xu", "xp", "ou", "op", nullptr, 1,
       "Authorization: Basic eHU6eHA=\r\n"},
      {"options last", kBasic, nullptr, "", "", "ou", "op", nullptr, 1,
       "Authorization: Basic b3U6b3A=\r\n"},
      {"no password", kBasic, nullptr, "", "", "ou", nullptr, nullptr, 1, ""},
      {"none at all", kBasic, nullptr, "", "", nullptr, nullptr, nullptr, 1, ""},
      {"token first", kBasic | kBearer, "http://uu:pp@h/", "xu", "xp", "ou", "op", "tok.en", 1,
       "Authorization: Bearer tok.en\r\n"},
  };
  for (const Case &k : cases) {
    TearDown();
    SetUp();
    c_->xauth = k.xauth;
    vbuf_append(&c_->authusername, k.xuser);
    vbuf_append(&c_->authpassword, k.xpassword);
    if (k.user != nullptr) connector_option_add(c_, OZM_KEY_USERNAME, k.user);
    if (k.password != nullptr) connector_option_add(c_, OZM_KEY_PASSWORD, k.password);
    if (k.token != nullptr) SetToken(k.token);
    url_t *url = k.url != nullptr ? url_create(k.url) : nullptr;
    EXPECT_EQ(http_request_set_auth(&req_, c_, url), k.result) << k.name;
    EXPECT_EQ(Text(&req_.auth), k.line) << k.name;
    if (url != nullptr) url_free(url);
  }
}

TEST_F(HttpAuthOut, BasicLine) {
  vbuf_t out;
  vbuf_init0(&out);
  vbuf_append(&out, "old");
  http_addauth_basic(&out, slice_from_str("Aladdin"), slice_from_str("open sesame"));
  EXPECT_EQ(Text(&out), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  http_addauth_basic(&out, slice_from_str(""), slice_from_str("x"));
  http_addauth_basic(&out, slice_from_str("x"), slice_from_str(""));
  EXPECT_EQ(Text(&out), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  vbuf_freeptr(&out);
  EXPECT_EQ(http_genauth_oauth(&req_, c_), 0);
}

}  // namespace
