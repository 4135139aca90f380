// The recoding engine: examine a text once, narrow the encodings it can be written in (and the GSM
// national language tables that hold it), then write it in the most compact allowed encoding.
// Also the charcode-to-charcode conversion built on it and the UCS-2 shrinker.
//
// The examination collects the code points in blocks of 1024 (the first on the stack) while it
// counts the UTF-8 and UTF-16 sizes; the writer works from that list, so the input is read once.
// Common cases whose answer is known in advance take one direct pass instead: UTF-8 or
// ISO-8859-1 text that the default GSM tables hold (GSM is always the first choice), ISO-8859-1
// text that they do not hold for a caller that accepts ISO-8859-1 (the next choice), UTF-8 text
// for a caller that accepts only UTF-16, and a text already in the code it leaves in
// (charset_same.cc). Such a pass gives up, and the examination runs, as soon as the text turns
// out otherwise, so the results are the same either way.
// Everything is per call: reentrant, no lock.
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include "base/text/charcode.h"
#include "base/text/charset_impl.h"
#include "base/text/charset_recode_impl.h"
#include "base/text/gsmchar.h"
#include "base/log.h"

namespace {

enum class output_t { none, gsm, latin1, json, utf8, utf16, gsm_stripped, latin1_stripped, raw };

// A block of collected code points.
struct array_section_t {
  array_section_t *next = nullptr;
  uint16_t used_len = 0;
  uint32_t values[1024];
};

// The working state of one recode call.
struct recode_info_t {
  uint32_t possible_encodings = 0;
  uint8_t locking_table = 0;
  uint8_t shift_table = 0;
  uint8_t main_focus = 0;
  uint8_t secondary_focus = 0;
  uint8_t nlt_base = 0;
  uint8_t nlt_secondary = 0;
  uint32_t utf8_size = 0;
  uint32_t utf16_size = 0;
  array_section_t first;
  array_section_t *last = &first;

  recode_info_t() = default;
  recode_info_t(const recode_info_t &) = delete;
  recode_info_t &operator=(const recode_info_t &) = delete;
  ~recode_info_t() {
    for (array_section_t *s = first.next; s;) {
      array_section_t *next = s->next;
      delete s;
      s = next;
    }
  }

  template <typename F>
  void for_each(F f) const {
    for (const array_section_t *s = &first; s; s = s->next)
      for (int i = 0; i < s->used_len; i++) f(s->values[i]);
  }

