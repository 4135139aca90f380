// ADDRESS and SUBADDRESS of a connector being created: the MX mode of outgoing mail and message
// connectors, the program of an EBE connector, and for every other protocol the URL the
// connector talks to, with what the URL implies (TLS, path, host, credentials, SMTP ports 465 and
// 587).
//
// Runs on the configuration thread and writes only the staging connector (`info->connector`).
// An address text that is shown in a log line has its URL user information masked while
// passwords are hidden: the credentials of an address never reach a log in the clear.
#include <string.h>

#include "base/url.h"
#include "config/confmask.h"
#include "config/dynconf3.h"
#include "connector/config/parse_int.h"
#include "connector/config/creation.h"
#include "message/ozm.h"

namespace {

const char kOp[] = "connector_setaddress";

// Protocols whose ADDRESS is a web-style URL with a path and credentials.
constexpr int kUrlProtocols = PROTOMASK(PROTOCOL_HTTP) | PROTOMASK(PROTOCOL_DLL) |
                              PROTOMASK(PROTOCOL_MM1) | PROTOMASK(PROTOCOL_EAIF) |
                              PROTOMASK(PROTOCOL_MM7) | PROTOMASK(PROTOCOL_PAP) |
                              PROTOMASK(PROTOCOL_CMG);
// Of those, the ones whose outgoing connectors may take the path from SUBADDRESS.
constexpr int kSubaddressUrlProtocols = kUrlProtocols & ~PROTOMASK(PROTOCOL_DLL);
// Protocols that may look up their peer per message (ADDRESS=MX).
constexpr int kMxProtocols = PROTOMASK(PROTOCOL_HTTP) | PROTOMASK(PROTOCOL_SMTP) |
                             PROTOMASK(PROTOCOL_UCP) | PROTOMASK(PROTOCOL_CIMD2) |
                             PROTOMASK(PROTOCOL_SMPP) | PROTOMASK(PROTOCOL_OIS);
// Protocols that need no ADDRESS at all.
constexpr int kNoAddressProtocols =
    PROTOMASK(PROTOCOL_GSM) | PROTOMASK(PROTOCOL_DLL) | PROTOMASK(PROTOCOL_ROUTE);

bool in_mask(int mask, protocol_t protocol) {
  return protocol >= 0 && protocol < 31 && (mask & PROTOMASK(protocol)) != 0;
}

// The address as a log line may show it.
const char *shown_address(const vbuf_t *text, vbuf_t *scratch) {
  if (!hide_passwords) return vbuf_notnull(text);
  vbuf_set_slice(scratch, slice_t{0, ""});
  url_mask_userinfo(slice_from_vbuf(text), scratch);
  return vbuf_notnull(scratch);
}

// Path, host and credentials of a URL into the connector's fields and default options.
void take_url_parts(connector_t *c, const url_t *url, int *wantssl) {
  if (url->ssl && wantssl != nullptr) *wantssl = 1;
  vbuf_set_slice(&c->url, slice_from_vbuf(&url->path));
  vbuf_set_slice(&c->urlhost, slice_from_vbuf(&url->host));
  if (vbuf_length(&url->username) > 0)
    ozm_option_replace_vbuf(&c->oh_default, OZM_KEY_USERNAME, &url->username);
  if (vbuf_length(&url->password) > 0)
    ozm_option_replace_vbuf(&c->oh_default, OZM_KEY_PASSWORD, &url->password);
}

// An outgoing web-style connector with a SUBADDRESS takes its path from it.
int take_subaddress_url(connector_t *c, const vbuf_t *subaddress, int *wantssl) {
  url_t *sub = url_create_from_vbuf(subaddress);
  if (sub == nullptr) {
    connector_parse_log(c, XLOG_ERROR,
                        "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n", kOp,
                        c->name);
    return -1;
  }
  take_url_parts(c, sub, wantssl);
  connector_parse_log(c, XLOG_DEBUG2, "%s: %s using path `%s'\n", kOp, c->name,
                      vbuf_notnull(&c->url));
  url_free(sub);
  return 0;
}

void smtp_port_tls(connector_t *c, const url_t *url, int *wantssl) {
  if (vbuf_strcmp(&url->port, "465") == 0) {
    connector_parse_log(c, XLOG_DEBUG, "%s: connector %s uses port 465, enabling TLS\n", kOp,
                        c->name);
    c->flags3 |= 0x40000;
    if (wantssl != nullptr) *wantssl = 1;
  } else if (vbuf_strcmp(&url->port, "587") == 0) {
    connector_parse_log(c, XLOG_DEBUG, "%s: connector %s uses port 587, enabling STARTTLS\n", kOp,
                        c->name);
    c->tls = 1;
    c->flags3 |= 0x80000;
    if (wantssl != nullptr) *wantssl = 1;
  }
}

int set_mx(creation_t *info, connector_t *c) {
  if (!connector_outok(c, "ADDRESS=MX")) return -1;
  if (!connector_validprotocol(info, c, "ADDRESS=MX", kMxProtocols,
                               "SMTP, HTTP, CIMD2, UCP, SMPP and OIS"))
    return -1;
  c->flags |= 0x1;
  // The peer is found per message; until then the URL stands for the local mail port.
  url_free_ptr(&c->full_url);
  c->full_url = url_create("127.0.0.1:25");
  return 0;
}

int set_url(creation_t * /*info*/, connector_t *c, const vbuf_t *address, const vbuf_t *subaddress,
            int *wantssl) {
  url_t *url = url_create_from_vbuf(address);
  if (url == nullptr) {
    vbuf_t scratch;
    vbuf_init0(&scratch);
    connector_parse_log(c, XLOG_ERROR, "%s: %s invalid address format `%s'\n", kOp, c->name,
                        shown_address(address, &scratch));
    vbuf_freeptr(&scratch);
    return -1;
  }
  url_free_ptr(&c->full_url);
  c->full_url = url;

  bool has_subaddress = vbuf_length(subaddress) > 0;
  if (in_mask(kUrlProtocols, c->protocol)) {
    if (has_subaddress && c->protocol != PROTOCOL_DLL)
      connector_parse_log(c, XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", kOp,
                          c->name);
    take_url_parts(c, url, wantssl);
    if (has_subaddress && c->type == 2 && in_mask(kSubaddressUrlProtocols, c->protocol) &&
        take_subaddress_url(c, subaddress, wantssl) != 0)
      return -1;
  }
  if (c->protocol != PROTOCOL_DLL && vbuf_length(&url->port) == 0) {
    connector_parse_log(c, XLOG_ERROR, "%s: connector %s has an ADDRESS without a port number\n",
                        kOp, c->name);
    return -1;
  }
  if (c->protocol == PROTOCOL_SMTP) smtp_port_tls(c, url, wantssl);
  return 0;
}

}  // namespace

