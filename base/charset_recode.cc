// The recoding engine: examine a text once, narrow the encodings it can be written in (and the GSM
// national language tables that hold it), then write it in the most compact allowed encoding.
// Also the charcode-to-charcode conversion built on it and the UCS-2 shrinker.
//
// The examination collects the code points in blocks of 1024 (the first on the stack) while it
// counts the UTF-8 and UTF-16 sizes; the writer works from that list, so the input is read once.
// Everything is per call: reentrant, no lock.
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include "base/charset_impl.h"
#include "base/gsmchar.h"
#include "base/log.h"
#include "message/ozm.h"

namespace {

constexpr uint32_t kGsm = OZM_ENCODING_GSM_DEFAULT;
constexpr uint32_t kUtf8 = OZM_ENCODING_UTF8;
constexpr uint32_t kUtf16 = OZM_ENCODING_UTF16;
constexpr uint32_t kLatin1 = OZM_ENCODING_LATIN1;
constexpr uint32_t kJson = OZM_ENCODING_UTF8_JSON;
constexpr uint32_t kRaw = OZM_ENCODING_RAW;
constexpr uint32_t kGsmStripped = OZM_ENCODING_GSM_STRIPPED;
constexpr uint32_t kLatin1Stripped = OZM_ENCODING_LATIN1_STRIPPED;
// The bits recode itself decides; the others belong to the drivers and pass through.
constexpr uint32_t kRecodeBits =
    kGsm | kUtf8 | kUtf16 | kLatin1 | kJson | kGsmStripped | kLatin1Stripped;

// Candidate table sets: locking tables (default, Turkish, Portuguese) and shift tables (default
// extension, Turkish, Spanish, Portuguese). Spanish has no locking table, so 0x04 is never set.
constexpr uint8_t kLockDefault = 0x01, kLockTurkish = 0x02, kLockPortuguese = 0x08;
constexpr uint8_t kLockAll = 0x0B;
constexpr uint8_t kShiftDefault = 0x10, kShiftAll = 0xF0;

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

  void collect(uint32_t ch) {
    if (last->used_len == 1024) {
      last->next = new array_section_t;
      last = last->next;
    }
    last->values[last->used_len++] = ch;
  }

  template <typename F>
  void for_each(F f) const {
    for (const array_section_t *s = &first; s; s = s->next)
      for (int i = 0; i < s->used_len; i++) f(s->values[i]);
  }
};

inline uint8_t locking_bits(const gsmcodes_t &c) {
  return (c.base_codes[0] >= 0 ? kLockDefault : 0) | (c.base_codes[1] >= 0 ? kLockTurkish : 0) |
         (c.base_codes[3] >= 0 ? kLockPortuguese : 0);
}

inline uint8_t shift_bits(const gsmcodes_t &c) {
  uint8_t s = 0;
  for (int lang = 0; lang < 4; lang++)
    if (c.secondary_codes[lang] >= 0) s |= static_cast<uint8_t>(kShiftDefault << lang);
  return s;
}

// Narrow the candidate sets by one code point; false when GSM cannot hold it any more.
bool gsm_check(uint8_t &main, uint8_t &second, uint32_t ch) {
  if (ch >= GSM_REVERSE_LIMIT) return false;
  const gsmcodes_t &codes = unicode_to_gsm[ch];
  uint8_t l = locking_bits(codes);
  uint8_t s = shift_bits(codes);
  if (!l && !s) return false;
  if (l == kLockAll || s == kShiftAll) return true;  // held everywhere
  if (!l) {
    main &= s | kLockAll;
    second &= s | kLockAll;
  } else if (!s) {
    main &= l | kShiftAll;
    second &= l | kShiftAll;
  } else if (!(main & s)) {
    main &= l | kShiftAll;
    second &= l | kShiftAll;
    if (!(main & kLockAll) && !(second & kLockAll)) return false;
  } else if (!(second & l)) {
    main &= s | kLockAll;
    second &= s | kLockAll;
    if (!(main & kShiftAll) && !(second & kShiftAll)) return false;
  } else {
    main &= l | kShiftAll;
    second &= s | kLockAll;
  }
  if (!(main & kLockAll) && !(second & kShiftAll)) return false;
  // A table left in the sets must still hold the character; otherwise there is nothing to write
  // for it (the characters of the Portuguese locking table alone, without national tables).
  return ((main | second) & (l | s)) != 0;
}