  // f(values, n, out) for runs of at most 256 code points, with room for 4 output bytes each;
  // f returns the end of what it wrote.
  template <typename F>
  void for_each_run(charset_out_t &w, F f) const {
    for (const array_section_t *s = &first; s; s = s->next) {
      for (int i = 0; i < s->used_len; i += 256) {
        int n = s->used_len - i < 256 ? s->used_len - i : 256;
        w.commit(f(s->values + i, n, w.reserve(4 * n)));
      }
    }
  }
};

// A new block after a full one. Out of line: it runs once per 1024 code points.
__attribute__((noinline)) array_section_t *append_block(array_section_t *full) {
  full->used_len = 1024;
  full->next = new array_section_t;
  return full->next;
}

// No bulk copying (GSM and UCS-2 input).
inline int no_bulk(uint32_t *, int) { return 0; }

// Plain bytes for bulk copying: printable ASCII except the grave accent (which only the
// Portuguese locking table holds), and line feed and carriage return.
inline bool plain_byte(unsigned b) {
  return (b >= 0x20 && b < 0x7F && b != 0x60) || b == '\n' || b == '\r';
}

// True when none of the eight bytes of x needs a closer look: all below 0x80, none below 0x20,
// none 0x60 or 0x7F (bit tricks on all eight lanes at once).
inline bool plain_word(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  if (x & kHigh) return false;
  if ((x - 0x20 * kOnes) & ~x & kHigh) return false;  // a byte below 0x20
  return !has_zero(x ^ (0x60 * kOnes)) && !has_zero(x ^ (0x7F * kOnes));
}

// Copy the run of plain bytes at in[pos..len) into values (at most room), eight at a time while
// whole words are plain. Advances pos; returns the number copied.
inline int bulk_bytes(const unsigned char *in, int &pos, int len, uint32_t *values, int room) {
  if (pos >= len || !plain_byte(in[pos])) return 0;  // the common case inside non-ASCII text
  int n = 0;
  int limit = len - pos < room ? len - pos : room;
  const unsigned char *s = in + pos;
  while (n + 8 <= limit) {
    uint64_t x;
    memcpy(&x, s + n, 8);
    if (!plain_word(x)) break;
    for (int k = 0; k < 8; k++) values[n + k] = s[n + k];
    n += 8;
  }
  while (n < limit && plain_byte(s[n])) {
    values[n] = s[n];
    n++;
  }
  pos += n;
  return n;
}

// The examination of one text: next() yields its code points, -1 at the end. The state is kept
// in locals while the loop runs and stored back at the end.
//
// bulk(values, room) may first copy a run of plain code points (ASCII that every GSM table
// holds: nothing to narrow, nothing to count) straight into the block and return how many; the
// code point after the run then comes from next().
template <typename Next, typename Bulk>
void examine_all(recode_info_t &info, Next next, Bulk bulk) {
  uint32_t pe = info.possible_encodings;
  uint32_t focus = info.main_focus | (uint32_t(info.secondary_focus) << 8);
  const bool national = info.main_focus != (kLockDefault | kShiftDefault) ||
                        info.secondary_focus != (kLockDefault | kShiftDefault);
  // Sizes beyond one UTF-8 byte and one UTF-16 unit per code point; the base counts come from
  // the number of code points at the end, which keeps the ASCII path free of counters.
  uint32_t extra8 = 0, extra16 = 0, full_blocks = 0;
  array_section_t *block = info.last;
  int used = block->used_len;
  const int initial_used = used;
  for (;;) {
    if (used == 1024) [[unlikely]] {
      block = append_block(block);
      used = 0;
      full_blocks++;
    }
    used += bulk(block->values + used, 1024 - used);
    int32_t c = next();
    if (c < 0) break;
    uint32_t ch = static_cast<uint32_t>(c);
    if (ch >= 0x80) [[unlikely]] {
      uint32_t n = charset_utf8_size(ch);
      // Beyond U+10FFFF: no UTF form at all.
      if (!n) pe &= ~(kRecodeUtf8 | kRecodeJson | kRecodeUtf16);
      extra8 += n ? n - 1 : 0;
      extra16 += charset_utf16_size(ch) - 2;
      if (ch >= 256) pe &= ~kRecodeLatin1;
    }
    if (pe & kRecodeGsm) recode_gsm_check(pe, focus, ch, national);
    if (used == 1024) [[unlikely]] {
      block = append_block(block);
      used = 0;
      full_blocks++;
    }
    block->values[used++] = ch;
  }
  block->used_len = static_cast<uint16_t>(used);
  info.last = block;
  info.possible_encodings = pe;
  if (focus != kGsmLost) {
    info.main_focus = focus & 0xFF;
    info.secondary_focus = (focus >> 8) & 0xFF;
  }
  uint32_t count = full_blocks * 1024 + used - initial_used;
  info.utf8_size += count + extra8;
  info.utf16_size += 2 * count + extra16;
}

// Read GSM input (unpacked septets) in the locking and shift tables asked for.
void examine_gsm(recode_info_t &info, const unsigned char *p, int len) {
  const int32_t *locking = gsm_locking_table(recode_input_locking(info.locking_table));
  const int32_t *shift = gsm_shift_table(recode_input_shift(info.shift_table));
  int i = 0;
  examine_all(info, [&]() { return recode_gsm_next(p, i, len, locking, shift); }, no_bulk);
}

void examine_text(recode_info_t &info, const unsigned char *p, int len, int charcode) {
  switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1: {
      int i = 0;
      examine_all(
          info, [&]() -> int32_t { return i < len ? p[i++] : -1; },
          [&](uint32_t *values, int room) { return bulk_bytes(p, i, len, values, room); });
      break;
    }
    case CHARCODE_GSM:
      examine_gsm(info, p, len);
      break;
    case CHARCODE_UCS2: {
      conv_t conv;
      conv_init(&conv, p, len);
      examine_all(info, [&]() { return charset_read_ucs2(&conv); }, no_bulk);
      break;
    }
    case CHARCODE_UTF8: {
      int pos = 0;
      examine_all(info, [&]() { return charset_next_utf8(p, pos, len); },
      [&](uint32_t *values, int room) { return bulk_bytes(p, pos, len, values, room); });
      break;
    }
    default:
      break;
  }
}

