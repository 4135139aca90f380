// The connector event log: the decision whether an event is written, its text line in the file
// "connector.<name>", and the message and PDU forms of the call. The SQL row is in
// log/eventlog_db.cc.
//
// A line reads: time stamp, " (" instance ") ", the event name, " OK" or " ERR", the detail list
// in parentheses when it has items, then the message's options, each as " " name ":" value.
// The line is built in a 2048-byte buffer on the stack, so an event without long options
// allocates nothing besides its record. The connector's level is read with one atomic load; the
// logger writes the line holding only this file's lock, so the event lines of different
// connectors do not wait for each other. A record belongs to the calling thread and is freed here
// in every case. While passwords are hidden, a password option (and a custom option named like
// one) shows as "*" and the user information of a URL in the reason as "***".
#include <string.h>

#include <charconv>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text/hexpairs.h"
#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "config/confmask.h"
#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/send/qepdu.h"
#include "message/db.h"
#include "message/ozm.h"
#include "message/option/qe_walk.h"
#include "message/queuetype.h"

const char *const connectorevents[CONNECTOR_EVENT_COUNT] = {
    "CONNECT", "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",   "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE"};

namespace {

// Detail words of the record's flags, in the order of the line.
struct flag_word {
  int bit;
  const char *word;
};
constexpr flag_word kFlagWords[] = {
    {0x10, "begin"}, {0x20, "end"},  {0x40, "query"},        {0x80, "delete"},
    {0x200, "modify"}, {0x4, "dlr"}, {0x8, "notification"},  {0x2, "orphaned"},
};

// Options whose value the line shows in hexadecimal.
bool shown_in_hex(int key) {
  switch (key) {
    case OZM_KEY_UDH:
    case OZM_KEY_KEYWORD:
    case OZM_KEY_REFERENCES:
    case OZM_KEY_QUOTEDREPLY:
    case OZM_KEY_ITSSESSIONINFO:
    case OZM_KEY_XSER_EXTRA:
    case OZM_KEY_SMPP_PDU_HEADER:
    case OZM_KEY_SMPP_PDU_BODY:
    case OZM_KEY_SMPP_DLR_TEXT:
    case OZM_KEY_ORIGINAL_UDH:
    case OZM_KEY_HTTP_HEADERS:
      return true;
    default:
      return false;
  }
}

const char *event_name(connector_event_t event) {
  if (event < 0 || event >= CONNECTOR_EVENT_COUNT) return nullptr;
  return connectorevents[event];
}

// The option numbers as three decimal digits, made at compile time.
struct key_digits {
  char text[1000][3] = {};
  constexpr key_digits() {
    for (int k = 0; k < 1000; k++) {
      text[k][0] = (char)('0' + k / 100);
      text[k][1] = (char)('0' + k / 10 % 10);
      text[k][2] = (char)('0' + k % 10);
    }
  }
};
constexpr key_digits kKeyDigits{};

struct line_ctx {
  vbuf_t *out;
  QE *qe;
  int lognames;    // LOG_NAMES: keywords instead of numbers
  int logmessage;  // LOGMESSAGE: bytes of the message shown
  bool zero;       // a custom option put a zero byte into the line (the only way one gets in)
};

// A value as text: a string's bytes, a number's own text when it has one, else its decimal form
// (in scratch).
slice_t value_text(const qe_value_t *v, char scratch[24]) {
  if (v->text != nullptr && (v->len > 0 || v->type == OZM_TYPE_STRING)) return {v->len, v->text};
  if (v->type == OZM_TYPE_STRING || v->type == OZM_TYPE_NONE) return {0, nullptr};
  char *end = std::to_chars(scratch, scratch + 24, v->num).ptr;
  return {static_cast<uint32_t>(end - scratch), scratch};
}

// A custom option as name "=" URL-encoded value; while passwords are hidden, one whose name is a
// password's as name "=*". A value that is not in the packed form (name length, name, value)
// is taken as "name=value".
void print_custom(vbuf_t *out, slice_t all) {
  uint32_t namelen = all.len > 0 ? static_cast<unsigned char>(all.ptr[0]) : 0;
  bool packed = all.len > 0 && namelen + 1 <= all.len;
  slice_t name = {0, all.ptr}, value = {0, nullptr};
  if (packed) {
    name = {namelen, all.ptr + 1};
    value = {all.len - 1 - namelen, all.ptr + 1 + namelen};
  } else if (const char *eq = static_cast<const char *>(memchr(all.ptr, '=', all.len))) {
    name.len = static_cast<uint32_t>(eq - all.ptr);
  }
  if (hide_passwords && conf_is_password_keyword(name)) {
    vbuf_append_slice(out, name);
    vbuf_append2(out, "=*", 2);
  } else if (packed) {
    vbuf_append_slice(out, name);
    vbuf_appendbyte(out, '=');
    vbuf_appendurldata2(out, value.ptr, static_cast<int>(value.len));
  } else {
    vbuf_append_slice(out, all);
  }
}

// Room for n more bytes at the end of the line; the cursor there.
inline char *line_room(vbuf_t *out, uint32_t n) {
  if ((uint64_t)out->len + n + 1 >= out->size) vbuf_ensure(out, (int)n);
  return out->ptr + out->len;
}

// Upper-case hexadecimal of n bytes at p (the message is shown so in every line): sixteen bytes
// at a time where the vector unit has SSE2, the rest by the table.
inline char *put_hex(char *p, const char *bytes, uint32_t n) {
  const unsigned char *in = reinterpret_cast<const unsigned char *>(bytes);
  uint32_t i = 0;
#ifdef __SSE2__
  const __m128i low4 = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0'), letters = _mm_set1_epi8('A' - '0' - 10);
  auto digits = [&](__m128i nib) {
    __m128i over = _mm_and_si128(_mm_cmpgt_epi8(nib, nine), letters);
    return _mm_add_epi8(_mm_add_epi8(nib, zero), over);
  };
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(x, 4), low4));
    __m128i lo = digits(_mm_and_si128(x, low4));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  for (; i < n; i++) memcpy(p + 2 * i, kHexPairs.text[in[i]], 2);
  return p + 2 * n;
}

