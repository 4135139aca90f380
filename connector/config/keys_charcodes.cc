// The default text charcodes of a connector section and CHARCODE_CONVERT: which charcode a text
// without one is taken to be on receipt, which one is written on sending, and the output
// encodings the connector may use as a result.
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "connector/core/core.h"

namespace {

// The readers below compare the configured number directly with these values.
#define CHARCODE_GSM7 1
#define CHARCODE_LATIN1 3
#define CHARCODE_UCS2 4
#define CHARCODE_UTF8 32

// Output encodings (supported_output_encodings).
#define ENC_GSM_DEFAULT 1u
// Each encoding has its own bit, so read_outgoing can strike some out of the connector's mask and
// keep the rest.
#define ENC_GSM_PACKED 2u
#define ENC_GSM_CIMD2 4u
#define ENC_UTF8 8u
#define ENC_UTF16 16u
#define ENC_LATIN1 32u

#define SUBPROTOCOL_HTTP_DYNAMIC 6
#define SUBPROTOCOL_HTTP_JSON 9

bool http_json(const connector_t *c) {
  return c->protocol == PROTOCOL_HTTP && c->subprotocol == SUBPROTOCOL_HTTP_JSON;
}

bool dll_or_ebe(const connector_t *c) {
  return c->protocol == PROTOCOL_DLL || c->protocol == PROTOCOL_EBE;
}

// GSM7 and LATIN1 set both the default and its soft twin. UTF8 sets only the first and leaves the
// soft one as it was. UCS2 is refused for every protocol on this side.
void read_incoming(creation_t *info, int value) {
  connector_t *c = info->connector;
  bool utf8_ok = c->protocol == PROTOCOL_HTTP || dll_or_ebe(c);
  if (value == CHARCODE_GSM7 || value == CHARCODE_LATIN1) {
    c->default_charcode_text_in = value;
    c->default_charcode_text_in_soft = value;
  } else if (value == CHARCODE_UTF8 && utf8_ok) {
    c->default_charcode_text_in = value;
  } else {
    keys_log(info, XLOG_WARNING,
             "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only valid "
             "values for protocol %s are %s.\n",
             KEYS_OP, c->name, value, connector_getprotocolstr(c->protocol),
             utf8_ok ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
    keys_fail_in_test(info);
    return;
  }
  // Only accepted values get here. This runs after the CHARCODE_CONVERT key is read, so a valid
  // charcode turns conversion on even if that key turned it off.
  c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
}

// Narrows the encodings already allowed; only LATIN1 can add one. From a full mask of 63, LATIN1
// leaves 58, UTF8 leaves 14 and UCS2 leaves 16, which is UTF16 alone.
void read_outgoing(creation_t *info, int value) {
  connector_t *c = info->connector;
  uint32_t *enc = &c->supported_output_encodings;
  bool valid = true;
  switch (value) {
    case CHARCODE_GSM7:
      *enc &= ~ENC_LATIN1;
      break;
    case CHARCODE_LATIN1:
      *enc = (*enc & ~(ENC_GSM_DEFAULT | ENC_GSM_CIMD2)) | ENC_LATIN1;
      break;
    case CHARCODE_UCS2:
      // Validity is settled before the mask is touched, so a refused value leaves the encodings
      // unchanged.
      valid = dll_or_ebe(c);
      if (valid)
        *enc &= ~(ENC_GSM_DEFAULT | ENC_GSM_PACKED | ENC_GSM_CIMD2 | ENC_UTF8 | ENC_LATIN1);
      break;
    case CHARCODE_UTF8:
      valid = c->protocol == PROTOCOL_HTTP || dll_or_ebe(c);
      if (valid) *enc &= ~(ENC_GSM_DEFAULT | ENC_UTF16 | ENC_LATIN1);
      break;
    default:
      valid = false;
  }
  if (!valid) {
    const char *allowed = c->protocol == PROTOCOL_HTTP ? "GSM7, LATIN1 and UTF8"
                          : dll_or_ebe(c)              ? "GSM7, LATIN1, UTF8 and UCS2"
                                                       : "GSM7 and LATIN1";
    keys_log(info, XLOG_WARNING,
             "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only valid "
             "values for protocol %s are %s.\n",
             KEYS_OP, c->name, value, connector_getprotocolstr(c->protocol), allowed);
    keys_fail_in_test(info);
    return;
  }
  c->default_charcode_text_out = value;
  c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
}

}  // namespace

void connector_keys_charcodes(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // Sets the starting state for conversion. The section's own CHARCODE_CONVERT key is applied next
  // and can still change it.
  if (http_json(c) || dynconf3_get_long_value(info->dc3, CONF_DEFAULT_CHARCODE_TEXT, 0) > 0)
    c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
  connector_set_flag(section, CONF_CONNECTOR_CHARCODE_CONVERT, &c->flags2,
                     CONNECTOR_FLAG2_CHARCODE_CONVERT);

  int both = 0, in = 0, out = 0;
  // The common key is the fallback for both directions. With the common key at 3 and the _OUT key
  // at 1, incoming text uses 3 and outgoing text uses 1.
  long text = dynconf3_section_get_long_value_or_empty(section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT,
                                                       0, &both);
  long text_in = dynconf3_section_get_long_value_or_empty(
      section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, text, &in);
  long text_out = dynconf3_section_get_long_value_or_empty(
      section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, text, &out);
  // The presence marks decide, not the number, so a 0 that was really configured reaches the
  // reader and is refused there with a warning.
  if (both || in) read_incoming(info, (int)text_in);
  // For the JSON subprotocol the common key therefore affects incoming text only.
  if ((both || out) && !http_json(c)) read_outgoing(info, (int)text_out);
  // Applies only when no outgoing charcode was configured. A configured but refused one does not
  // fall back to UTF8. The encoding mask stays as it is.
  if (!(both || out) && c->protocol == PROTOCOL_HTTP &&
      c->subprotocol == SUBPROTOCOL_HTTP_DYNAMIC) {
    c->default_charcode_text_out = CHARCODE_UTF8;
    c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
  }

  keys_log(info, XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n",
           KEYS_OP, c->name, (c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no",
           c->default_charcode_text_out, c->force_charcode, c->default_charcode_text_in_soft);
}
