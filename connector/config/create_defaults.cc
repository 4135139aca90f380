// The defaults of a section before its keys are read: the reset every section starts from, and
// what its protocol and direction imply (encodings, address numbering, driver hooks of a new
// connector, time-outs, the XAUTH fallback).
//
// Everything here writes the staging connector only, which no other thread sees.
#include <limits.h>
#include <stdarg.h>

#include "connector/config/create_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "protocol/drivers.h"

namespace {

// Output encodings (bits of the message encoding set).
constexpr uint32_t kGsmDefault = 1, kGsmPacked = 2, kUtf8 = 8, kUtf16 = 16, kLatin1 = 32,
                   kUtf8Json = 64, kHex = 256;

// Picks the encodings from the protocol, with the subprotocol deciding for HTTP: subprotocol 9
// gives 64 | 256 = 320, another one 8 | 32 = 40. A protocol with no case of its own gets the wide
// set at the end.
uint32_t output_encodings(const connector_t *c, uint32_t current) {
  switch (c->protocol) {
    case PROTOCOL_HTTP:
      return c->subprotocol == 9 ? (kUtf8Json | kHex) : (kUtf8 | kLatin1);
    case PROTOCOL_SMTP:
    case PROTOCOL_DLL:
      return kUtf8 | kLatin1;
    case PROTOCOL_UCP:
    case PROTOCOL_OIS:
      return kGsmDefault | kUtf16;
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
      return kGsmDefault | kUtf16 | kLatin1;
    case PROTOCOL_GSM:
      return kGsmPacked | kUtf16;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMG:
      return kUtf16 | kLatin1;
    case PROTOCOL_ROUTE:
      // ROUTE implies no set of its own, so the caller's assignment writes back the value the
      // connector already had.
      return current;
    default:
      return kUtf8 | kUtf16 | kLatin1 | kHex;
  }
}

// Asked twice by creation_protocol_defaults: for the MMS default message type and for the fallback
// XAUTH of 256. A protocol added here gets both.
bool is_mms(protocol_t p) {
  return p == PROTOCOL_MM1 || p == PROTOCOL_EAIF || p == PROTOCOL_MM7 || p == PROTOCOL_PAP ||
         p == PROTOCOL_CMG;
}

void set_tonnpi(typed_address_t *ta, int ton, int npi) {
  ta->ton = (ozm_addrton_t)ton;
  ta->npi = (ozm_addrnpi_t)npi;
}

}  // namespace

// Works before there is a connector: with a null section or a null s->c the line goes to the
// general log. Otherwise connector_logcheck has a say, and the connector's name and rotation
// settings go along. The mask keeps only the level bits of the caller's value, so the facility is
// the connector one whatever was passed in.
void creation_log(const creation_section_t *s, int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  connector_t *c = s != nullptr ? s->c : nullptr;
  if (c == nullptr)
    vxlog(level, format, ap);
  else
    vxlog_cb3(
        [](void *obj, int flags) {
          return connector_logcheck(static_cast<connector_t *>(obj), flags);
        },
        c, &c->name_buf, c->rotate_params, (level & XLOG_LEVEL_MASK) | XLOG_FAC_CONNECTOR,
        format, ap);
  va_end(ap);
}

// The caller logs the reason first and then returns this value as its own result, so one line
// serves both modes.
int creation_soft_fail(const creation_section_t *s) { return s->info->test ? -1 : 0; }