// Choose the GSM tables and make sure that they hold every character; GSM is ruled out otherwise.
void choose_gsm_tables(recode_info_t &info, bool national) {
  recode_gsm_choice(info.main_focus | (uint32_t(info.secondary_focus) << 8), &info.nlt_base,
                    &info.nlt_secondary);
  if (!national) return;  // the default tables hold whatever passed the check
  bool held = true;
  const int base = info.nlt_base, secondary = info.nlt_secondary;
  info.for_each([&](uint32_t ch) {
    const gsmcodes_t &c = unicode_to_gsm[ch];
    if (c.base_codes[base] < 0 && c.secondary_codes[secondary] < 0) held = false;
  });
  if (!held) {
    info.possible_encodings &= ~kRecodeGsm;
    info.nlt_base = info.nlt_secondary = 0;
  }
}

output_t choose_output(const recode_info_t &info, uint32_t allowed) {
  uint32_t pe = info.possible_encodings;
  if (pe & kRecodeGsm) return output_t::gsm;
  if (pe & kRecodeLatin1) return output_t::latin1;
  if (pe & kRecodeJson) return output_t::json;
  if ((pe & kRecodeUtf8) && (pe & kRecodeUtf16)) {
    return info.utf16_size < info.utf8_size ? output_t::utf16 : output_t::utf8;
  }
  if (pe & kRecodeUtf8) return output_t::utf8;
  if (pe & kRecodeUtf16) return output_t::utf16;
  if (pe & kRecodeGsmStripped) return output_t::gsm_stripped;
  if (pe & kRecodeLatin1Stripped) return output_t::latin1_stripped;
  // Raw bytes only when the caller allows nothing else (a conversion to 8BIT or NUMERIC).
  if ((allowed & kRecodeRaw) && !(allowed & kRecodeBits)) return output_t::raw;
  return output_t::none;
}

// Stripped output: characters without a form are dropped; a gap before a character that is not
// white space becomes one space.
template <typename Form>
void write_stripped(const recode_info_t &info, charset_out_t &w, Form form) {
  bool gap = false;
  info.for_each([&](uint32_t ch) {
    char codes[2];
    int n = form(ch, codes);
    if (!n) {
      gap = true;
      return;
    }
    if (gap && !iswspace(static_cast<wint_t>(ch))) {
      w.byte(' ');
      gap = false;
    }
    for (int i = 0; i < n; i++) w.byte(codes[i]);
  });
}

