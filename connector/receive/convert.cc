// The conversion core of message texts: which output forms a text may take on a connector, when it
// is copied unchanged, and the steps after the recoder (quoted reply, mapping, substitutions,
// forced charcode).
//
// The recoder of the base library does the character work; this file only chooses its parameters
// and applies the connector's settings around it. The flag words are read once per conversion.
#include <stdarg.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/convert_int.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "policy/mapping.h"

namespace {

int connector_level_check(void *obj, int flags) {
  return connector_logcheck(static_cast<connector_t *>(obj), flags);
}

const char *name_of(const connector_t *c) { return c != nullptr ? c->name : ""; }

// What a unicode original may still be written as when it must not be downgraded.
constexpr uint32_t kUnicodeForms = OZM_ENCODING_UTF8 | OZM_ENCODING_UTF16 |
                                   OZM_ENCODING_UTF8_JSON | OZM_ENCODING_RAW | OZM_ENCODING_HEX;

bool is_unicode(int charcode) { return charcode == CHARCODE_UCS2 || charcode == CHARCODE_UTF8; }

// Whether the recoder can read text in that charcode; it writes nothing for any other.
bool readable(int charcode) {
  switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
    case CHARCODE_UCS2:
    case CHARCODE_UTF8: return true;
    default: return false;
  }
}

uint32_t restrict_unicode(connector_t *c, bool dbg, const char *fn, int original, uint32_t allowed,
                          const int flags[CONNECTOR_FLAGS_NWORDS]) {
  if (!is_unicode(original) || !(flags[1] & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE)) return allowed;
  allowed &= kUnicodeForms;
  if (original == CHARCODE_UCS2 && (allowed & OZM_ENCODING_UTF16)) allowed &= ~OZM_ENCODING_UTF8;
  if (original == CHARCODE_UTF8 && (allowed & OZM_ENCODING_UTF8)) allowed &= ~OZM_ENCODING_UTF16;
  if (dbg)
    conv_log(c, XLOG_DEBUG2, "%s: %s restricting original unicode to to one of 0x%02x\n", fn,
             name_of(c), allowed);
  return allowed;
}

// UTF-8 text in GSM codes of the chosen national locking (base) and single shift (secondary)
// tables; a character neither table holds becomes a space.
void utf8_to_gsm_tables(slice_t text, int base, int secondary, vbuf_t *out) {
  conv_t conv;
  conv_init(&conv, text.ptr, (int)text.len);
  for (int32_t ch; (ch = get_utf8(&conv)) >= 0;) {
    if (ch < GSM_REVERSE_LIMIT) {
      const gsmcodes_t &codes = unicode_to_gsm[ch];
      if (codes.base_codes[base] >= 0) {
        vbuf_appendbyte(out, codes.base_codes[base]);
        continue;
      }
      if (codes.secondary_codes[secondary] >= 0) {
        vbuf_appendbyte(out, GSM_ESC_CODE);
        vbuf_appendbyte(out, codes.secondary_codes[secondary]);
        continue;
      }
    }
    vbuf_appendbyte(out, ' ');
  }
}

// The quoted reply: two line feeds, the separator (Latin-1), a line feed and the quoted text
// (UTF-8), all written in the form of the text before them: charcode, national tables and JSON
// escaping.
void append_quoted_reply(connector_t *c, slice_t quoted, int charcode, uint32_t allowed,
                         const recode_params_t &params, vbuf_t *out) {
  if (charcode <= 0) return;  // the text itself could not be written
  vbuf_t block;
  vbuf_init0(&block);
  vbuf_append(&block, "\n\n");
  slice_t sep = connector_option_get_slice(c, OZM_KEY_QUOTEDREPLY_SEPARATOR);
  if (sep.ptr != nullptr && sep.len > 0)
    xstrcharset2(sep.ptr, (int)sep.len, CHARCODE_LATIN1, CHARCODE_UTF8, &block);
  else
    vbuf_append(&block, CONNECTOR_QUOTEDREPLY_SEPARATOR_DEFAULT);
  vbuf_appendbyte(&block, '\n');
  vbuf_append_slice(&block, quoted);
  slice_t all = slice_from_vbuf(&block);
  if (charcode == CHARCODE_GSM && (params.nlt_base != 0 || params.nlt_secondary != 0)) {
    utf8_to_gsm_tables(all, params.nlt_base & 3, params.nlt_secondary & 3, out);
  } else if (charcode == CHARCODE_UTF8 && (allowed & OZM_ENCODING_UTF8_JSON)) {
    // The recoder writes UTF-8 JSON-escaped whenever that form is allowed.
    recode_params_t json = {};
    json.allowed_output_encodings = OZM_ENCODING_UTF8_JSON;
    recode(all.ptr, (int)all.len, CHARCODE_UTF8, out, &json);
  } else {
    xstrcharset2(all.ptr, (int)all.len, CHARCODE_UTF8, charcode, out);
  }
  vbuf_freeptr(&block);
}