// Whether a word of eight bytes holds a zero byte.
inline bool has_zero_byte(uint64_t w) {
  return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

// Copies n bytes of s to p up to the first zero byte, eight at a time; the bytes copied. p has
// room for n bytes.
inline uint32_t copy_to_nul(char *p, const char *s, uint32_t n) {
  uint32_t i = 0;
  uint64_t w;
  for (; i + 8 <= n; i += 8) {
    memcpy(&w, s + i, 8);
    if (has_zero_byte(w)) break;
    memcpy(p + i, &w, 8);
  }
  if (i < n && i >= 8 && i + 8 > n) {  // the tail as the last word, overlapping the one before
    memcpy(&w, s + n - 8, 8);
    if (!has_zero_byte(w)) {
      memcpy(p + n - 8, &w, 8);
      return n;
    }
  }
  for (; i < n && s[i] != 0; i++) p[i] = s[i];
  return i;
}

// One option of the message, written straight into the line: the room for the whole option is
// made once, so a piece costs a copy, not an append.
inline void print_option(line_ctx *ctx, const qe_value_t &v) {
  int key = v.key;
  if (key == OZM_KEY_HEADER || key == OZM_KEY_MESSAGE_NOT_PERSISTED) return;
  if (key == OZM_KEY_MESSAGE && ctx->logmessage == 0) return;
  char scratch[24];
  slice_t text = value_text(&v, scratch);
  if (text.len == 0) return;
  vbuf_t *out = ctx->out;
  slice_t kw = ctx->lognames ? ozm_getkeyword(key) : slice_t{};
  // blank, name (a keyword, or a number of up to 11 characters), colon, the value as hexadecimal
  // at most, and for the message " 017:" with its length
  uint32_t name = kw.len > 11 ? kw.len : 11;
  char *p = line_room(out, 1 + name + 1 + 2 * text.len + 5 + 11);
  *p++ = ' ';
  if (kw.len > 0) {
    memcpy(p, kw.ptr, kw.len);
    p += kw.len;
  } else if (key >= 0 && key < 1000) {
    memcpy(p, kKeyDigits.text[key], 3);
    p += 3;
  } else {
    p = std::to_chars(p, p + 11, key).ptr;
  }
  *p++ = ':';
  if (hide_passwords && connector_option_is_secret(key)) {
    *p++ = '*';
  } else if (key == OZM_KEY_MESSAGE) {
    int total = qe_option_getint(ctx->qe, OZM_KEY_MESSAGELEN, 0);
    int shown = total < ctx->logmessage ? total : ctx->logmessage;  // none for a negative one
    if (shown > static_cast<int>(text.len)) shown = static_cast<int>(text.len);
    if (shown > 0) p = put_hex(p, text.ptr, (uint32_t)shown);
    memcpy(p, " 017:", 5);
    p = std::to_chars(p + 5, p + 16, total).ptr;
  } else if (shown_in_hex(key)) {
    p = put_hex(p, text.ptr, text.len);
  } else if (key == OZM_KEY_CUSTOM_OPTION) {
    uint32_t from = out->len = (uint32_t)(p - out->ptr);
    print_custom(out, text);
    if (memchr(out->ptr + from, 0, out->len - from) != nullptr) ctx->zero = true;
    return;
  } else {
    // The logger writes the line as a string: a value ends at its first zero byte, so the later
    // options and the line feed stay.
    p += text.ptr == scratch ? (memcpy(p, scratch, text.len), text.len)
                             : copy_to_nul(p, text.ptr, text.len);
  }
  out->len = (uint32_t)(p - out->ptr);
  *p = 0;
}

// The reason with the user information of any URL in it hidden while passwords are hidden.
void append_reason(vbuf_t *out, const char *reason) {
  if (!hide_passwords || strstr(reason, "://") == nullptr) {
    vbuf_append(out, reason);
    return;
  }
  const char *p = reason;
  while (*p != 0) {
    size_t blanks = strspn(p, " \t");
    vbuf_append2(out, p, (int)blanks);
    p += blanks;
    size_t word = strcspn(p, " \t");
    slice_t w = {(uint32_t)word, p};
    if (word > 0 && memmem(p, word, "://", 3) != nullptr) {
      size_t lead = strspn(p, "[(<\"'`");  // quoting or brackets in front of the address stay
      if (lead > word) lead = word;
      vbuf_append2(out, p, (int)lead);
      url_mask_userinfo(slice_t{(uint32_t)(word - lead), p + lead}, out);
    } else {
      vbuf_append_slice(out, w);
    }
    p += word;
  }
}


// The line of logdata_printon; true when it may hold a zero byte (the logger then ends it there).
bool print_line(connectorchild_t *cc, connector_event_t event, logdata_t *ld, vbuf_t *out,
                time_t *now) {
  connector_t *c = cc->connector;
  uint32_t start = vbuf_length(out);
  bool zero = false;
  char stamp[32];
  int n = log_gettime(stamp, now);
  const char *name = event_name(event);
  if (out->maxlen == 0 && n > 0 && n <= 32) {
    // The usual case, written straight into the line: the stamp, " (" and the instance (up to
    // 11 characters), ") ", the event name or number (up to 11), " OK" or " ERR".
    char *p = line_room(out, 32 + 2 + 11 + 2 + 11 + 4);
    memcpy(p, stamp, 32);  // what follows the stamp is overwritten next
    p += n - 1;
    memcpy(p, " (", 2);
    p = std::to_chars(p + 2, p + 13, cc->instance).ptr;
    memcpy(p, ") ", 2);
    p += 2;
    if (name != nullptr) {
      size_t len = strlen(name);
      memcpy(p, name, len);
      p += len;
    } else {
      p = std::to_chars(p, p + 11, (int)event).ptr;
    }
    if (ld->flags & 0x1) {
      memcpy(p, " OK", 3);
      p += 3;
    } else {
      memcpy(p, " ERR", 4);
      p += 4;
    }
    *p = 0;
    out->len = (uint32_t)(p - out->ptr);
    out->flags |= VBUF_SET;
  } else {
    vbuf_append2(out, stamp, n - 1);
    vbuf_append2(out, " (", 2);
    vbuf_appendint(out, cc->instance);
    vbuf_append2(out, ") ", 2);
    if (name != nullptr)
      vbuf_append(out, name);
    else
      vbuf_appendint(out, event);
    if (ld->flags & 0x1)
      vbuf_append2(out, " OK", 3);
    else
      vbuf_append2(out, " ERR", 4);
  }

  // The detail list: items separated by ",", in parentheses after a blank when there is any.
  uint32_t list = vbuf_length(out);
  auto item = [&]() {
    vbuf_append2(out, vbuf_length(out) == list ? " (" : ",", vbuf_length(out) == list ? 2 : 1);
  };
  for (const flag_word &f : kFlagWords) {
    if ((ld->flags & f.bit) == 0) continue;
    item();
    vbuf_append(out, f.word);
  }
  QE *qe = ld->qe;
  if (ld->qepdu != nullptr) {
    if (qe == nullptr) qe = ld->qepdu->qe;
    item();
    vbuf_append2(out, "pdu=", 4);
    vbuf_appendint(out, ld->qepdu->seqno);
    vbuf_appendbyte(out, '/');
    vbuf_appendint(out, qe_option_getint(qe, OZM_KEY_PDUSEQMAX, 0));
  }
  if (ld->reason != nullptr) {
    item();
    vbuf_append2(out, "info=\"", 6);
    vbuf_appendint(out, ld->errcode);
    vbuf_appendbyte(out, ' ');
    append_reason(out, ld->reason);
    vbuf_appendbyte(out, '"');
  } else if ((ld->flags & 0x1) == 0) {
    item();
    vbuf_append2(out, "info=\"", 6);
    vbuf_appendint(out, ld->errcode);
    vbuf_appendbyte(out, '"');
  }
  if (vbuf_length(out) != list) vbuf_appendbyte(out, ')');

  vbuf_append2(&ld->notebuf, vbuf_notnull(out) + start, (int)(vbuf_length(out) - start));

  if (qe != nullptr && c != nullptr) {
    line_ctx ctx = {out, qe, (c->flags3 & CONNECTOR_FLAG3_LOG_NAMES) != 0, c->logmessage, false};
    qe_walk::foreach_value(qe, [&ctx](const qe_value_t &v) { print_option(&ctx, v); });
    // The options are written without the line's length limit; what is past it is cut here, as
    // each append would have cut it.
    if (out->maxlen != 0 && out->len > out->maxlen) out->len = out->maxlen;
    while (out->len > start && out->ptr[out->len - 1] == 0) out->len--;
    out->ptr[out->len] = 0;
    zero = ctx.zero;
  }
  vbuf_appendbyte(out, '\n');
  return zero;
}

}  // namespace