void write_output(const recode_info_t &info, output_t kind, vbuf_t *out) {
  charset_out_t w(out);
  switch (kind) {
    case output_t::gsm: {
      const int base = info.nlt_base, secondary = info.nlt_secondary;
      info.for_each_run(w, [=](const uint32_t *v, int n, char8_t *d) {
        for (int i = 0; i < n; i++) d = recode_put_gsm(d, v[i], base, secondary);
        return d;
      });
      break;
    }
    case output_t::latin1:
    case output_t::raw:
      info.for_each_run(w, [](const uint32_t *v, int n, char8_t *d) {
        for (int i = 0; i < n; i++)
          if (v[i] < 256) *d++ = static_cast<char8_t>(v[i]);
        return d;
      });
      break;
    case output_t::json:
      w.flush();
      info.for_each([&](uint32_t ch) { vbuf_append_json_from_ucs2_char(out, ch); });
      break;
    case output_t::utf8:
      info.for_each_run(w, [](const uint32_t *v, int n, char8_t *d) {
        for (int i = 0; i < n; i++) d = charset_put_utf8(d, v[i]);
        return d;
      });
      break;
    case output_t::utf16:
      info.for_each_run(w, [](const uint32_t *v, int n, char8_t *d) {
        for (int i = 0; i < n; i++) d = charset_put_utf16(d, v[i]);
        return d;
      });
      break;
    case output_t::gsm_stripped:
      write_stripped(info, w,
                     [](uint32_t ch, char codes[2]) { return gsm_default_form(ch, codes); });
      break;
    case output_t::latin1_stripped:
      write_stripped(info, w, [](uint32_t ch, char codes[2]) {
        codes[0] = static_cast<char>(ch);
        return ch < 256 ? 1 : 0;
      });
      break;
    case output_t::none:
      break;
  }
}

const int kOutputCharcode[] = {
    /* none */ 0,
    /* gsm */ CHARCODE_GSM,
    /* latin1 */ CHARCODE_LATIN1,
    /* json */ CHARCODE_UTF8,
    /* utf8 */ CHARCODE_UTF8,
    /* utf16 */ CHARCODE_UCS2,
    /* gsm_stripped */ CHARCODE_GSM,
    /* latin1_stripped */ CHARCODE_LATIN1,
    /* raw */ CHARCODE_8BIT,
};

// GSM with the default tables is the first choice whenever it holds the text, and most texts are
// such. For UTF-8 and ISO-8859-1 input without national tables this one pass writes the GSM codes
// straight away, without the list of code points. It gives up at the first character without a
// default form, or when the codes outgrow buf, and the full examination runs instead.
constexpr int kDirectMax = 1024;

// The GSM codes of the text into buf (kDirectMax bytes): their number, or one of the two answers
// below when the text needs the full examination. *max_ch receives the largest code point.
constexpr int kDirectTooLong = -1;  // the codes outgrow buf
constexpr int kDirectNoGsm = -2;    // a character without a default form: GSM cannot hold it
int gsm_direct(const unsigned char *p, int len, bool utf8, char8_t *buf, uint32_t *max_ch) {
  char8_t *d = buf;
  char8_t *const last = buf + kDirectMax - 2;  // room for one escape pair
  uint32_t max = 0;
  int pos = 0;
  while (pos < len) {
    if (d > last) return kDirectTooLong;
    int32_t c = utf8 ? charset_next_utf8(p, pos, len) : p[pos++];
    if (c < 0) break;  // a malformed sequence ends the text
    uint32_t ch = static_cast<uint32_t>(c);
    if (ch >= GSM_REVERSE_LIMIT) return kDirectNoGsm;
    char8_t *next = recode_put_gsm(d, ch, 0, 0);  // the default tables
    if (next == d) return kDirectNoGsm;
    d = next;
    if (ch > max) max = ch;
  }
  *max_ch = max;
  return static_cast<int>(d - buf);
}

// A UTF-8 text for a caller that accepts UTF-16 and nothing more compact: the one pass writes
// the UTF-16 form into buf (2 * kDirectMax bytes). Returns its length, or -1 when the text needs
// the full examination (a value beyond U+10FFFF, or more than buf holds).
int utf16_direct(const unsigned char *p, int len, char8_t *buf) {
  char8_t *d = buf;
  char8_t *const last = buf + 2 * kDirectMax - 4;  // room for one surrogate pair
  int pos = 0;
  while (pos < len) {
    if (d > last) return -1;
    int32_t c = charset_next_utf8(p, pos, len);
    if (c < 0) break;  // a malformed sequence ends the text
    if (c >= 0x110000) return -1;
    d = charset_put_utf16(d, static_cast<uint32_t>(c));
  }
  return static_cast<int>(d - buf);
}

