// The pieces of recode that its examination and its direct passes share (internal header).
//
// recode narrows the GSM candidate tables one code point at a time; the direct passes for a text
// already in the code it leaves in (charset_same.cc) must narrow them exactly as the examination
// does, so both use the steps below. Everything here is per call: no state, no lock.
#ifndef KIV_BASE_CHARSET_RECODE_IMPL_H
#define KIV_BASE_CHARSET_RECODE_IMPL_H

#include <stdint.h>

#include "base/text/charcode.h"
#include "base/text/charset_impl.h"
#include "base/text/gsmchar.h"
#include "base/log.h"

constexpr uint32_t kRecodeGsm = OZM_ENCODING_GSM_DEFAULT;
constexpr uint32_t kRecodeUtf8 = OZM_ENCODING_UTF8;
constexpr uint32_t kRecodeUtf16 = OZM_ENCODING_UTF16;
constexpr uint32_t kRecodeLatin1 = OZM_ENCODING_LATIN1;
constexpr uint32_t kRecodeJson = OZM_ENCODING_UTF8_JSON;
constexpr uint32_t kRecodeRaw = OZM_ENCODING_RAW;
constexpr uint32_t kRecodeGsmStripped = OZM_ENCODING_GSM_STRIPPED;
constexpr uint32_t kRecodeLatin1Stripped = OZM_ENCODING_LATIN1_STRIPPED;
// The bits recode itself decides; the others belong to the drivers and pass through.
constexpr uint32_t kRecodeBits = kRecodeGsm | kRecodeUtf8 | kRecodeUtf16 | kRecodeLatin1 |
                                 kRecodeJson | kRecodeGsmStripped | kRecodeLatin1Stripped;

// Candidate table sets: locking tables (default, Turkish, Portuguese) and shift tables (default
// extension, Turkish, Spanish, Portuguese). Spanish has no locking table, so 0x04 is never set.
constexpr uint8_t kLockDefault = 0x01, kLockTurkish = 0x02, kLockPortuguese = 0x08;
constexpr uint8_t kLockAll = 0x0B;
constexpr uint8_t kShiftDefault = 0x10, kShiftAll = 0xF0;
constexpr uint8_t kEverywhere = 0xFF;  // gsm_table_bits: every locking or every shift table

// The candidate sets travel as one word: the main set in bits 0-7, the second set in bits 8-15;
// kGsmLost when GSM cannot hold the text any more.
constexpr uint32_t kGsmLost = 0x10000;
constexpr uint32_t kFocusDefault = (kLockDefault | kShiftDefault) * 0x101u;
constexpr uint32_t kFocusNational = (kLockAll | kShiftAll) * 0x101u;

// Narrow the candidate sets by one code point held by the tables in `bits`. The sets travel by
// value so that the examination keeps them in registers.
inline __attribute__((always_inline)) uint32_t recode_gsm_narrow(uint32_t focus, uint8_t bits) {
  uint8_t main = focus & 0xFF, second = (focus >> 8) & 0xFF;
  uint8_t l = bits & kLockAll;
  uint8_t s = bits & kShiftAll;
  if (!l && !s) return kGsmLost;
  if (!l) {
    main &= s | kLockAll;
    second &= s | kLockAll;
  } else if (!s) {
    main &= l | kShiftAll;
    second &= l | kShiftAll;
  } else if (!(main & s)) {
    main &= l | kShiftAll;
    second &= l | kShiftAll;
    if (!(main & kLockAll) && !(second & kLockAll)) return kGsmLost;
  } else if (!(second & l)) {
    main &= s | kLockAll;
    second &= s | kLockAll;
    if (!(main & kShiftAll) && !(second & kShiftAll)) return kGsmLost;
  } else {
    main &= l | kShiftAll;
    second &= s | kLockAll;
  }
  if (!(main & kLockAll) && !(second & kShiftAll)) return kGsmLost;
  // A table left in the sets must still hold the character; otherwise there is nothing to write
  // for it (the characters of the Portuguese locking table alone, without national tables).
  if (!((main | second) & bits)) return kGsmLost;
  return main | (uint32_t(second) << 8);
}

