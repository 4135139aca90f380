// Credentials of outgoing logins and the instance's user name.
#include <stdlib.h>

#include "config/confmask.h"
#include "connector/core/core.h"
#include "policy/oauth.h"
#include "tests/base/log_fixture.h"
#include "tests/connector/opts_fixture.h"
#include "tests/support/logfiles.h"

namespace {

// The base fixture supplies the connector c_, the instance cc_ and the message qe_. Reset gives
// each table row a fresh set of them.
class Credentials : public ConnectorOpts {
 protected:
  // Zeroed memory leaves the token's other fields empty, and only the kind and text are filled in.
  // Ownership passes to the connector, so a test calls this at most once per Reset.
  void SetToken(int kind, const char *text) {
    auto *t = static_cast<oauth_token_t *>(calloc(1, sizeof(oauth_token_t)));
    t->kind = kind;
    vbuf_init0(&t->access_token);
    vbuf_append(&t->access_token, text);
    c_->oauth_token_info.token = t;  // freed with the connector's token record
  }
  // Both buffers must be initialised before the call and released after it, and their texts are
  // copied into the strings in between.
  void Get(std::string *user, std::string *password) {
    vbuf_t u, p;
    vbuf_init0(&u);
    vbuf_init0(&p);
    connector_get_username_and_password(cc_, qe_, &u, &p);
    *user = Text(&u);
    *password = Text(&p);
    vbuf_freeptr(&u);
    vbuf_freeptr(&p);
  }
};

// The rows fix the order of precedence. An SMPP token containing '-' replaces both options;
// otherwise the connector's default wins over the message. Name and password are decided
// separately: default user "u" with message "mu" and "mp" gives "u" and "mp".
TEST_F(Credentials, TokenOptionsAndMessage) {
  struct Case {
    const char *what;
    int token_kind;  // 0: no token
    const char *token;
    const char *default_user, *default_password;
    const char *message_user, *message_password;
    const char *user, *password;
  } const cases[] = {
      {"token split at its first '-'", OAUTH_TOKEN_SMPP, "sys-pa-ss", "u", "p", nullptr, nullptr,
       "sys", "pa-ss"},
      {"token without '-' leaves the options", OAUTH_TOKEN_SMPP, "nodash", "u", "p", nullptr,
       nullptr, "u", "p"},
      {"a bearer token carries no credentials", OAUTH_TOKEN_BEARER, "a-b", "u", "p", nullptr,
       nullptr, "u", "p"},
      {"default set before the message", 0, nullptr, "u", nullptr, "mu", "mp", "u", "mp"},
      {"message only", 0, nullptr, nullptr, nullptr, "mu", "mp", "mu", "mp"},
      {"nothing anywhere", 0, nullptr, nullptr, nullptr, nullptr, nullptr, "", ""},
  };
  for (const Case &k : cases) {
    Reset();
    if (k.token_kind != 0) SetToken(k.token_kind, k.token);
    if (k.default_user) connector_option_add(c_, OZM_KEY_USERNAME, k.default_user);
    if (k.default_password) connector_option_add(c_, OZM_KEY_PASSWORD, k.default_password);
    if (k.message_user) qe_option_replace(qe_, OZM_KEY_USERNAME, k.message_user);
    if (k.message_password) qe_option_replace(qe_, OZM_KEY_PASSWORD, k.message_password);
    std::string user, password;
    Get(&user, &password);
    EXPECT_EQ(user, k.user) << k.what;
    EXPECT_EQ(password, k.password) << k.what;
  }
}

// With password hiding on, no secret that passes through the credential paths reaches the log,
// even with the connector logging everything.
TEST_F(Credentials, NoSecretIsLoggedAtAnyLevel) {
  // The search below only means something while hiding is switched on, so the test stops here
  // otherwise.
  ASSERT_TRUE(conf_hide_passwords());
  const char *const secrets[] = {"Pw-default-7", "Pw-message-7", "T0ken-pw-7"};
  struct Case {
    const char *what;
    int token_kind;
  } const cases[] = {{"options and message", 0}, {"credential token", OAUTH_TOKEN_SMPP}};
  for (const Case &k : cases) {
    Reset();
    c_->loglevel = XLOG_DEBUG2;
    // Capture starts before the first secret is stored, so that the lines written while options
    // are added are searched too.
    LogFiles log;
    // Split at the first '-', this gives the user "sys" and the password "T0ken-pw-7", the third
    // secret in the list.
    if (k.token_kind != 0) SetToken(k.token_kind, "sys-T0ken-pw-7");
    connector_option_add(c_, OZM_KEY_USERNAME, "alice");
    connector_option_add(c_, OZM_KEY_PASSWORD, secrets[0]);
    qe_option_replace(qe_, OZM_KEY_PASSWORD, secrets[1]);
    connectorchild_t *cc = connector_createchild(c_);  // its info record copies the password
    // Proves that the secret really reached the info record. Without this and the check for a
    // non-empty password, a path that never handled a secret would pass unnoticed.
    ASSERT_STREQ(vbuf_tostring(&connectorchild_getinfo(cc)->password), secrets[0]);
    connector_set_username(cc, "alice");
    std::string user, password;
    Get(&user, &password);
    EXPECT_FALSE(password.empty()) << k.what;
    // Clearing the connector releases its options, so any logging done on that path falls within
    // the search as well.
    connector_clear(c_, 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("connector_set_username"), std::string::npos) << k.what;  // logging ran
    for (const char *secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << k.what << ": " << secret << "\n" << text;
  }
}

TEST_F(Credentials, UserNameOfTheInstance) {
  connector_set_username(cc_, "alice");
  EXPECT_STREQ(cc_->username, "alice");
  // A null name is stored as an empty string, so readers of username need no null check.
  connector_set_username(cc_, nullptr);
  EXPECT_STREQ(cc_->username, "");
  // The _locked variant leaves locking to its caller, who must already hold userlock; the plain
  // variant is called without it.
  mutex_lock(&cc_->userlock);
  connector_set_username_locked(cc_, "bob");
  mutex_unlock(&cc_->userlock);
  EXPECT_STREQ(cc_->username, "bob");
  connector_set_username(nullptr, "x");
}

}  // namespace
