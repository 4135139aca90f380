// Charcode names, authentication mechanism lists and a connector's XAUTH value; plug-in lists
// and URL handlers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "plugin/plugintype.h"
#include "tests/config/conf_fixture.h"

namespace {

// Holds one connector at a time, named c1; the expected log texts contain that name, so changing
// it in Connector() breaks them.
class ParseAuth : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
  }
  void TearDown() override {
    // Null when a test made no connector, so connector_free has to accept null; the first call of
    // Connector() relies on that too.
    connector_free(c_);
    ConfTest::TearDown();
  }
  // Replaces the connector of the previous call, which leaves any pointer returned earlier
  // dangling. Table tests call it once per row so that no setting carries over from the row
  // before.
  connector_t *Connector(protocol_t protocol, int type) {
    connector_free(c_);
    c_ = connector_create("c1");
    c_->protocol = protocol;
    c_->type = type;
    return c_;
  }
  connector_t *c_ = nullptr;
};

struct CharcodeCase {
  const char *text;
  int charcode;
};

// Names match in either case and with or without the hyphen. Numbers follow C notation: "0x20" is
// 32 and "010" is octal, giving 8. Trailing characters ("17x"), an incomplete name ("UTF") and
// empty text all give -1.
const CharcodeCase kCharcodes[] = {
    {"UCS2", 4},   {"ucs-2", 4},       {"IA5", 1},    {"gsm7", 1},       {"GSM-7", 1},
    {"8bit", 2},   {"Latin1", 3},      {"LATIN-1", 3}, {"iso-8859-1", 3}, {"utf8", 32},
    {"UTF-8", 32}, {"17", 17},         {"0x20", 32},  {"010", 8},        {"17x", -1},
    {"klingon", -1}, {"", -1},         {"UTF", -1},
};