// out = the result of a rewriting step when it applied.
void take(vbuf_t *out, vbuf_t *work) {
  vbuf_init(out);
  vbuf_appendbuf(out, work);
}

void set_national_tables(QE *qe, const recode_params_t &params) {
  if (qe->udh == nullptr) qe->udh = udh_create(0);
  if (qe->udh == nullptr) return;
  if (params.nlt_base != 0) qe->udh->locking_table = params.nlt_base;
  if (params.nlt_secondary != 0) qe->udh->shift_table = params.nlt_secondary;
}

}  // namespace

bool conv_logging(const connector_t *connector, int flags) {
  if ((flags & XLOG_FAC_MASK) == 0) flags |= XLOG_FAC_CONNECTOR;
  auto *c = const_cast<connector_t *>(connector);
  return (c != nullptr && connector_logcheck(c, flags)) || log_should_log(flags);
}

void conv_log(connector_t *connector, int flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (connector == nullptr) {
    vxlog(flags, format, ap);
  } else {
    if ((flags & XLOG_FAC_MASK) == 0) flags |= XLOG_FAC_CONNECTOR;
    vxlog_cb3(connector_level_check, connector, &connector->name_buf, connector->rotate_params,
              flags, format, ap);
  }
  va_end(ap);
}

bool recode_keep_it(int src_charcode, const recode_params_t *params, mappingtype_t direction) {
  if (params == nullptr) return false;
  const uint32_t allowed = params->allowed_output_encodings;
  if (params->locking_table != 0 || params->shift_table != 0) return false;
  if (src_charcode == CHARCODE_8BIT && (allowed & OZM_ENCODING_HEX)) return true;
  if (allowed & (OZM_ENCODING_UTF8_JSON | OZM_ENCODING_HEX)) return false;
  if (src_charcode == CHARCODE_8BIT) return true;
  if (src_charcode == CHARCODE_LATIN1 && allowed == OZM_ENCODING_LATIN1) return true;
  if (src_charcode == CHARCODE_GSM && allowed == OZM_ENCODING_GSM_DEFAULT) return true;
  if (direction == MAPPINGTYPE_OUT) return false;
  switch (src_charcode) {
    case CHARCODE_GSM: return (allowed & OZM_ENCODING_GSM_DEFAULT) != 0;
    case CHARCODE_LATIN1: return (allowed & OZM_ENCODING_LATIN1) != 0;
    case CHARCODE_UCS2: return (allowed & OZM_ENCODING_UTF16) != 0;
    case CHARCODE_UTF8: return (allowed & OZM_ENCODING_UTF8) != 0;
    default: return src_charcode < 0;
  }
}

int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             uint32_t allowed, mappingtype_t direction, const void *text, int len,
                             vbuf_t *out) {
  return conv_formatmessage(connector, qe, src_charcode, dest_charcode, allowed, direction, text,
                            len, out, conv_logging(connector, XLOG_DEBUG2));
}