void examine(recode_info_t &info, uint32_t ch) {
  uint32_t pe = info.possible_encodings;
  if (pe & (kUtf8 | kJson)) {
    uint32_t n = charset_utf8_size(ch);
    if (n)
      info.utf8_size += n;
    else
      pe &= ~(kUtf8 | kJson);
  }
  if (pe & kUtf16) {
    if (ch < 0x110000)
      info.utf16_size += charset_utf16_size(ch);
    else
      pe &= ~kUtf16;
  }
  if (ch >= 256) pe &= ~kLatin1;
  if ((pe & kGsm) && !gsm_check(info.main_focus, info.secondary_focus, ch)) pe &= ~kGsm;
  info.possible_encodings = pe;
  info.collect(ch);
}

// Read GSM input (unpacked septets) in the locking and shift tables asked for.
void examine_gsm(recode_info_t &info, const unsigned char *p, int len) {
  const int32_t *locking = gsm_locking_table(info.locking_table == 1 || info.locking_table == 3
                                                 ? info.locking_table
                                                 : 0);
  const int32_t *shift = gsm_shift_table(info.shift_table);
  bool escaped = false;
  for (int i = 0; i < len; i++) {
    unsigned b = p[i];
    if (b >= 0x80) {
      xlog(XLOG_DEBUG2, "%s: read invalid gsm byte 0x%02x\n", "recode", b);
      continue;
    }
    int32_t ch;
    if (escaped) {
      escaped = false;
      ch = shift[b];
      if (ch < 0) ch = locking[b];
      if (ch == GSM_ESCAPE) ch = ' ';  // escape escape: reserved, shown as a space
    } else {
      ch = locking[b];
      if (ch == GSM_ESCAPE) {
        escaped = true;
        continue;
      }
    }
    if (ch >= 0) examine(info, static_cast<uint32_t>(ch));
  }
}

void examine_text(recode_info_t &info, const unsigned char *p, int len, int charcode) {
  switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
      for (int i = 0; i < len; i++) examine(info, p[i]);
      break;
    case CHARCODE_GSM:
      examine_gsm(info, p, len);
      break;
    case CHARCODE_UCS2: {
      conv_t conv;
      conv_init(&conv, p, len);
      for (int32_t ch; (ch = charset_read_ucs2(&conv)) >= 0;) examine(info, uint32_t(ch));
      break;
    }
    case CHARCODE_UTF8: {
      int pos = 0;
      for (int32_t ch; (ch = charset_read_utf8(p, pos, len)) >= 0;) examine(info, uint32_t(ch));
      break;
    }
    default:
      break;
  }
}

// Lowest-numbered language whose bit is in the set (bits for languages 0..3 from `first` up).
uint8_t lowest_language(uint8_t set, const uint8_t bits[4]) {
  for (uint8_t lang = 0; lang < 4; lang++)
    if (set & bits[lang]) return lang;
  return 0;
}

// Choose the GSM tables and make sure that they hold every character; GSM is ruled out otherwise.
void choose_gsm_tables(recode_info_t &info, bool national) {
  static const uint8_t kLockBits[4] = {kLockDefault, kLockTurkish, 0, kLockPortuguese};
  static const uint8_t kShiftBits[4] = {0x10, 0x20, 0x40, 0x80};
  uint8_t set = (info.main_focus & kLockAll) ? info.main_focus : info.secondary_focus;
  info.nlt_base = lowest_language(set, kLockBits);
  info.nlt_secondary = lowest_language(set, kShiftBits);
  if (!national) return;  // the default tables hold whatever passed the check
  bool held = true;
  const int base = info.nlt_base, secondary = info.nlt_secondary;
  info.for_each([&](uint32_t ch) {
    const gsmcodes_t &c = unicode_to_gsm[ch];
    if (c.base_codes[base] < 0 && c.secondary_codes[secondary] < 0) held = false;
  });
  if (!held) {
    info.possible_encodings &= ~kGsm;
    info.nlt_base = info.nlt_secondary = 0;
  }
}

