// Transport keys of a connector section that no fixed creation step reads: the modem line, the
// local TCP end of outgoing connections, the texts awaited or written when a session starts, the
// local domains and addresses of an incoming SMTP server, and the hosts an outgoing HTTP
// connector may reach at a message's own address.
#include "base/io.h"
#include "config/dynconf3.h"
#include "connector/config/allowed_hosts.h"
#include "connector/config/keys_int.h"
#include "connector/core/options.h"
#include "message/ozm.h"

namespace {

const int kSmtp = PROTOMASK(PROTOCOL_SMTP);
// On incoming HTTP connectors LOCALIPS names the proxies whose X-Forwarded-For and
// X-Forwarded-SourcePort headers are believed; from any other peer they are ignored.
const int kSmtpHttp = PROTOMASK(PROTOCOL_SMTP) | PROTOMASK(PROTOCOL_HTTP);

const keys_int_row_t kInts[] = {
    {CONF_CONNECTOR_WAITDELAY, 0, 0, &connector_t::waitdelay},
    {CONF_CONNECTOR_WAITBEFORECONNECT, 0, 0, &connector_t::waitbeforeconnect},
};

const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_TCPSOURCEIP, CONNECTOR_INOUT_OUT, KEYS_ALL_BUT_EBE, OZM_KEY_TCPSOURCEIP},
};

void read_modem(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (keys_text(section, info, CONF_CONNECTOR_MODEM) && vbuf_length(info->vbuf) > 0) {
    vbuf_set_slice(&c->modem, slice_t{0, ""});
    if (vbuf_tostring(info->vbuf)[0] != '/') vbuf_append(&c->modem, "/dev/");
    vbuf_appendbuf(&c->modem, info->vbuf);
    c->conntype = 2;
    if (c->instances > 1) c->instances = 1;  // one line, one session
  }

  int bps = c->modem_bps > 0 ? c->modem_bps : 9600;
  int given = bps;
  if (connector_set_int2(section, info, CONF_CONNECTOR_MODEM_BPS, 0, PROTOMASK(PROTOCOL_GSM),
                         &given)) {
    if (given > 0 && get_speed(given) >= 0) {
      bps = given;
    } else {
      keys_log(info, XLOG_ERROR,
               "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n", KEYS_OP,
               c->name, given, bps);
      keys_fail_in_test(info);
    }
  }
  c->modem_bps = bps;

  if (keys_text(section, info, CONF_CONNECTOR_INITSTRING)) {
    if (vbuf_length(&c->modem) == 0) {
      keys_log(info, XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n",
               KEYS_OP, c->name);
      keys_fail_in_test(info);
    } else {
      vbuf_set_slice(&c->initstring, slice_t{0, ""});
      vbuf_appendbuf(&c->initstring, info->vbuf);
    }
  }
}

// WAITFOR and PROMPT keep the direction's defaults of the creation run unless given.
void read_session_texts(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (keys_present(section, CONF_CONNECTOR_WAITFOR))
    connector_set_vbuf(section, CONF_CONNECTOR_WAITFOR, &c->waitfor);
  if (keys_present(section, CONF_CONNECTOR_PROMPT) &&
      connector_set_vbuf2(section, info, CONF_CONNECTOR_PROMPT, CONNECTOR_INOUT_IN, 0, &c->prompt))
    vbuf_appendbyte(&c->prompt, '\n');
}

void read_local(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  bool domains = false, ips = false;
  if (keys_present(section, CONF_CONNECTOR_LOCALDOMAINS) &&
      connector_valid_option(info, CONF_CONNECTOR_LOCALDOMAINS, CONNECTOR_INOUT_IN, kSmtp)) {
    domains = true;
    keys_text(section, info, CONF_CONNECTOR_LOCALDOMAINS);
    pbuf_free_ptr(&c->localdomains);
    c->localdomains = connector_parsedomains(vbuf_notnull(info->vbuf));
    if (c->localdomains == nullptr) keys_fail(info);
  }
  if (keys_present(section, CONF_CONNECTOR_LOCALIPS) &&
      connector_valid_option(info, CONF_CONNECTOR_LOCALIPS, CONNECTOR_INOUT_IN, kSmtpHttp)) {
    ips = true;
    keys_text(section, info, CONF_CONNECTOR_LOCALIPS);
    pbuf_free_ptr(&c->localips);
    c->localips = connector_parseips(info->vbuf);
    if (c->localips == nullptr) keys_fail(info);
  }
  if (domains != ips && c->protocol == PROTOCOL_SMTP) {
    keys_log(info, XLOG_ERROR,
             "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n", KEYS_OP,
             c->name);
    keys_fail(info);
  }
}

// URL_ALLOWED_HOSTS: kept in its normal form; an unusable item fails the section.
void read_allowed_hosts(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (!keys_present(section, CONF_CONNECTOR_URL_ALLOWED_HOSTS) ||
      !connector_valid_option(info, CONF_CONNECTOR_URL_ALLOWED_HOSTS, CONNECTOR_INOUT_OUT,
                              PROTOMASK(PROTOCOL_HTTP)))
    return;
  keys_text(section, info, CONF_CONNECTOR_URL_ALLOWED_HOSTS);
  vbuf_t error;
  vbuf_init0(&error);
  if (connector_allowed_hosts_parse(slice_from_vbuf(info->vbuf), &c->url_allowed_hosts,
                                    &error) != 0) {
    keys_log(info, XLOG_ERROR, "%s: %s URL_ALLOWED_HOSTS: %s\n", KEYS_OP, c->name,
             vbuf_notnull(&error));
    keys_fail(info);
  }
  vbuf_freeptr(&error);
}

}  // namespace

void connector_keys_transport(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  read_modem(section, info);
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  int port = 0;
  if (connector_set_int2(section, info, CONF_CONNECTOR_TCPSOURCEPORT, CONNECTOR_INOUT_OUT,
                         KEYS_ALL_BUT_EBE, &port))
    connector_option_addint(c, OZM_KEY_TCPSOURCEPORT, port);
  keys_apply_ints(section, info, kInts, KEYS_N(kInts));
  read_session_texts(section, info);
  read_local(section, info);
  read_allowed_hosts(section, info);
}
