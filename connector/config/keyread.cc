// The key readers of connector creation: take one key from a [connector] section, check it is
// allowed for the staging connector's direction and protocol, and store it where it belongs.
//
// Everything here runs on the configuration thread and writes only into the staging connector
// (`info->connector`), which no other thread sees; no lock is taken. A key that is refused is
// reported in the connector's log and ignored; in test mode it also marks the run failed
// (`info->refused`) while its section goes on and the connector is still created.
#include <stdarg.h>
#include <stdlib.h>

#include <string>

#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/config/parse_int.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "message/ozm.h"

namespace {

// Gives connector_logcheck the untyped-pointer form that vxlog_cb3 calls back. The object must be
// the connector_t that connector_parse_log hands over with it.
int connector_logcheck_cb(void *obj, int flags) {
  return connector_logcheck(static_cast<connector_t *>(obj), flags);
}

// The protocols the refusal text names when the key's mask holds them, in the order named.
struct NamedProtocol {
  protocol_t protocol;
  const char *name;
};
// Serves the refusal text only: a protocol absent here can still be allowed by a key's mask, it
// just goes unnamed.
const NamedProtocol kNamedProtocols[] = {
    {PROTOCOL_CIMD2, "CIMD2"}, {PROTOCOL_DLL, "DLL"},   {PROTOCOL_EBE, "EBE"},
    {PROTOCOL_GSM, "GSM"},     {PROTOCOL_HTTP, "HTTP"}, {PROTOCOL_MM7, "MM7"},
    {PROTOCOL_SMPP, "SMPP"},   {PROTOCOL_SMTP, "SMTP"}, {PROTOCOL_UCP, "UCP"},
};

// Walks the table rather than the mask, so the table fixes the order: a mask of SMTP and HTTP
// gives "HTTP and SMTP". A mask with no listed protocol gives an empty string.
std::string protocol_names(int protomask) {
  std::string out;
  for (const NamedProtocol &p : kNamedProtocols) {
    if ((protomask & PROTOMASK(p.protocol)) == 0) continue;
    if (!out.empty()) out += " and ";
    out += p.name;
  }
  return out;
}

// Never returns null, so the result can go straight to a %s.
const char *keyname(conf_name_t key) {
  const char *name = dynconf3_get_keyname(key);
  return name != nullptr ? name : "?";
}

// Whether the key is set in the section (or an INHERIT parent).
bool key_present(const conf_section_t *section, conf_name_t key) {
  return dynconf3_section_get_string_ref(section, key) != nullptr;
}

// Zero and negative values both clear the bit; the other bits of the word are kept.
void apply_bit(int *flags, int bit, long value) {
  if (value > 0)
    *flags |= bit;
  else
    *flags &= ~bit;
}

}  // namespace

void connector_parse_log(const connector_t *connector, int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // Without a connector there is no log name or rotation setting to use, so the text goes through
  // plain vxlog with the level unchanged.
  if (connector == nullptr) {
    vxlog(level, format, ap);
  } else {
    // The callback and the name buffer are passed as non-const pointers, hence the cast.
    connector_t *c = const_cast<connector_t *>(connector);
    // Only the level bits of the caller's value survive; the facility is always the connector one.
    vxlog_cb3(connector_logcheck_cb, c, &c->name_buf, c->rotate_params,
              (level & XLOG_LEVEL_MASK) | XLOG_FAC_CONNECTOR, format, ap);
  }
  va_end(ap);
}

// An absolute path is kept; any other is put under kivdir, else the KIVDIR environment variable,
// else /etc/kiv. With neither set, "certs/a.pem" becomes "/etc/kiv/certs/a.pem". A null path
// leaves out empty, while an empty path gives the directory with a trailing slash. As out is
// emptied first, path must not point into its text.
void connector_parse_kivpath(const char *path, vbuf_t *out) {
  vbuf_set_slice(out, slice_t{0, ""});
  if (path == nullptr) return;
  if (path[0] != '/') {
    const char *dir = kivdir != nullptr ? kivdir : getenv("KIVDIR");
    vbuf_append(out, dir != nullptr ? dir : "/etc/kiv");
    vbuf_appendbyte(out, '/');
  }
  vbuf_append(out, path);
}