// The direct passes that know the answer for this text, or -1 (nothing written, params as they
// were) when the examination must run. possible: the caller's encodings with the stripped bits.
int recode_direct(const unsigned char *p, int len, int src_charcode, vbuf_t *out,
                  recode_params_t *params, uint32_t possible) {
  const uint32_t allowed = params->allowed_output_encodings;
  const bool bytes = src_charcode == CHARCODE_UNKNOWN || src_charcode == CHARCODE_8BIT ||
                     src_charcode == CHARCODE_LATIN1;
  if (src_charcode == CHARCODE_GSM || src_charcode == CHARCODE_UCS2 || bytes) {
    int result = recode_same(p, len, src_charcode, out, params, possible);
    if (result >= 0) return result;
  }

  if ((allowed & kRecodeGsm) && !params->use_national_tables &&
      (bytes || src_charcode == CHARCODE_UTF8)) {
    char8_t direct[kDirectMax];
    uint32_t max_ch = 0;
    int n = gsm_direct(p, len, !bytes, direct, &max_ch);
    if (n >= 0) {
      // Every code point has a GSM form, hence a UTF form; Latin-1 needs them below 256.
      if (max_ch >= 256) possible &= ~kRecodeLatin1;
      params->allowed_output_encodings = possible;
      params->nlt_base = params->nlt_secondary = 0;
      if (n) vbuf_append2(out, direct, n);
      return CHARCODE_GSM;
    }
    if (n == kDirectNoGsm && bytes && (allowed & kRecodeLatin1)) {
      // ISO-8859-1 comes next and holds every byte: the text goes out as it came.
      params->allowed_output_encodings = possible & ~kRecodeGsm;
      params->nlt_base = params->nlt_secondary = 0;
      if (len > 0) vbuf_append2(out, p, len);
      return CHARCODE_LATIN1;
    }
  }

  if ((allowed & kRecodeBits) == kRecodeUtf16 && src_charcode == CHARCODE_UTF8) {
    char8_t direct[2 * kDirectMax];
    int n = utf16_direct(p, len, direct);
    if (n >= 0) {
      params->allowed_output_encodings = possible;  // UTF-16 holds every value
      params->nlt_base = params->nlt_secondary = 0;
      if (n) vbuf_append2(out, direct, n);
      return CHARCODE_UCS2;
    }
  }
  return -1;
}

int recode_run(const void *text, int len, int src_charcode, vbuf_t *out, recode_params_t *params,
               bool direct) {
  if (!params) return -1;
  const uint32_t allowed = params->allowed_output_encodings;
  uint32_t possible = allowed;
  if (allowed & kRecodeGsm) possible |= kRecodeGsmStripped;
  if (allowed & kRecodeLatin1) possible |= kRecodeLatin1Stripped;

  if (!text || len < 0) len = 0;
  if (thread_loglevel >= XLOG_DEBUG2)
    xlog(XLOG_DEBUG2, "%s: examining %d bytes in charcode %d (%s)\n", "recode", len, src_charcode,
         charset_name(src_charcode));
  const unsigned char *p = static_cast<const unsigned char *>(text);
  if (direct && out) {
    int result = recode_direct(p, len, src_charcode, out, params, possible);
    if (result >= 0) return result;
  }

  recode_info_t info;  // the first block of code points lives in this frame
  info.possible_encodings = possible;
  info.main_focus = info.secondary_focus =
      params->use_national_tables ? (kLockAll | kShiftAll) : (kLockDefault | kShiftDefault);
  info.locking_table = params->locking_table;
  info.shift_table = params->shift_table;
  examine_text(info, p, len, src_charcode);

  if (info.possible_encodings & kRecodeGsm) choose_gsm_tables(info, params->use_national_tables);
  params->allowed_output_encodings = info.possible_encodings;
  params->nlt_base = info.nlt_base;
  params->nlt_secondary = info.nlt_secondary;

  output_t kind = choose_output(info, allowed);
  if (kind != output_t::gsm) params->nlt_base = params->nlt_secondary = 0;
  if (out) write_output(info, kind, out);
  return kOutputCharcode[static_cast<int>(kind)];
}

}  // namespace