void logdata_printon(connectorchild_t *cc, connector_event_t event, logdata_t *ld, vbuf_t *out,
                     time_t *now) {
  if (cc == nullptr || ld == nullptr || out == nullptr) return;
  print_line(cc, event, ld, out, now);
}

void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *logdata) {
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr || logdata == nullptr ||
      (c->protodriver != nullptr && (c->protodriver->flags & PROTODRIVER_NO_EVENTLOG) != 0) ||
      connector_get_loglevels(c, nullptr) < level) {
    logdata_free(logdata);
    return;
  }
  char buf[2048];
  vbuf_t line;
  vbuf_initbuf(&line, buf, sizeof buf);
  time_t now = 0;
  if (print_line(cc, event, logdata, &line, &now))
    xlogconnector(XLOG_FAC_CONNECTOR, c->name, c->rotate_params, vbuf_notnull(&line), now);
  else
    xlogconnector2(XLOG_FAC_CONNECTOR, c->name, c->rotate_params, vbuf_notnull(&line),
                   vbuf_length(&line), now);
  vbuf_freeptr(&line);
  if (globalprofile != nullptr && (c->logdb_mask & (int)(1u << ((unsigned)event % 32))) != 0)
    logdata_savedb(cc, event, logdata, now);
  logdata_free(logdata);
}

void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *logdata) {
  if (logdata == nullptr) return;
  logdata->qe = qe;
  switch (qe_option_getint(qe, OZM_KEY_MSGTYPE, 0)) {
    case OZM_MSGTYPE_DLR: logdata->flags |= 0x4; break;
    case OZM_MSGTYPE_QUERY_RESP: logdata->flags |= 0x40; break;
    case OZM_MSGTYPE_DELETE_RESP: logdata->flags |= 0x80; break;
    case OZM_MSGTYPE_MODIFY: logdata->flags |= 0x200; break;
    case OZM_MSGTYPE_TUNNEL_DLR:
      logdata_free(logdata);
      return;
    default: break;
  }
  connector_log(XLOG_INFO, event, cc, logdata);
}

void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *logdata) {
  if (logdata == nullptr) return;
  logdata->qepdu = qepdu;
  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qepdu != nullptr ? qepdu->qe : nullptr, logdata);
}