int conv_formatmessage(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                       uint32_t allowed, mappingtype_t direction, const void *text, int len,
                       vbuf_t *out, bool dbg) {
  static const char fn[] = "connector_formatmessage2";
  if (out == nullptr) return -1;
  vbuf_init(out);
  if (text == nullptr || len < 0) len = 0;
  connector_t *c = connector;
  const char *name = name_of(c);
  // One read of each word for the whole conversion (each a single atomic load, no lock: every
  // store to a registered connector's words is atomic).
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  if (c != nullptr) {
    flags[0] = __atomic_load_n(&c->flags, __ATOMIC_RELAXED);
    flags[1] = __atomic_load_n(&c->flags2, __ATOMIC_RELAXED);
    flags[2] = __atomic_load_n(&c->flags3, __ATOMIC_RELAXED);
  }
  const bool outgoing = direction == MAPPINGTYPE_OUT;

  if (dbg) {
    conv_log(c, XLOG_DEBUG2,
             "%s: %s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s\n", fn,
             name, src_charcode, charset_name(src_charcode),
             qe_option_getint(qe, OZM_KEY_CHARCODE, 0), dest_charcode,
             (flags[1] & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no");
    conv_log(c, XLOG_DEBUG2, "%s: %s from charcode %d (%s) to one of 0x%02x\n", fn, name,
             src_charcode, charset_name(src_charcode), allowed);
  }

  int original = qe_option_getint(qe, OZM_KEY_ORIGINAL_CHARCODE, CONNECTOR_UNSET);
  if (original == CONNECTOR_UNSET) original = src_charcode;
  if (dbg)
    conv_log(c, XLOG_DEBUG2, "%s: %s original charcode is %d (%s)\n", fn, name, original,
             charset_name(original));
  allowed = restrict_unicode(c, dbg, fn, original, allowed, flags);

  recode_params_t params = {};
  params.use_national_tables = (flags[2] & CONNECTOR_FLAG3_NLT_SUPPORT) != 0;
  params.allowed_output_encodings = allowed;
  if (qe != nullptr && qe->udh != nullptr) {
    // The recoder decides the tables anew.
    params.locking_table = qe->udh->locking_table;
    params.shift_table = qe->udh->shift_table;
    qe->udh->locking_table = qe->udh->shift_table = 0;
  }

  int result;
  const char *forced = connector_foption_get(c, OZM_KEY_MESSAGE);
  if (forced != nullptr) {
    vbuf_append(out, forced);
    result = dest_charcode;
  } else if (recode_keep_it(src_charcode, &params, direction)) {
    int n = len;
    if (src_charcode == CHARCODE_UCS2) n &= ~1;
    vbuf_append2(out, text, n);
    result = src_charcode;
  } else {
    int read_as = src_charcode;
    if (!readable(src_charcode)) {
      // A charcode the recoder cannot read (a driver's value, NUMERIC digits): the bytes are read
      // as they are rather than dropped.
      read_as = CHARCODE_UNKNOWN;
      if (src_charcode != CHARCODE_NUMERIC)
        conv_log(c, XLOG_WARNING, "%s: %s unknown charcode %d, text read as bytes\n", fn, name,
                 src_charcode);
    }
    result = recode(text, len, read_as, out, &params);
    if (result == CHARCODE_GSM && (params.nlt_base != 0 || params.nlt_secondary != 0)) {
      if (dbg)
        conv_log(c, XLOG_DEBUG2, "%s: %s nlt base %d secondary %d\n", fn, name, params.nlt_base,
                 params.nlt_secondary);
      if (qe != nullptr) set_national_tables(qe, params);
    }
  }
  if (dbg)
    conv_log(c, XLOG_DEBUG2, "%s: %s encoded %d bytes into %d bytes in charset %d (%s)\n", fn,
             name, len, (int)vbuf_length(out), result, charset_name(result));

  if ((is_unicode(src_charcode) && (flags[0] & CONNECTOR_FLAG_NOUCS2MAPPING)) ||
      (src_charcode == CHARCODE_8BIT && (flags[0] & CONNECTOR_FLAG_NOBINARYMAPPING)))
    return result;

  if (outgoing) {
    slice_t quoted = qe_option_get_slice(qe, OZM_KEY_QUOTEDREPLY);
    if (quoted.ptr != nullptr) append_quoted_reply(c, quoted, result, allowed, params, out);
  }

  if (c != nullptr && (c->mapping != nullptr || c->regexp_message != nullptr)) {
    vbuf_t work;
    vbuf_init3(&work, vbuf_length(out) > 512 ? 2 * (int)vbuf_length(out) : 1024, 0);
    if (c->mapping != nullptr && mapping_apply(c->mapping, direction, out, &work) >= 0)
      take(out, &work);
    vbuf_init(&work);
    if (c->regexp_message != nullptr && sublist_exec(c->regexp_message, out, &work) > 0)
      take(out, &work);
    vbuf_freeptr(&work);
  }

  if (outgoing && c != nullptr && c->force_charcode != CONNECTOR_UNSET && c->force_charcode >= 0) {
    conv_log(c, XLOG_DEBUG2, "%s: %s overriding with FORCE_CHARCODE %d\n", fn, name,
             c->force_charcode);
    result = c->force_charcode;
  }
  return result;
}