output_t choose_output(const recode_info_t &info, uint32_t allowed) {
  uint32_t pe = info.possible_encodings;
  if (pe & kGsm) return output_t::gsm;
  if (pe & kLatin1) return output_t::latin1;
  if (pe & kJson) return output_t::json;
  if ((pe & kUtf8) && (pe & kUtf16)) {
    return info.utf16_size < info.utf8_size ? output_t::utf16 : output_t::utf8;
  }
  if (pe & kUtf8) return output_t::utf8;
  if (pe & kUtf16) return output_t::utf16;
  if (pe & kGsmStripped) return output_t::gsm_stripped;
  if (pe & kLatin1Stripped) return output_t::latin1_stripped;
  // Raw bytes only when the caller allows nothing else (a conversion to 8BIT or NUMERIC).
  if ((allowed & kRaw) && !(allowed & kRecodeBits)) return output_t::raw;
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
      info.for_each([&](uint32_t ch) {
        const gsmcodes_t &c = unicode_to_gsm[ch];
        if (c.base_codes[base] >= 0) {
          w.byte(c.base_codes[base]);
        } else if (c.secondary_codes[secondary] >= 0) {
          w.byte(GSM_ESC_CODE);
          w.byte(c.secondary_codes[secondary]);
        }
      });
      break;
    }
    case output_t::latin1:
    case output_t::raw:
      info.for_each([&](uint32_t ch) {
        if (ch < 256) w.byte(static_cast<int>(ch));
      });
      break;
    case output_t::json:
      w.flush();
      info.for_each([&](uint32_t ch) { vbuf_append_json_from_ucs2_char(out, ch); });
      break;
    case output_t::utf8:
      info.for_each([&](uint32_t ch) { w.utf8(ch); });
      break;
    case output_t::utf16:
      info.for_each([&](uint32_t ch) { w.utf16(ch); });
      break;
    case output_t::gsm_stripped:
      write_stripped(info, w, [](uint32_t ch, char codes[2]) { return gsm_default_form(ch, codes); });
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

}  // namespace

int recode(const void *text, int len, int src_charcode, vbuf_t *out, recode_params_t *params) {
  if (!params) return -1;
  recode_info_t info;  // the first block of code points lives in this frame
  uint32_t allowed = params->allowed_output_encodings;
  info.possible_encodings = allowed;
  if (allowed & kGsm) info.possible_encodings |= kGsmStripped;
  if (allowed & kLatin1) info.possible_encodings |= kLatin1Stripped;
  info.main_focus = info.secondary_focus =
      params->use_national_tables ? (kLockAll | kShiftAll) : (kLockDefault | kShiftDefault);
  info.locking_table = params->locking_table;
  info.shift_table = params->shift_table;

  if (!text || len < 0) len = 0;
  if (thread_loglevel >= XLOG_DEBUG2)
    xlog(XLOG_DEBUG2, "%s: examining %d bytes in charcode %d (%s)\n", "recode", len, src_charcode,
         charset_name(src_charcode));
  examine_text(info, static_cast<const unsigned char *>(text), len, src_charcode);

  if (info.possible_encodings & kGsm) choose_gsm_tables(info, params->use_national_tables);
  params->allowed_output_encodings = info.possible_encodings;
  params->nlt_base = info.nlt_base;
  params->nlt_secondary = info.nlt_secondary;

  output_t kind = choose_output(info, allowed);
  if (kind != output_t::gsm) params->nlt_base = params->nlt_secondary = 0;
  if (out) write_output(info, kind, out);
  return kOutputCharcode[static_cast<int>(kind)];
}

int xstrcharset2(const void *text, int len, int src_charcode, int dest_charcode, vbuf_t *out) {
  if (!out) return -1;
  if (src_charcode == dest_charcode) {
    if (text && len > 0) vbuf_append2(out, text, len);
    return dest_charcode;
  }
  recode_params_t params = {};
  switch (dest_charcode) {
    case CHARCODE_UNKNOWN: params.allowed_output_encodings = kGsm | kLatin1; break;
    case CHARCODE_GSM: params.allowed_output_encodings = kGsm; break;
    case CHARCODE_8BIT:
    case CHARCODE_NUMERIC: params.allowed_output_encodings = kRaw; break;
    case CHARCODE_LATIN1: params.allowed_output_encodings = kLatin1; break;
    case CHARCODE_UCS2: params.allowed_output_encodings = kUtf16; break;
    case CHARCODE_UTF8: params.allowed_output_encodings = kUtf8; break;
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