int connector_outok(connector_t *connector, const char *keyword) {
  if (connector == nullptr) return 0;
  if (connector->type == 2) return 1;
  connector_parse_log(connector, XLOG_WARNING,
                      "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
                      "connector_outok", keyword, connector->name);
  return 0;
}

int connector_validprotocol(creation_t *info, connector_t *connector, const char *option,
                            int protomask, const char *protonames) {
  if (connector == nullptr) return 0;
  if (in_mask(protomask, connector->protocol)) return 1;
  connector_parse_log(connector, XLOG_ERROR, "%s: %s %s can only be used with %s\n",
                      "connector_validprotocol", connector->name, option, protonames);
  if (info != nullptr && info->test) info->rc = -1;
  return 0;
}

int connector_setaddress(const conf_section_t *section, creation_t *info, int *wantssl) {
  if (info == nullptr || info->connector == nullptr) return -1;
  connector_t *c = info->connector;
  const vbuf_t *address = dynconf3_section_get_string_ref(section, CONF_CONNECTOR_ADDRESS);
  if (address == nullptr || vbuf_length(address) == 0) {
    if (in_mask(kNoAddressProtocols, c->protocol)) return 0;
    connector_parse_log(c, XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n", kOp,
                        c->name);
    return -1;
  }

  vbuf_t subaddress;
  vbuf_init0(&subaddress);
  dynconf3_section_get_vbuf(section, CONF_CONNECTOR_SUBADDRESS, &subaddress);
  if (c->protocol == PROTOCOL_SMTP) vbuf_appendbuf(&c->subaddress, &subaddress);

  int rc = 0;
  if (vbuf_strcmp(address, "MX") == 0 || vbuf_strcmp(address, "#MX") == 0) {
    rc = set_mx(info, c);
  } else if (c->protocol == PROTOCOL_EBE) {
    connector_parse_kivpath(vbuf_tostring(address), &c->address);
  } else {
    rc = set_url(info, c, address, &subaddress, wantssl);
  }
  vbuf_freeptr(&subaddress);
  return rc;
}
