// The address steps of a section: where the connector connects or listens, its TLS context and
// certificates, and the limits that depend on the address (SMTP by MX lookup).
//
// An incoming connector keeps the listening address it was created with: a reload reads its
// ADDRESS no more. Everything here writes the staging connector only.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/net/xssl.h"
#include "connector/config/create_int.h"
#include "connector/core/flags.h"

namespace {

constexpr char fn[] = "connector_createone";

// TLS of an SMTP connector: 1 ALLOW, 2 FORCE; -1 for another text.
int tls_value(const char *text) {
  if (strcmp(text, "ALLOW") == 0 || strcmp(text, "1") == 0) return 1;
  if (strcmp(text, "FORCE") == 0 || strcmp(text, "2") == 0) return 2;
  return -1;
}

void warn_privileged_port(creation_section_t *s) {
  connector_t *c = s->c;
  if (c->type != CREATION_INCOMING || c->full_url == nullptr || geteuid() == 0) return;
  const char *port = vbuf_tostring(&c->full_url->port);
  char *end = nullptr;
  long n = port != nullptr ? strtol(port, &end, 10) : 0;
  if (end == port || n <= 0 || n > 1023) return;
  creation_log(s, XLOG_WARNING, "%s: Only super-user can bind to ports < 1024, connector %s\n",
               fn, c->name);
}

int tls_and_certificates(creation_section_t *s) {
  connector_t *c = s->c;
  creation_t *info = s->info;
  const conf_section_t *section = s->section;
  const vbuf_t *tls = dynconf3_section_get_string_ref(section, CONF_CONNECTOR_TLS);
  if (tls != nullptr &&
      connector_valid_option(info, CONF_CONNECTOR_TLS, CONNECTOR_INOUT_ANY,
                             PROTOMASK(PROTOCOL_SMTP))) {
    int v = tls_value(vbuf_tostring(tls));
    if (v < 0) {
      creation_log(s, XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", fn, c->name,
                   vbuf_tostring(tls));
      return -1;
    }
    c->tls = v;
    info->wantssl = 1;
  }
  if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL, 0) > 0) info->wantssl = 1;

  vbuf_t keyfile, password, cafile;
  vbuf_init0(&keyfile);
  vbuf_init0(&password);
  vbuf_init0(&cafile);
  dynconf3_section_get_string_value_or(section, CONF_CONNECTOR_SSL_KEYFILE,
                                       info->wantssl ? &info->ssl_keyfile : nullptr, &keyfile);
  dynconf3_section_get_string_value_or(section, CONF_CONNECTOR_SSL_PASSWORD, &info->ssl_password,
                                       &password);
  dynconf3_section_get_vbuf(section, CONF_CONNECTOR_SSL_CAFILE, &cafile);
  int rc = 0;
  if (info->wantssl || vbuf_length(&keyfile) > 0) {
    creation_log(s, XLOG_DEBUG2, "%s: %s using TLS key file `%s'%s\n", fn, c->name,
                 vbuf_tostring(&keyfile), vbuf_length(&password) > 0 ? " with a password" : "");
    if (c->type == CREATION_INCOMING && vbuf_length(&keyfile) == 0) {
      creation_log(s, XLOG_ERROR,
                   "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n", fn,
                   c->name);
      rc = -1;
    } else {
      long general_min = dynconf3_get_long_value(info->dc3, CONF_SSL_MIN_PROTO, 0);
      int min_proto =
          (int)dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL_MIN_PROTO, general_min);
      sslinfo_t *ssl = ssl_init(&keyfile, &password, &cafile, min_proto);
      if (ssl == nullptr) {
        creation_log(s, XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", fn,
                     c->name);
        rc = -1;
      } else {
        sslinfo_free(c->sslinfo);
        c->sslinfo = ssl;
        if (c->full_url != nullptr) c->full_url->ssl = 1;
      }
    }
  }
  vbuf_freeptr(&keyfile);
  vbuf_freeptr(&password);
  vbuf_freeptr(&cafile);
  return rc;
}

}  // namespace

int creation_address_and_tls(creation_section_t *s) {
  connector_t *c = s->c;
  // The address an incoming connector was created with is the one it listens on.
  if (s->live == nullptr || s->live->type != CREATION_INCOMING) {
    if (connector_setaddress(s->section, s->info, &s->info->wantssl) != 0) return -1;
  } else {
    connector_staging_keep_address(c, s->live);
    if (s->live->full_url != nullptr && s->live->full_url->ssl) s->info->wantssl = 1;
  }
  warn_privileged_port(s);
  if (tls_and_certificates(s) != 0) return -1;
  if (c->protocol == PROTOCOL_SMTP) {
    c->maxmessagelength = 30000;
    if (c->flags & CONNECTOR_FLAG_ADDRESS_MX) c->idletimeout = 300;
  }
  return 0;
}