// The staging connector can arrive with values of the live one, so the fields are written even
// where the default is plain. It has to run before creation_protocol_defaults, which overrides
// some of them: idletimeout is 10 here, becomes 60 for an incoming connector and 30 for HTTP.
void creation_reset_defaults(creation_section_t *s) {
  connector_t *c = s->c;
  // The three flag words are masked, not cleared. A bit outside the mask is lost at each reset and
  // must be set again by a later step, while the named bits describe state that the section's keys
  // do not restore here.
  c->flags = (c->flags & CONNECTOR_FLAG_HOLD) | CONNECTOR_FLAG_NOBINARYMAPPING |
             CONNECTOR_FLAG_NOUCS2MAPPING;
  c->flags2 = (c->flags2 & CONNECTOR_FLAG2_FORCED_CLOSED) | CONNECTOR_FLAG2_SOURCEADDR_IN_DLR;
  // CSM has to survive because csm() later compares the wanted mode with it, and the two TLS bits
  // because they are read further down in this function.
  c->flags3 = (c->flags3 & (CONNECTOR_FLAG3_CSM | CONNECTOR_FLAG3_IMPLICIT_TLS |
                            CONNECTOR_FLAG3_STARTTLS)) |
              CONNECTOR_FLAG3_GSMNOSCA_IN;
  // The cast gives -128 where char is signed, so a comparison needs the same cast and not the
  // plain number 128.
  c->billing_prefix = (char)128;
  c->default_msgtype = OZM_MSGTYPE_NORMAL;
  c->dlrminmatchlength = 0;
  c->dlr_text_format = 0;
  c->error_limit_interval = c->error_limit_maxcount = 0;
  c->idletimeout = 10;
  c->keepalive = 0;
  c->longmode = OZM_LONGMODE_TRUNCATE;
  // For SMTP creation_address_and_tls replaces this with 30000.
  c->maxmessagelength = -1;
  c->messagelength = 160;
  c->messages_per_request = 1;
  c->mode = 3;
  c->modem_bps = 9600;
  c->opsmaxexpired = 0;
  c->opsmaxpending = c->opsmaxoutstanding = 1;
  c->opsmaxpersession = -1;
  c->prefixlength = 0;
  c->refreshat = s->info->now;
  c->ucp_default_nt = 0;
  c->force_vp = CONNECTOR_UNSET;
  c->smscop = (ozm_operation_t)1;
  c->smpp_ussd_service_op = -1;
  c->esmclass_clearmask = 0;
  c->maxqueuesize = c->maxqueuesize_soft = -1;
  c->default_charcode_text_in = c->default_charcode_text_in_soft = c->default_charcode_text_out =
      CONNECTOR_UNSET;
  c->replace_if_present = -1;
  c->smpp_key_for_mnc = c->smpp_key_for_mcc = c->smpp_key_for_mncmcc = c->smpp_key_for_msc =
      c->smpp_key_for_imsi = 0;
  // Null means no routing list: routing_files assigns these only when the key holds a non-empty
  // file name.
  c->routelist = c->redirect_routelist = nullptr;
  c->tls = 0;
  connector_clear(c, 0);
  // The TLS marks the address rules left (SMTP on the implicit-TLS or the STARTTLS port).
  if (c->flags3 & CONNECTOR_FLAG3_IMPLICIT_TLS) s->info->wantssl = 1;
  // Must follow the clearing of c->tls above. The value 1 is what tls_value returns for ALLOW, and
  // a TLS key in the section still overrides it, since tls_and_certificates runs later. wantssl is
  // only ever raised here.
  if (c->flags3 & CONNECTOR_FLAG3_STARTTLS) {
    s->info->wantssl = 1;
    c->tls = 1;
  }
  vbuf_set_slice(&c->separator, slice_t{1, " "});
}