TEST_F(ParseAuth, CharcodeNamesAndNumbers) {
  Connector(PROTOCOL_SMPP, 2);
  for (const CharcodeCase &cc : kCharcodes)
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", cc.text), cc.charcode) << cc.text;

  LogLines log;
  // With a connector the message names it ("c1 has unknown value"); the next call passes null and
  // gets the shorter form. Both return -1.
  EXPECT_EQ(connector_parse_charcode(c_, "FORCE_CHARCODE", "klingon"), -1);
  EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "elvish"), -1);
  const std::string &text = log.text();
  EXPECT_NE(text.find("connector_parse_charcode: c1 has unknown value for FORCE_CHARCODE: "
                      "`klingon'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("connector_parse_charcode: unknown value for CHARCODE: `elvish'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WARNING"), std::string::npos);
}

struct AuthsCase {
  const char *text;
  int oauth;
  int value;
  // Set when a mechanism was dropped from the list only because oauth is 0, whatever else in the
  // list was accepted.
  bool would_require_oauth;
};

// Each recognised word adds its bit, so "PLAIN LOGIN" gives 0x1 | 0x2 = 0x3. Unknown words are
// skipped and the rest still counts: "FOO PLAIN BAR" gives 0x1. A list with no usable word gives
// 0, not the default, which is kept for empty or null text.
const AuthsCase kAuths[] = {
    {"", 0, 77, false},  // the default
    {"PLAIN LOGIN", 0, 0x3, false},
    {"  CRAM-MD5\t", 0, 0x4, false},
    {"plain", 0, 0, false},  // exact case for the SMTP mechanisms
    {"Login cram-md5", 0, 0, false},
    {"basic", 0, 0x100, false},
    {"XOAUTH2", 1, 0x8, false},
    {"xoauth2", 0, 0, true},
    {" bearer  OAUTHBEARER ", 1, 0x210, false},
    {"OAuthBearer PLAIN", 0, 0x1, true},
    {"FOO PLAIN BAR", 0, 0x1, false},
};

TEST_F(ParseAuth, MechanismLists) {
  for (const AuthsCase &ac : kAuths) {
    // Reset for each row, so a true left by an earlier row cannot satisfy or spoil a later one.
    bool would = false;
    // The default of 77 is expected by no row with words in it, so falling back to the default
    // cannot be mistaken for a parsed result.
    EXPECT_EQ(connector_parse_auths(ac.text, 77, ac.oauth, &would), ac.value) << ac.text;
    EXPECT_EQ(would, ac.would_require_oauth) << ac.text;
  }
  EXPECT_EQ(connector_parse_auths(nullptr, 5, 0, nullptr), 5);
  // The mechanism is refused for want of OAuth here, the case in which the flag would be set, so
  // this also shows that the out pointer may be null.
  EXPECT_EQ(connector_parse_auths("XOAUTH2", 5, 0, nullptr), 0);
}

TEST_F(ParseAuth, PlainAndLoginAreOfferedOnlyUnderTls) {
  // 255 & ~0x3 is 252: without TLS just the PLAIN (0x1) and LOGIN (0x2) bits go, and the other
  // bits pass through.
  EXPECT_EQ(connector_xauth_offered(255, 0), 255 & ~0x3);
  EXPECT_EQ(connector_xauth_offered(255, 1), 255);
  // A connector limited to PLAIN and LOGIN has nothing left to offer without TLS.
  EXPECT_EQ(connector_xauth_offered(0x3, 0), 0);
  EXPECT_EQ(connector_xauth_offered(0x4, 0), 0x4);
}

struct XauthCase {
  const char *what;
  protocol_t protocol;
  int type;
  const char *xauth;  // null: XAUTH not given
  bool oauth;
  int test;
  int tls;
  const char *user;
  const char *password;
  int value;
  // The creation run's result: -1 when a bad XAUTH is met in test mode, 0 when the same value is
  // merely replaced by a fallback.
  int rc;
  const char *log;  // a text the connector's log must hold, or null
  int refused = 0;  // the key is ignored and the run fails, the section goes on
};

// Without XAUTH, only outgoing SMTP with TLS and both credentials gets 255; the other such rows
// get 0. An empty XAUTH selects a whole set, less the OAuth bits unless enabled: 255 - 231 = 0x18
// for SMTP, 3840 - 3328 = 0x200 for HTTP. An unusable value falls back to 4 (CRAM-MD5) or 0x100
// (BASIC), but in test mode gives 0 although the message still speaks of forcing.
const XauthCase kXauth[] = {
    {"outgoing SMTP with credentials and TLS", PROTOCOL_SMTP, 2, nullptr, false, 0, 1, "u", "p",
     255,
     0, "connector_get_auth_value: No XAUTH given for connector c1, will any supported version as "
        "TLS is set.\n"},
    {"outgoing SMTP with USERNAME and PASSWORD options", PROTOCOL_SMTP, 2, nullptr, false, 0, 1,
     "", "", 255, 0, "will any supported version as TLS is set.\n"},
    {"outgoing SMTP without TLS", PROTOCOL_SMTP, 2, nullptr, false, 0, 0, "u", "p", 0, 0, nullptr},
    {"outgoing SMTP without password", PROTOCOL_SMTP, 2, nullptr, false, 0, 1, "u", "", 0, 0,
     nullptr},
    {"incoming SMTP with USERNAME and PASSWORD options", PROTOCOL_SMTP, 1, nullptr, false, 0, 1,
     "", "", 0, 0, nullptr},
    {"incoming SMTP not given", PROTOCOL_SMTP, 1, nullptr, false, 0, 1, "u", "p", 0, 0, nullptr},
    {"HTTP not given", PROTOCOL_HTTP, 2, nullptr, false, 0, 1, "u", "p", 0, 0, nullptr},
    {"SMTP empty XAUTH", PROTOCOL_SMTP, 2, "", false, 0, 0, "", "", 231, 0,
     "connector_get_auth_value: connector `c1' got xauth `'\n"},
    {"SMTP empty XAUTH with OAuth", PROTOCOL_SMTP, 2, "", true, 0, 0, "", "", 255, 0,
     "connector_get_auth_value: c1 Using xauth `'\n"},
    {"SMTP plain outside test mode", PROTOCOL_SMTP, 2, "plain", false, 0, 0, "", "", 4, 0,
     "connector_get_auth_value: Invalid XAUTH=plain for connector c1, forcing CRAM-MD5.\n"},
    {"SMTP plain in test mode", PROTOCOL_SMTP, 2, "plain", false, 1, 0, "", "", 0, -1,
     "Invalid XAUTH=plain for connector c1, forcing CRAM-MD5.\n"},
    {"SMTP XOAUTH2 without ENABLE_OAUTH", PROTOCOL_SMTP, 2, "XOAUTH2", false, 0, 0, "", "", 4, 0,
     "Invalid XAUTH=XOAUTH2 for connector c1, forcing CRAM-MD5. The given option(s) would require "
     "the global option ENABLE_OAUTH to be set.\n"},
    {"SMTP XOAUTH2 with ENABLE_OAUTH", PROTOCOL_SMTP, 2, "XOAUTH2", true, 1, 0, "", "", 8, 0,
     nullptr},
    {"incoming SMTP mechanisms", PROTOCOL_SMTP, 1, "PLAIN LOGIN", false, 1, 0, "", "", 3, 0,
     nullptr},
    {"HTTP basic", PROTOCOL_HTTP, 2, "basic", false, 1, 0, "", "", 0x100, 0, nullptr},
    {"HTTP empty", PROTOCOL_HTTP, 2, "", false, 1, 0, "", "", 3328, 0, nullptr},
    {"HTTP empty with OAuth", PROTOCOL_HTTP, 2, "", true, 1, 0, "", "", 3840, 0, nullptr},
    {"MM7 bearer without OAuth", PROTOCOL_MM7, 2, "bearer", false, 0, 0, "", "", 256, 0,
     "Invalid XAUTH=bearer for connector c1, forcing BASIC. The given option(s) would require the "
     "global option ENABLE_OAUTH to be set.\n"},
    {"CMGPAP nonsense in test mode", PROTOCOL_CMG, 2, "nonsense", false, 1, 0, "", "", 0, -1,
     "Invalid XAUTH=nonsense for connector c1, forcing BASIC.\n"},
    {"UCP does not support it", PROTOCOL_UCP, 2, "PLAIN", false, 0, 0, "", "", 0, 0,
     "connector_get_auth_value: connector c1 does not support xauth\n", 1},
};

TEST_F(ParseAuth, XauthValueOfAConnector) {
  for (const XauthCase &xc : kXauth) {
    connector_t *c = Connector(xc.protocol, xc.type);
    c->tls = xc.tls;
    // Cases without XAUTH credentials carry the plain USERNAME and PASSWORD options instead.
    if (*xc.user == '\0' && *xc.password == '\0' && xc.xauth == nullptr) {
      // The user and password buffers are empty in these rows, so the 255 of the outgoing one can
      // only come from these default options.
      ozm_option_add(&c->oh_default, OZM_KEY_USERNAME, "joe");
      ozm_option_add(&c->oh_default, OZM_KEY_PASSWORD, "pw");
    }
    // Zeroed so that rc and refused start at 0, and a nonzero value afterwards was set by the
    // call.
    creation_t info{};
    info.connector = c;
    info.test = xc.test;
    info.enable_oauth = xc.oauth;
    vbuf_t text, user, password;
    vbuf_init0(&text);
    vbuf_init0(&user);
    vbuf_init0(&password);
    vbuf_append(&text, xc.xauth != nullptr ? xc.xauth : "");
    vbuf_append(&user, xc.user);
    vbuf_append(&password, xc.password);
    // Borrowed: text is freed at the end of this iteration, so info must not be used beyond it.
    info.vbuf = &text;
    LogLines log;
    // The last argument tells a missing XAUTH from an empty one, since the buffer is empty in both
    // cases: for SMTP without TLS, missing gives 0 and empty gives 231.
    int value = connector_get_auth_value(c, &user, &password, &info, xc.xauth != nullptr);
    const std::string &logged = log.text();
    EXPECT_EQ(value, xc.value) << xc.what;
    EXPECT_EQ(info.rc, xc.rc) << xc.what;
    EXPECT_EQ(info.refused, xc.refused) << xc.what;
    // A null log means the text is not checked, not that nothing may be logged.
    if (xc.log != nullptr) {
      EXPECT_NE(logged.find(xc.log), std::string::npos) << xc.what << "\n" << logged;
    }
    for (vbuf_t *v : {&text, &user, &password}) vbuf_freeptr(v);
  }
}

// ---- plug-ins and URL handlers ----

TEST_F(ParseAuth, OneUnknownPluginFailsTheWholeList) {
  connector_t *c = Connector(PROTOCOL_SMPP, 1);
  pbuf_t values;
  // The list owns its buffers: this callback destroys each one when the list is destroyed.
  pbuf_init(&values, 8, 8, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  // One value can name several plug-ins, separated by commas.
  pbuf_append(&values, vbuf_createbuf("a,b:arg"));
  // Starts at -1 so that the 0 expected below proves the function writes it even when loading
  // fails.
  int flags = -1;
  LogLines log;
  // Loading goes on after the first failure, so one run reports both a and b.
  EXPECT_EQ(connector_loadplugins(c, &values, &flags), nullptr);
  const std::string &text = log.text();
  EXPECT_EQ(flags, 0);
  EXPECT_NE(text.find("connector_loadplugin: Connector c1 can't load plugin a\n"),
            std::string::npos)
      << text;
  // The name is what precedes the first colon.
  EXPECT_NE(text.find("can't load plugin b\n"), std::string::npos) << text;
  pbuf_destroy(&values);

  pbuf_t none;
  pbuf_init(&none, 8, 8, nullptr);
  flags = -1;
  // An empty list also returns null with flags 0, so the return value alone does not tell a failed
  // list from one without plug-ins.
  EXPECT_EQ(connector_loadplugins(c, &none, &flags), nullptr);
  EXPECT_EQ(flags, 0);
  pbuf_destroy(&none);
}

// Finds the file that cos was loaded from by its address in this process, which avoids a path that
// differs between systems. Returns an empty string on failure, which the caller asserts against.
std::string LibmPath() {
  Dl_info info{};
  // The pointer type picks the double version among the overloads of cos.
  double (*fn)(double) = cos;
  if (dladdr(reinterpret_cast<void *>(fn), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// The input buffer is freed before returning, so the configuration must hold its own copies of the
// parts. The caller frees the result with http_pluginconfig_free.
http_pluginconfig_t *Handler(const std::string &value) {
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, value.c_str());
  http_pluginconfig_t *config = connector_parse_urlhandler(&v);
  vbuf_freeptr(&v);
  return config;
}

std::string Str(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

TEST_F(ParseAuth, UrlHandlersOpenTheirLibrary) {
  std::string libm = LibmPath();
  ASSERT_FALSE(libm.empty());
  {
    LogLines log;
    // The value is prefix, library and function separated by colons. Flags of 0 mean that the
    // library opened and the function was found in it.
    http_pluginconfig_t *ok = Handler("/api:" + libm + ":cos");
    const std::string &text = log.text();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->flags, 0);
    EXPECT_EQ(Str(&ok->prefix), "/api");
    EXPECT_EQ(Str(&ok->library), libm);
    EXPECT_EQ(Str(&ok->function), "cos");
    EXPECT_NE(text.find("connector_parse_urlhandler: Got n=4, prefix `/api', dllname `" + libm +
                        "', func `cos'\n"),
              std::string::npos)
        << text;
    http_pluginconfig_free(ok);
  }
  // The library opens but lacks the symbol. A failure still returns an object, with bit 1 of flags
  // set, so callers must test the flag and free it as usual.
  http_pluginconfig_t *missing_function = Handler("/api:" + libm + ":no_such_function");
  EXPECT_EQ(missing_function->flags & 1, 1);
  http_pluginconfig_free(missing_function);

  // A relative library is taken from the product directory.
  LogLines log;
  // The function is left out, so the log counts n=3 instead of 4. The log shows the library as
  // written, while the stored path has the directory in front.
  http_pluginconfig_t *relative = Handler("/r:handlers/h.so");
  http_pluginconfig_t *bad = Handler("nocolon");
  const std::string &text = log.text();
  EXPECT_EQ(Str(&relative->library), dir_.path() + "/handlers/h.so");
  EXPECT_EQ(Str(&relative->function), "");
  EXPECT_EQ(relative->flags & 1, 1);
  EXPECT_NE(text.find("Got n=3, prefix `/r', dllname `handlers/h.so', func `'\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(bad->flags & 1, 1);
  http_pluginconfig_free(relative);
  http_pluginconfig_free(bad);

  // Failed ones stay in the list; the merge drops them later.
  pbuf_t values;
  pbuf_init(&values, 8, 8, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  pbuf_append(&values, vbuf_createbuf(("/a:" + libm + ":cos").c_str()));
  pbuf_append(&values, vbuf_createbuf("/b:missing.so"));
  pbuf_t *list = connector_parse_urlhandlers(&values);
  // Stops the test before entry 1 is read if the failed handler was dropped. Order is kept, so
  // entry 1 is the missing library.
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_EQ(static_cast<http_pluginconfig_t *>(pbuf_getat(list, 1))->flags & 1, 1);
  pbuf_free(list);
  pbuf_destroy(&values);
}

TEST_F(ParseAuth, PerlUrlHandlerNeedsPerlServer) {
  {
    LogLines log;
    http_pluginconfig_t *config = Handler("/p:scripts/h.pl:serve");
    const std::string &text = log.text();
    EXPECT_EQ(config->flags & 1, 1);
    EXPECT_NE(text.find("connector_parse_urlhandler: file " + dir_.path() +
                        "/scripts/h.pl is in perl which requires PERL_SERVER to be set\n"),
              std::string::npos)
        << text;
    http_pluginconfig_free(config);
  }
  // The configuration being applied holds it, before it becomes the current one.
  ASSERT_NE(build("PERL_SERVER=/bin/sh\n"), nullptr);
  // Only lends the configuration: conf_ stays with the fixture, and the pointer is cleared again
  // below so that the last part cannot pass by means of it.
  connector_library_setconf(conf_);
  // The test creates no scripts/h.pl, so a clear failure bit shows that PERL_SERVER was found, not
  // that the script exists.
  http_pluginconfig_t *staged = Handler("/p:scripts/h.pl:serve");
  connector_library_setconf(nullptr);
  EXPECT_EQ(staged->flags & 1, 0);
  EXPECT_EQ(staged->language, 3);
  http_pluginconfig_free(staged);

  // Outside a run: the current configuration.
  dynconf3_use(conf_);
  conf_ = nullptr;  // the module owns it now
  http_pluginconfig_t *config = Handler("/p:scripts/h.pl:serve");
  EXPECT_EQ(config->flags & 1, 0);
  EXPECT_EQ(config->language, 3);
  http_pluginconfig_free(config);
  // Takes the configuration out of use again, so PERL_SERVER does not stay set for tests that run
  // later in this process.
  dynconf3_use(nullptr);
}

}  // namespace
