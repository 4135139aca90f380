// Credentials of outgoing logins and the instance's user name.
#include <stdlib.h>

#include "policy/oauth.h"
#include "tests/connector/opts_fixture.h"

namespace {

// Sets a login in up to three places, the connector's OAuth token, its options and the message's
// options, and reads back the pair that connector_get_username_and_password picks. Each table row
// starts from Reset(), fills just the sources it names and compares both results. A second test
// covers the user name kept on the instance, set with and without the caller holding its lock.
class Credentials : public ConnectorOpts {
 protected:
  void SetToken(int kind, const char *text) {
    auto *t = static_cast<oauth_token_t *>(calloc(1, sizeof(oauth_token_t)));
    t->kind = kind;
    vbuf_init0(&t->access_token);
    vbuf_append(&t->access_token, text);
    c_->oauth_token_info.token = t;  // freed with the connector's token record
  }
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

// User and password are looked up separately: with default user "u", no default password and
// "mu"/"mp" in the message, the result is "u" with "mp". An SMPP token that holds a '-' outranks
// the options, so "sys-pa-ss" wins over "u"/"p".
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

TEST_F(Credentials, UserNameOfTheInstance) {
  connector_set_username(cc_, "alice");
  EXPECT_STREQ(cc_->username, "alice");
  connector_set_username(cc_, nullptr);
  EXPECT_STREQ(cc_->username, "");
  // The _locked form is called with userlock already held; the plain form above is called without
  // it.
  mutex_lock(&cc_->userlock);
  connector_set_username_locked(cc_, "bob");
  mutex_unlock(&cc_->userlock);
  EXPECT_STREQ(cc_->username, "bob");
  // With no instance there is nothing to read back; the call just has to return.
  connector_set_username(nullptr, "x");
}

}  // namespace