// Layers the defaults, so the order decides who wins: direction first, then the address types, the
// driver's setup hook, and last the protocol switch. An incoming HTTP connector goes from an
// idletimeout of 10 to 60 and ends at 30. Returns -1 when the protocol does not exist in the
// wanted direction, before the hook has run.
int creation_protocol_defaults(creation_section_t *s) {
  static const char fn[] = "connector_createone";
  connector_t *c = s->c;
  // A section without TYPE (and without instances) is neither: no direction rule applies to it.
  bool incoming = c->type == CREATION_INCOMING, outgoing = c->type == CREATION_OUTGOING;
  // HTTP takes the state machine's road in both directions (an outgoing connector that sends
  // several messages per request never does: see the late steps).
  s->csm_candidate = c->protocol == PROTOCOL_HTTP || c->protocol == PROTOCOL_UCP ||
                     c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_SMPP;
  c->supported_output_encodings = output_encodings(c, c->supported_output_encodings);
  if (c->protocol == PROTOCOL_HTTP && (c->subprotocol == 7 || c->subprotocol == 8))
    c->flags |= CONNECTOR_FLAG_NODLR;

  const char *pname = connector_getprotocolstr(c->protocol);
  if (outgoing) {
    if (c->protocol == PROTOCOL_OZM) {
      creation_log(s, XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n", fn,
                   pname, c->name);
      return -1;
    }
    if (c->protocol == PROTOCOL_HTTP) c->smscop = (ozm_operation_t)3;
    if (c->protocol == PROTOCOL_SMTP) {
      c->default_charcode_text_out = 3;
      c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    }
    // The two SMSCI ends fit together: the outgoing side waits for the character that begins the
    // prompt set for the incoming side below.
    if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI)
      vbuf_set_slice(&c->waitfor, slice_t{1, ">"});
  } else if (incoming) {
    c->idletimeout = 60;
    if (c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI)
      vbuf_set_slice(&c->prompt, slice_t{2, ">\n"});
    if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_EBE ||
        c->protocol == PROTOCOL_FAX || c->protocol == PROTOCOL_DLL) {
      creation_log(s, XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n", fn,
                   pname, c->name);
      return -1;
    }
  }
  creation_log(s, XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", fn, c->name,
               incoming ? "incoming" : "outgoing", pname);

  c->tonnpi_values[0] = 3;
  c->tonnpi_values[1] = 0;
  c->tonnpi_values[2] = 5;
  c->tonnpi_values[3] = 0;
  // The two entries differ only in the middle index, 0 for the source and 1 for the destination
  // address.
  typed_address_t *src_out = &c->addressinfo[0][0][1], *dst_out = &c->addressinfo[0][1][1];
  // Runs before the setup hook, so these are starting values. For SMPP the destination gets 0/0
  // here and 1/1 in the second switch, while its source stays at 0/0 in both.
  switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
      c->default_charcode_text_in_soft = 1;
      c->default_charcode_text_out = 1;
      set_tonnpi(src_out, 0, 0);
      set_tonnpi(dst_out, 0, 0);
      break;
    case PROTOCOL_GSM:
      set_tonnpi(dst_out, 0, 0);
      break;
    default:
      break;
  }

  // A new connector gets its protocol's hooks once; an existing one keeps those it has.
  if (s->live == nullptr && s->binding != nullptr && s->binding->setup != nullptr)
    s->binding->setup(c);
  // Unlike the hook above, this is repeated for an existing connector. A binding without a version
  // string leaves the field as it was.
  if (s->binding != nullptr && s->binding->interfaceversion != nullptr)
    vbuf_set_slice(&c->interfaceversion_str,
                   slice_t{(uint32_t)strlen(s->binding->interfaceversion),
                           s->binding->interfaceversion});
  // Comes after the setup hook, so what is assigned here wins over a value the hook may have put
  // in the same field.
  switch (c->protocol) {
    case PROTOCOL_OZM:
      c->flags |= CONNECTOR_FLAG_ALLOWROUTE;
      break;
    case PROTOCOL_HTTP:
      // Stays in force unless xauth() finds an XAUTH key or gets a value other than 0.
      if (c->subprotocol == 1) c->xauth = 256;
      // Replaces the direction's time-out too, so HTTP has 30 both ways.
      c->idletimeout = 30;
      // Lifts the 160 of the reset for sending; an incoming HTTP connector keeps 160.
      if (outgoing) c->messagelength = INT_MAX;
      break;
    case PROTOCOL_UCP:
      ucp_load_maps(c, &s->info->ucp_merr_to_mers_map);
      break;
    case PROTOCOL_CIMD2:
      c->flags2 |= CONNECTOR_FLAG2_RELATIVE_VP;
      break;
    case PROTOCOL_SMPP:
      c->interfaceversion = 34;
      set_tonnpi(dst_out, 1, 1);
      c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
      break;
    case PROTOCOL_GSM:
      // The reset sets this bit for every protocol, and GSM takes it back.
      c->flags3 &= ~CONNECTOR_FLAG3_GSMNOSCA_IN;
      break;
    case PROTOCOL_EBE:
      c->idletimeout = 30;
      c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
      break;
    default:
      if (is_mms(c->protocol)) c->default_msgtype = OZM_MSGTYPE_MMS;
      break;
  }
  // Only recorded here: xauth() applies it when a user name or password is given but XAUTH comes
  // out as 0. With 0 as the fallback, as for SMPP, such a connector stays without XAUTH.
  if (c->protocol == PROTOCOL_HTTP || is_mms(c->protocol) || c->protocol == PROTOCOL_DLL)
    s->fallback_xauth = 256;
  else if (c->protocol == PROTOCOL_SMTP)
    s->fallback_xauth = 255;
  else
    s->fallback_xauth = 0;
  return 0;
}