// The GSM step of the examination for one code point: clears kRecodeGsm in *pe when the tables
// can no longer hold the text. national: the sets started with every table.
inline __attribute__((always_inline)) void recode_gsm_check(uint32_t &pe, uint32_t &focus,
                                                            uint32_t ch, bool national) {
  if (ch >= GSM_REVERSE_LIMIT) {
    pe &= ~kRecodeGsm;
    return;
  }
  uint8_t bits = gsm_table_bits[ch];
  if (bits == kEverywhere) return;  // held everywhere: nothing changes
  if (!national) {
    // With the default tables alone the sets never narrow: GSM holds the text while the default
    // alphabet or its extension holds every character.
    if (!(bits & (kLockDefault | kShiftDefault))) pe &= ~kRecodeGsm;
    return;
  }
  focus = recode_gsm_narrow(focus, bits);
  if (focus == kGsmLost) pe &= ~kRecodeGsm;
}

// The tables chosen from the final sets: the main set, or the second where the main one holds no
// locking table; in it the lowest-numbered language of each kind (0 when none).
inline void recode_gsm_choice(uint32_t focus, uint8_t *nlt_base, uint8_t *nlt_secondary) {
  static constexpr uint8_t kLockBits[4] = {kLockDefault, kLockTurkish, 0, kLockPortuguese};
  uint8_t main = focus & 0xFF, second = (focus >> 8) & 0xFF;
  uint8_t set = (main & kLockAll) ? main : second;
  *nlt_base = *nlt_secondary = 0;
  for (uint8_t lang = 4; lang-- > 0;) {
    if (set & kLockBits[lang]) *nlt_base = lang;
    if (set & (kShiftDefault << lang)) *nlt_secondary = lang;
  }
}

// The effective input tables of GSM text: locking 1 or 3, else the default alphabet (Spanish
// locks to it); shift 1..3, else the default extension.
inline int recode_input_locking(uint8_t locking_table) {
  return locking_table == 1 || locking_table == 3 ? locking_table : 0;
}
inline int recode_input_shift(uint8_t shift_table) { return shift_table <= 3 ? shift_table : 0; }

// The next code point of unpacked GSM text at p[*i..len) read in the given tables, or -1 at the
// end. A byte from 0x80 is skipped (and logged); an escape makes the next byte be read in the
// shift table, falling back to the locking table; escape escape (reserved) reads as a space; a
// trailing escape and a code without a character give nothing.
inline __attribute__((always_inline)) int32_t recode_gsm_next(const unsigned char *p, int &i,
                                                              int len, const int32_t *locking,
                                                              const int32_t *shift) {
  bool escaped = false;
  while (i < len) {
    unsigned b = p[i++];
    if (b >= 0x80) {
      xlog(XLOG_DEBUG2, "%s: read invalid gsm byte 0x%02x\n", "recode", b);
      continue;
    }
    int32_t ch;
    if (escaped) {
      escaped = false;
      ch = shift[b];
      if (ch < 0) ch = locking[b];
      if (ch == GSM_ESCAPE) ch = ' ';
    } else {
      ch = locking[b];
      if (ch == GSM_ESCAPE) {
        escaped = true;
        continue;
      }
    }
    if (ch >= 0) return ch;
  }
  return -1;
}

// The GSM codes of one code point in the chosen tables at d (room for 2): its code in the
// locking table, else the escape and its code in the shift table, else nothing. Returns the end.
inline char8_t *recode_put_gsm(char8_t *d, uint32_t ch, int base, int secondary) {
  const gsmcodes_t &c = unicode_to_gsm[ch];
  if (c.base_codes[base] >= 0) {
    *d++ = static_cast<char8_t>(c.base_codes[base]);
  } else if (c.secondary_codes[secondary] >= 0) {
    d[0] = GSM_ESC_CODE;
    d[1] = static_cast<char8_t>(c.secondary_codes[secondary]);
    d += 2;
  }
  return d;
}

// The direct passes for a text already in (or, for bytes, kept as) the code it leaves in: GSM to
// GSM, UCS-2 to UTF-16, bytes to ISO-8859-1 or raw. `possible` is the working set of encodings
// (the caller's, with the stripped bits added). When the answer is known to be the one of the
// full examination, appends the text to out, fills params and returns the charcode written;
// returns -1 otherwise, having written nothing and left params as they were.
int recode_same(const unsigned char *p, int len, int src_charcode, vbuf_t *out,
                recode_params_t *params, uint32_t possible);

// recode without any direct pass: always the full examination. For the tests and benchmarks
// that compare the two roads.
int recode_full(const void *text, int len, int src_charcode, vbuf_t *out, recode_params_t *params);

#endif  // KIV_BASE_CHARSET_RECODE_IMPL_H
