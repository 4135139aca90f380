// Charcode names and authentication mechanisms: the CHARCODE-valued keys and options, the
// mechanism lists of XAUTH (and of the SMTP server's AUTH command), and the XAUTH value a
// connector ends up with.
//
// XAUTH bits: 1 PLAIN, 2 LOGIN, 4 CRAM-MD5, 8 XOAUTH2, 0x10 OAUTHBEARER (SMTP); 0x100 BASIC,
// 0x200 BEARER, 0x400 and 0x800 the other web schemes. An incoming SMTP connector with users gets
// every mechanism (255) when XAUTH is not given, PLAIN and LOGIN among them: the SMTP server
// offers those two only on a connection that is already under TLS (connector_xauth_offered), so
// a password never crosses a clear connection.
#include <ctype.h>
#include <stdlib.h>
#include <strings.h>

#include <string>

#include "base/log.h"
#include "connector/config/parse_int.h"
#include "connector/config/creation.h"
#include "message/ozm.h"

namespace {

constexpr int kXauthPlain = 0x1;
constexpr int kXauthLogin = 0x2;

struct CharcodeName {
  const char *name;
  int charcode;
};
const CharcodeName kCharcodes[] = {
    {"UCS2", 4},   {"UCS-2", 4},   {"IA5", 1},        {"GSM7", 1},       {"GSM-7", 1},
    {"8BIT", 2},   {"LATIN1", 3},  {"LATIN-1", 3},    {"ISO-8859-1", 3}, {"UTF8", 32},
    {"UTF-8", 32},
};

struct Mechanism {
  const char *word;
  int bit;
  bool any_case;
  bool needs_oauth;
};
const Mechanism kMechanisms[] = {
    {"PLAIN", kXauthPlain, false, false}, {"LOGIN", kXauthLogin, false, false},
    {"CRAM-MD5", 0x4, false, false},    {"BASIC", 0x100, true, false},
    {"XOAUTH2", 0x8, true, true},       {"OAUTHBEARER", 0x10, true, true},
    {"BEARER", 0x200, true, true},
};

// Protocols whose XAUTH names web authentication schemes.
constexpr int kWebProtocols = PROTOMASK(PROTOCOL_HTTP) | PROTOMASK(PROTOCOL_DLL) |
                              PROTOMASK(PROTOCOL_MM1) | PROTOMASK(PROTOCOL_EAIF) |
                              PROTOMASK(PROTOCOL_MM7) | PROTOMASK(PROTOCOL_PAP) |
                              PROTOMASK(PROTOCOL_CMG);

const char kOauthSuffix[] =
    " The given option(s) would require the global option ENABLE_OAUTH to be set.";

// What XAUTH means for one family of protocols.
struct XauthFamily {
  int default_oauth;     // the value of an empty XAUTH with OAuth enabled
  int default_no_oauth;  // and without
  int fallback;          // outside test mode, for a text that names nothing usable
  const char *forcing;   // the mechanism named in the invalid-XAUTH line
};
const XauthFamily kSmtpXauth = {255, 231, 4, "CRAM-MD5"};
const XauthFamily kWebXauth = {3840, 3328, 256, "BASIC"};

int xauth_of_family(connector_t *c, creation_t *info, const XauthFamily &family,
                    const char *text) {
  bool would_require_oauth = false;
  int value = connector_parse_auths(text, info->enable_oauth ? family.default_oauth
                                                             : family.default_no_oauth,
                                    info->enable_oauth, &would_require_oauth);
  if (value != 0) return value;
  connector_parse_log(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing %s.%s\n",
                      "connector_get_auth_value", text, c->name, family.forcing,
                      would_require_oauth ? kOauthSuffix : "");
  if (info->test) {
    info->rc = -1;
    return 0;
  }
  return family.fallback;
}

// A user name or password: the XAUTH one given, else the connector's default option
// (USERNAME, PASSWORD).
bool has_credential(const connector_t *c, const vbuf_t *given, int option) {
  if (vbuf_length(given) > 0) return true;
  const vbuf_t *v = ozm_oh_get_vbuf(&c->oh_default, option);
  return v != nullptr && vbuf_length(v) > 0;
}

}  // namespace

int connector_parse_charcode(connector_t *connector, const char *key, const char *text) {
  const char *t = text != nullptr ? text : "";
  if (*t != '\0') {
    char *end = nullptr;
    long number = strtol(t, &end, 0);
    if (end != nullptr && *end == '\0') return static_cast<int>(number);
  }
  for (const CharcodeName &c : kCharcodes)
    if (strcasecmp(t, c.name) == 0) return c.charcode;
  if (connector != nullptr)
    connector_parse_log(connector, XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n",
                        "connector_parse_charcode", connector->name, key, t);
  else
    xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", "connector_parse_charcode", key, t);
  return -1;
}

int connector_parse_auths(const char *text, int default_value, int oauth_enabled,
                          bool *would_require_oauth) {
  if (text == nullptr || *text == '\0') return default_value;
  int value = 0;
  const char *p = text;
  for (;;) {
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '\0') break;
    const char *start = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) p++;
    std::string word(start, p - start);
    for (const Mechanism &m : kMechanisms) {
      bool same = m.any_case ? strcasecmp(word.c_str(), m.word) == 0 : word == m.word;
      if (!same) continue;
      if (m.needs_oauth && !oauth_enabled) {
        if (would_require_oauth != nullptr) *would_require_oauth = true;
      } else {
        value |= m.bit;
      }
      break;
    }
  }
  return value;
}

int connector_xauth_offered(int xauth, int under_tls) {
  return under_tls ? xauth : (xauth & ~(kXauthPlain | kXauthLogin));
}

int connector_get_auth_value(connector_t *connector, const vbuf_t *conusername,
                             const vbuf_t *conpassword, creation_t *info, int found) {
  if (connector == nullptr || info == nullptr) return 0;
  connector_t *c = connector;
  if (!found) {
    bool uses_tls = c->tls > 0 || c->sslinfo != nullptr;
    if (c->protocol == PROTOCOL_SMTP && c->type == 2 &&
        has_credential(c, conusername, OZM_KEY_USERNAME) &&
        has_credential(c, conpassword, OZM_KEY_PASSWORD) && uses_tls) {
      connector_parse_log(
          c, XLOG_DEBUG,
          "%s: No XAUTH given for connector %s, will any supported version as %s is set.\n",
          "connector_get_auth_value", c->name, c->tls > 0 ? "TLS" : "SSL");
      return 255;
    }
    return 0;
  }
  const char *text = vbuf_notnull(info->vbuf);
  connector_parse_log(c, XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n",
                      "connector_get_auth_value", c->name, text);
  if (c->protocol == PROTOCOL_SMTP) {
    connector_parse_log(c, XLOG_DEBUG, "%s: %s Using xauth `%s'\n", "connector_get_auth_value",
                        c->name, text);
    return xauth_of_family(c, info, kSmtpXauth, text);
  }
  if (c->protocol >= 0 && c->protocol < 31 && (kWebProtocols & PROTOMASK(c->protocol)) != 0)
    return xauth_of_family(c, info, kWebXauth, text);
  connector_parse_log(c, XLOG_ERROR, "%s: connector %s does not support xauth\n",
                      "connector_get_auth_value", c->name);
  // The run fails in every mode, but the key is only ignored: the connector is still made.
  info->refused = 1;
  return 0;
}