// Returns 1 when the key may be used, 0 when it is refused or there is no connector. Direction is
// tested before protocol, so a key wrong on both counts is reported once. A connector with type 0
// passes both direction tests.
int connector_valid_option(creation_t *info, conf_name_t key, int inout, int protomask) {
  if (info == nullptr || info->connector == nullptr) return 0;
  connector_t *c = info->connector;
  const char *refusal = nullptr;
  std::string names;
  if ((inout & CONNECTOR_INOUT_OUT) && c->type == 1) {
    refusal = "%s: connector `%s' has option `%s', which can only be used with outgoing connectors\n";
  } else if ((inout & CONNECTOR_INOUT_IN) && c->type == 2) {
    refusal = "%s: connector `%s' has option `%s', which can only be used with incoming connectors\n";
  } else if (protomask != 0 && (c->protocol < 0 || c->protocol >= 31 ||
                                (protomask & PROTOMASK(c->protocol)) == 0)) {
    // A protocol number outside 0 to 30 also ends here, because the condition rejects it before
    // PROTOMASK could shift an int too far.
    names = protocol_names(protomask);
    connector_parse_log(c, XLOG_ERROR,
                        "%s: connector `%s' has option `%s', which can only be used with the "
                        "protocols %s\n",
                        "connector_valid_option", c->name, keyname(key), names.c_str());
    if (info->test) info->refused = 1;
    return 0;
  }
  if (refusal == nullptr) return 1;
  // The refusal text is itself the format, so both direction texts must take the same three string
  // arguments.
  connector_parse_log(c, XLOG_ERROR, refusal, "connector_valid_option", c->name, keyname(key));
  if (info->test) info->refused = 1;
  return 0;
}

// Makes no direction or protocol check. The found flag, not the value, decides whether the target
// is written.
void connector_update_if_set(const conf_section_t *section, conf_name_t key, int *ip) {
  if (ip == nullptr) return;
  int found = 0;
  long value = dynconf3_section_get_long_value_or_empty(section, key, *ip, &found);
  if (found) *ip = (int)value;
}

// The bit's present state is the default, so a missing key writes back what was there. Nothing is
// checked against direction or protocol.
void connector_set_flag(const conf_section_t *section, conf_name_t key, int *flags, int bit) {
  if (flags == nullptr) return;
  long value = dynconf3_section_get_long_value(section, key, (*flags & bit) ? 1 : 0);
  apply_bit(flags, bit, value);
}

// Returns 1 when the key was applied, even if it cleared the bit. DSN, for example, is read with
// the outgoing and SMTP limits: on an incoming connector it is logged and the flag stays as it
// was.
int connector_set_flag2(const conf_section_t *section, creation_t *info, conf_name_t key,
                        int inout, int protomask, int *flags, int bit) {
  if (flags == nullptr) return 0;
  int found = 0;
  long value = dynconf3_section_get_long_value_or_empty(section, key, (*flags & bit) ? 1 : 0,
                                                        &found);
  // Presence is tested first, so a key that is not set is never reported as refused.
  if (!found || !connector_valid_option(info, key, inout, protomask)) return 0;
  apply_bit(flags, bit, value);
  return 1;
}

int connector_set_vbuf(const conf_section_t *section, conf_name_t key, vbuf_t *value) {
  if (value == nullptr) return 0;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(section, key, value, &found);
  return found;
}

// An absent key leaves the value alone, but a refused one empties it, unlike connector_set_int2,
// which keeps the old number.
int connector_set_vbuf2(const conf_section_t *section, creation_t *info, conf_name_t key,
                        int inout, int protomask, vbuf_t *value) {
  if (value == nullptr || !key_present(section, key)) return 0;
  if (!connector_valid_option(info, key, inout, protomask)) {
    vbuf_set_slice(value, slice_t{0, ""});
    return 0;
  }
  return connector_set_vbuf(section, key, value);
}

int connector_set_int2(const conf_section_t *section, creation_t *info, conf_name_t key,
                       int inout, int protomask, int *valuep) {
  if (valuep == nullptr) return 0;
  int found = 0;
  long value = dynconf3_section_get_long_value_or_empty(section, key, *valuep, &found);
  // The target is written only after both tests pass, so a refused number leaves the earlier
  // setting in place.
  if (!found || !connector_valid_option(info, key, inout, protomask)) return 0;
  *valuep = (int)value;
  return 1;
}

// Adds the text to the connector's default options, without a direction or protocol check; returns
// 1 when the key was present.
int connector_set_option(const conf_section_t *section, creation_t *info, conf_name_t key,
                         int option) {
  if (info == nullptr || info->connector == nullptr) return 0;
  const vbuf_t *text = dynconf3_section_get_string_ref(section, key);
  if (text == nullptr) return 0;
  ozm_option_addbuf(&info->connector->oh_default, option, text);
  return 1;
}

int connector_set_option2(const conf_section_t *section, creation_t *info, conf_name_t key,
                          int inout, int protomask, int option) {
  if (!key_present(section, key) || !connector_valid_option(info, key, inout, protomask))
    return 0;
  return connector_set_option(section, info, key, option);
}

// Like connector_set_option, but fills oh_forced instead of oh_default and does not tell the
// caller whether the key was present.
void connector_set_foption(const conf_section_t *section, creation_t *info, conf_name_t key,
                           int option) {
  if (info == nullptr || info->connector == nullptr) return;
  const vbuf_t *text = dynconf3_section_get_string_ref(section, key);
  if (text != nullptr) ozm_option_addbuf(&info->connector->oh_forced, option, text);
}