int recode(const void *text, int len, int src_charcode, vbuf_t *out, recode_params_t *params) {
  return recode_run(text, len, src_charcode, out, params, true);
}

int recode_full(const void *text, int len, int src_charcode, vbuf_t *out,
                recode_params_t *params) {
  return recode_run(text, len, src_charcode, out, params, false);
}

int xstrcharset2(const void *text, int len, int src_charcode, int dest_charcode, vbuf_t *out) {
  if (!out) return -1;
  if (src_charcode == dest_charcode) {
    if (text && len > 0) vbuf_append2(out, text, len);
    return dest_charcode;
  }
  recode_params_t params = {};
  switch (dest_charcode) {
    case CHARCODE_UNKNOWN: params.allowed_output_encodings = kRecodeGsm | kRecodeLatin1; break;
    case CHARCODE_GSM: params.allowed_output_encodings = kRecodeGsm; break;
    case CHARCODE_8BIT:
    case CHARCODE_NUMERIC: params.allowed_output_encodings = kRecodeRaw; break;
    case CHARCODE_LATIN1: params.allowed_output_encodings = kRecodeLatin1; break;
    case CHARCODE_UCS2: params.allowed_output_encodings = kRecodeUtf16; break;
    case CHARCODE_UTF8: params.allowed_output_encodings = kRecodeUtf8; break;
    default: params.allowed_output_encodings = 0; break;
  }
  return recode(text, len, src_charcode, out, &params);
}

vbuf_t *xstrcharset(const void *text, int len, int src_charcode, int dest_charcode) {
  vbuf_t *out = vbuf_create(len > 0 ? len : 0, 0);
  xstrcharset2(text, len, src_charcode, dest_charcode, out);
  return out;
}

int xstrshrink(const void *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode) {
  if (newmsg) *newmsg = nullptr;
  if (!msg || !newmsg || msglen < 0 || (msglen & 1)) return -1;
  vbuf_t work;
  vbuf_init3(&work, msglen, 0);
  conv_t conv;
  conv_init(&conv, msg, msglen);
  bool fits = true;
  {
    charset_out_t w(&work);
    for (;;) {
      int at = conv.pos;
      int32_t ch = charset_read_ucs2(&conv);
      if (ch < 0) break;
      if (desired_charcode == CHARCODE_GSM) {
        char codes[2];
        int n = gsm_default_form(static_cast<uint32_t>(ch), codes);
        if (!n) {
          xlog(XLOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n", "xstrshrink", at,
               ch);
          fits = false;
          break;
        }
        for (int i = 0; i < n; i++) w.byte(codes[i]);
      } else if (ch < 256) {
        w.byte(ch);
      } else if (desired_charcode == CHARCODE_LATIN1 && ch == 0x20AC) {
        w.byte(0xA4);  // the euro sign takes the place of the currency sign
      } else {
        fits = false;
        break;
      }
    }
  }
  if (!fits) {
    vbuf_freeptr(&work);
    return -1;
  }
  int n = static_cast<int>(vbuf_length(&work));
  char *result = static_cast<char *>(malloc(n + 1));
  if (!result) {
    vbuf_freeptr(&work);
    return -1;
  }
  memcpy(result, vbuf_notnull(&work), n);
  result[n] = 0;
  vbuf_freeptr(&work);
  *newmsg = result;
  if (newlen) *newlen = n;
  if (newcharcode) *newcharcode = desired_charcode;
  return 0;
}
