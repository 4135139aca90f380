// recode's direct passes for a text that leaves in the code it came in: GSM 7-bit to GSM 7-bit,
// UCS-2 to UTF-16, and bytes to ISO-8859-1 or raw. The split of every outgoing message converts
// its text for sending, and most texts are held in their sending code already.
//
// Each pass first decides, without writing, whether the full examination would choose the same
// code and what it would report (the encodings still possible, the national tables); only then
// does it write, mostly one append of the input itself. Where that cannot be known cheaply (bytes
// from 0x80 in GSM, byte-order marks, surrogates out of order, a text another code would take)
// the pass gives up and the examination runs. The tests compare both roads on edge inputs.
//
// The class table of the GSM bytes is built once, on first use, from the tables that
// gsm_tables_init fills before main (a function-local static: thread-safe); everything else is
// per call.
#include <string.h>

#include "base/text/charset_recode_impl.h"

namespace {

// ---- GSM ----

// The class of an unpacked GSM byte read in the default tables.
constexpr uint8_t kClassSpecial = 0x01;  // an escape, or a code whose character is not written back
                                         // as that code
constexpr uint8_t kClassWide = 0x02;     // its character is from U+0100 (no ISO-8859-1 form)
constexpr uint8_t kClassNarrows = 0x04;  // its character is not in every national table
constexpr uint8_t kClassInvalid = 0x08;  // from 0x80: the examination skips and logs it

struct gsm_classes_t {
  uint8_t of[256];
  uint8_t printable;  // the classes of 0x20..0x7F together
};

const gsm_classes_t &gsm_classes() {
  static const gsm_classes_t table = [] {
    gsm_classes_t t = {};
    for (int b = 0; b < 256; b++) {
      uint8_t cls = 0;
      int32_t ch = b < 128 ? gsm_to_unicode[b] : GSM_NOCHAR;
      if (b >= 128) {
        cls = kClassInvalid;
      } else if (ch < 0 || ch >= GSM_REVERSE_LIMIT || unicode_to_gsm[ch].base_codes[0] != b) {
        cls = kClassSpecial;
      } else {
        if (ch >= 256) cls |= kClassWide;
        if (gsm_table_bits[ch] != kEverywhere) cls |= kClassNarrows;
      }
      t.of[b] = cls;
    }
    for (int b = 0x20; b < 0x80; b++) t.printable |= t.of[b];
    return t;
  }();
  return table;
}

// Sixteen bytes at a time (SSE2 on x86-64, NEON elsewhere; the compiler picks).
typedef int8_t i8x16 __attribute__((vector_size(16)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

template <typename V>
inline bool any_lane(V mask) {
  uint64_t w[2];
  memcpy(w, &mask, sizeof w);
  return (w[0] | w[1]) != 0;
}

// Whether one of the 16 * n bytes at p is not printable ASCII: as signed bytes, 0x20..0x7F are
// the ones from 0x20.
template <int n>
inline bool unprintable(const unsigned char *p) {
  i8x16 v[n];
  memcpy(v, p, sizeof v);
  auto m = v[0] < 0x20;
  for (int k = 1; k < n; k++) m |= v[k] < 0x20;
  return any_lane(m);
}

// The classes of the bytes of p together. 64 or 16 at a time while the bytes are printable
// ASCII, whose classes are known together.
uint8_t gsm_class_of_text(const gsm_classes_t &classes, const unsigned char *p, int len) {
  uint8_t acc = 0;
  bool printable = false;
  int i = 0;
  while (i + 64 <= len && !unprintable<4>(p + i)) i += 64;
  if (i > 0) printable = true;
  for (; i + 16 <= len; i += 16) {
    if (!unprintable<1>(p + i)) {
      printable = true;
      continue;
    }
    for (int k = 0; k < 16; k++) acc |= classes.of[p[i + k]];
    if (acc & kClassInvalid) return acc;
  }
  for (; i < len; i++) acc |= classes.of[p[i]];
  return printable ? acc | classes.printable : acc;
}

// GSM text in the tables of params for a caller that accepts GSM. The examination would keep GSM
// (every character comes from GSM tables) unless national tables narrow the sets away from the
// input's tables; the pass takes the text when the tables chosen are the input's own, so that
// every character is written back in the tables it was read in.
int gsm_same(const unsigned char *p, int len, vbuf_t *out, recode_params_t *params,
             uint32_t possible) {
  const bool national = params->use_national_tables;
  const int locking_lang = recode_input_locking(params->locking_table);
  const int shift_lang = recode_input_shift(params->shift_table);
  const bool default_tables = locking_lang == 0 && shift_lang == 0;
  if (!default_tables && !national) return -1;  // written in the default tables: other codes
  const int32_t *locking = default_tables ? gsm_to_unicode : gsm_locking_table(locking_lang);
  const int32_t *shift = default_tables ? gsm_to_iso88591_2 : gsm_shift_table(shift_lang);

  const gsm_classes_t &classes = gsm_classes();
  uint8_t acc = 0;
  if (default_tables) {
    acc = gsm_class_of_text(classes, p, len);
  } else {
    for (int i = 0; i < len; i++)
      if (p[i] >= 0x80) acc = kClassInvalid;
  }
  if (acc & kClassInvalid) return -1;

  // Read the characters when the bytes alone do not tell: escapes, national tables.
  const bool special = !default_tables || (acc & kClassSpecial);
  bool walk = special || (national && (acc & kClassNarrows));
  uint8_t nlt_base = 0, nlt_secondary = 0;
  if (walk) {
    uint32_t pe = kRecodeGsm, focus = national ? kFocusNational : kFocusDefault;
    if (!special) {
      // Plain codes in the default tables: each byte is its character, and only the characters
      // that some table lacks narrow the sets.
      for (int i = 0; i < len && (pe & kRecodeGsm); i++)
        if (classes.of[p[i]] & kClassNarrows)
          recode_gsm_check(pe, focus, static_cast<uint32_t>(gsm_to_unicode[p[i]]), national);
    } else {
      bool wide = false;
      int i = 0;
      for (int32_t ch;
           (pe & kRecodeGsm) && (ch = recode_gsm_next(p, i, len, locking, shift)) >= 0;) {
        if (ch >= 256) wide = true;
        recode_gsm_check(pe, focus, static_cast<uint32_t>(ch), national);
      }
      acc = wide ? kClassWide : 0;
    }
    if (!(pe & kRecodeGsm)) return -1;
    recode_gsm_choice(focus, &nlt_base, &nlt_secondary);
    if (nlt_base != locking_lang || nlt_secondary != shift_lang) return -1;
  }
  // The chosen tables are the input's and hold every character read in them (a locking code
  // comes back from the locking table, a shift code from the shift table), so GSM stays.

  if (acc & kClassWide) possible &= ~kRecodeLatin1;
  params->allowed_output_encodings = possible;
  params->nlt_base = nlt_base;
  params->nlt_secondary = nlt_secondary;
  if (!special) {
    if (len > 0) vbuf_append2(out, p, len);  // every code is written back as itself
    return CHARCODE_GSM;
  }

  // Runs of plain codes are copied; escapes and the other codes go through their characters.
  charset_out_t w(out);
  int i = 0;
  while (i < len) {
    int start = i;
    if (default_tables)
      while (i < len && !(classes.of[p[i]] & kClassSpecial)) i++;
    for (int run = i - start; run > 0;) {
      int n = run < charset_out_t::kSize ? run : charset_out_t::kSize;
      char8_t *d = w.reserve(n);
      memcpy(d, p + i - run, n);
      w.commit(d + n);
      run -= n;
    }
    if (i >= len) break;
    int32_t ch = recode_gsm_next(p, i, len, locking, shift);
    if (ch < 0) break;
    w.commit(recode_put_gsm(w.reserve(2), static_cast<uint32_t>(ch), nlt_base, nlt_secondary));
  }
  return CHARCODE_GSM;
}

// ---- UCS-2 ----

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Whether one of the 8 * n big-endian units in the 16 * n bytes at p is a surrogate, a byte-order
// mark or a reversed mark: the units the reader does not return as they stand.
template <int n>
inline bool special_units(const unsigned char *p) {
  // A surrogate's first byte is D8..DF: in memory order the low byte of a lane on this machine.
  constexpr uint16_t kMask = kLittleEndian ? 0x00F8 : 0xF800;
  constexpr uint16_t kWant = kLittleEndian ? 0x00D8 : 0xD800;
  u16x8 v[n];
  memcpy(v, p, sizeof v);
  // FEFF and FFFE are each other's byte swap: the pair is found in either byte order.
  auto m = (v[0] == 0xFEFF) | (v[0] == 0xFFFE) | ((v[0] & kMask) == kWant);
  for (int k = 1; k < n; k++) m |= (v[k] == 0xFEFF) | (v[k] == 0xFFFE) | ((v[k] & kMask) == kWant);
  return any_lane(m);
}

inline uint32_t unit_at(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }

// UCS-2 text for a caller that accepts UTF-16, when the examination would choose UTF-16: GSM and
// ISO-8859-1 cannot hold it (or are not allowed), JSON is not allowed, and UTF-8 is not allowed
// or longer. Big-endian text without marks, whose surrogates come in pairs high then low, is
// then written back as it stands (an odd last byte is no unit and is left out).
int ucs2_same(const unsigned char *p, int len, vbuf_t *out, recode_params_t *params,
              uint32_t possible) {
  const uint32_t allowed = params->allowed_output_encodings;
  if (!(allowed & kRecodeUtf16) || (allowed & kRecodeJson)) return -1;
  const bool national = params->use_national_tables;
  const int units = len / 2;
  uint32_t pe = possible;
  uint32_t focus = national ? kFocusNational : kFocusDefault;
  uint32_t utf8 = 0;
  const bool count_utf8 = (allowed & kRecodeUtf8) != 0;
  int k = 0;
  while (k < units) {
    if (!count_utf8 && !(pe & (kRecodeGsm | kRecodeLatin1))) {
      // Nothing left to decide but the units' shape: look for the special ones in words.
      while (k + 32 <= units && !special_units<4>(p + 2 * k)) k += 32;
      while (k + 8 <= units && !special_units<1>(p + 2 * k)) k += 8;
      if (k + 8 > units) {
        for (; k < units; k++) {
          uint32_t u = unit_at(p + 2 * k);
          if ((u >= 0xD800 && u <= 0xDFFF) || u == 0xFEFF || u == 0xFFFE) break;
        }
        if (k >= units) break;
      }
    }
    uint32_t u = unit_at(p + 2 * k);
    uint32_t ch = u;
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (u >= 0xDC00 || k + 1 >= units) return -1;
      uint32_t lo = unit_at(p + 2 * k + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return -1;
      ch = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      k += 2;
    } else if (u == 0xFEFF || u == 0xFFFE) {
      return -1;
    } else {
      k += 1;
    }
    utf8 += charset_utf8_size(ch);
    if (ch >= 256) pe &= ~kRecodeLatin1;
    if (pe & kRecodeGsm) recode_gsm_check(pe, focus, ch, national);
  }
  // GSM and ISO-8859-1 come before UTF-16; UTF-8 wins a tie.
  if (pe & (kRecodeGsm | kRecodeLatin1)) return -1;
  const uint32_t even = static_cast<uint32_t>(units) * 2;
  if (count_utf8 && !(even < utf8)) return -1;

  params->allowed_output_encodings = pe;  // every unit has a UTF form
  params->nlt_base = params->nlt_secondary = 0;
  if (even > 0) vbuf_append2(out, p, static_cast<int>(even));
  return CHARCODE_UCS2;
}

// ---- bytes ----

// ISO-8859-1 (or unknown, or 8-bit) bytes for a caller that accepts ISO-8859-1 but not GSM: every
// byte is a character below 256, so ISO-8859-1 is chosen and written as the input. The same for a
// caller that accepts raw bytes and nothing recode decides.
int bytes_same(const unsigned char *p, int len, vbuf_t *out, recode_params_t *params,
               uint32_t possible) {
  const uint32_t allowed = params->allowed_output_encodings;
  int result;
  if ((allowed & kRecodeLatin1) && !(allowed & kRecodeGsm))
    result = CHARCODE_LATIN1;
  else if ((allowed & kRecodeRaw) && !(allowed & kRecodeBits))
    result = CHARCODE_8BIT;
  else
    return -1;
  params->allowed_output_encodings = possible;  // every byte has every form but GSM's
  params->nlt_base = params->nlt_secondary = 0;
  if (len > 0) vbuf_append2(out, p, len);
  return result;
}

}  // namespace

int recode_same(const unsigned char *p, int len, int src_charcode, vbuf_t *out,
                recode_params_t *params, uint32_t possible) {
  switch (src_charcode) {
    case CHARCODE_GSM:
      if (!(params->allowed_output_encodings & kRecodeGsm)) return -1;
      return gsm_same(p, len, out, params, possible);
    case CHARCODE_UCS2:
      return ucs2_same(p, len, out, params, possible);
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
      return bytes_same(p, len, out, params, possible);
    default:
      return -1;
  }
}
