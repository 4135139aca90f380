// Inline readers and the output buffer of the character-set converters (internal header).
//
// The readers are the bodies of get_utf8 and get_ucs2, inlined into the conversion loops.
// charset_out_t collects converted bytes in a buffer on the caller's stack and hands them to the
// vbuf in pieces, so a conversion costs one vbuf append per kilobyte rather than one per character.
// The vbuf's length limit applies as with any append. One writer belongs to one call frame.
#ifndef KIV_BASE_CHARSET_IMPL_H
#define KIV_BASE_CHARSET_IMPL_H

#include <stdint.h>

#include "base/text/gsmchar.h"
#include "base/vbuftype.h"

// The next code point of UTF-8 text at in[pos..len), or -1 at the end or at a malformed sequence
// (pos then stays at the bad byte). Values are assembled without checks for overlong forms or
// surrogates; 5- to 7-byte forms give values above U+10FFFF (capped at 0x7FFFFFFF).
inline int32_t charset_read_utf8(const unsigned char *in, int &pos, int len) {
  for (;;) {
    if (pos >= len) return -1;
    uint32_t b = in[pos];
    if (b < 0x80) {
      pos++;
      return static_cast<int32_t>(b);
    }
    if (b == 0xEF && len - pos > 3 && in[pos + 1] == 0xBB && in[pos + 2] == 0xBF) {
      pos += 3;  // a byte-order mark, wherever it stands
      continue;
    }
    int extra;
    uint64_t value;
    if (b < 0xC0) return -1;  // a stray continuation byte
    if (b < 0xE0) {
      extra = 1, value = b & 0x1F;
    } else if (b < 0xF0) {
      extra = 2, value = b & 0x0F;
    } else if (b < 0xF8) {
      extra = 3, value = b & 0x07;
    } else if (b < 0xFC) {
      extra = 4, value = b & 0x03;
    } else if (b < 0xFE) {
      extra = 5, value = b & 0x01;
    } else {
      extra = 6, value = 0;
    }
    if (len - pos <= extra) return -1;  // the form runs past the end
    for (int k = 1; k <= extra; k++) {
      uint32_t c = in[pos + k];
      if ((c & 0xC0) != 0x80) return -1;
      value = (value << 6) | (c & 0x3F);
    }
    pos += extra + 1;
    return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(value);
  }
}

// The fast path before charset_read_utf8: the code point of the two-byte UTF-8 form at s (most of
// Latin, Greek and Cyrillic), or -1 when the bytes before end are not one.
inline int32_t charset_utf8_pair(const unsigned char *s, const unsigned char *end) {
  if (end - s < 2 || s[0] < 0xC0 || s[0] >= 0xE0 || (s[1] & 0xC0) != 0x80) return -1;
  return static_cast<int32_t>(((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu));
}

// charset_read_utf8 with the fast paths in front: one byte, then the two-byte form.
inline int32_t charset_next_utf8(const unsigned char *in, int &pos, int len) {
  if (pos < len && in[pos] < 0x80) return in[pos++];
  if (int32_t v = charset_utf8_pair(in + pos, in + len); v >= 0) {
    pos += 2;
    return v;
  }
  return charset_read_utf8(in, pos, len);
}

// The next code point of UCS-2/UTF-16 text (see get_ucs2), or -1 at the end.
inline int32_t charset_read_ucs2(conv_t *c) {
  int32_t pending = -1;  // a surrogate waiting for its partner
  while (c->len - c->pos >= 2) {
    const unsigned char *p = c->in + c->pos;
    c->pos += 2;
    uint32_t u = (c->swap == 1) ? (uint32_t(p[1]) << 8 | p[0]) : (uint32_t(p[0]) << 8 | p[1]);
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (c->swap == 2) c->swap = 0;
      if (pending >= 0 && ((pending < 0xDC00) != (u < 0xDC00))) {
        uint32_t hi = pending < 0xDC00 ? uint32_t(pending) : u;
        uint32_t lo = pending < 0xDC00 ? u : uint32_t(pending);
        return static_cast<int32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
      }
      pending = static_cast<int32_t>(u);  // an earlier unpaired surrogate is dropped
      continue;
    }
    pending = -1;
    if (u == 0xFEFF) {
      if (c->swap == 2) c->swap = 0;
      continue;
    }
    if (u == 0xFFFE) {
      c->swap = (c->swap == 1) ? 0 : 1;
      continue;
    }
    if (c->swap == 2) c->swap = 0;
    return static_cast<int32_t>(u);
  }
  return -1;
}

// Write one code point at d (room for 4 bytes) and return the end. UTF-16: big-endian, a
// surrogate pair above U+FFFF, U+FFFD beyond U+10FFFF. UTF-8: nothing beyond U+10FFFF.
inline char8_t *charset_put_utf16(char8_t *d, uint32_t ch) {
  if (ch < 0x10000) [[likely]] {
    uint16_t be = __builtin_bswap16(static_cast<uint16_t>(ch));
    __builtin_memcpy(d, &be, 2);
    return d + 2;
  }
  if (ch >= 0x110000) return charset_put_utf16(d, 0xFFFD);
  ch -= 0x10000;
  uint32_t hi = 0xD800 | (ch >> 10), lo = 0xDC00 | (ch & 0x3FF);
  d[0] = static_cast<char8_t>(hi >> 8);
  d[1] = static_cast<char8_t>(hi);
  d[2] = static_cast<char8_t>(lo >> 8);
  d[3] = static_cast<char8_t>(lo);
  return d + 4;
}

inline char8_t *charset_put_utf8(char8_t *d, uint32_t ch) {
  if (ch < 0x80) [[likely]] {
    d[0] = static_cast<char8_t>(ch);
    return d + 1;
  }
  if (ch < 0x800) {
    d[0] = static_cast<char8_t>(0xC0 | (ch >> 6));
    d[1] = static_cast<char8_t>(0x80 | (ch & 0x3F));
    return d + 2;
  }
  if (ch < 0x10000) {
    d[0] = static_cast<char8_t>(0xE0 | (ch >> 12));
    d[1] = static_cast<char8_t>(0x80 | ((ch >> 6) & 0x3F));
    d[2] = static_cast<char8_t>(0x80 | (ch & 0x3F));
    return d + 3;
  }
  if (ch < 0x110000) {
    d[0] = static_cast<char8_t>(0xF0 | (ch >> 18));
    d[1] = static_cast<char8_t>(0x80 | ((ch >> 12) & 0x3F));
    d[2] = static_cast<char8_t>(0x80 | ((ch >> 6) & 0x3F));
    d[3] = static_cast<char8_t>(0x80 | (ch & 0x3F));
    return d + 4;
  }
  return d;
}

// The tables that hold each code point below GSM_REVERSE_LIMIT, as recode's candidate bits:
// 0x01 default, 0x02 Turkish, 0x08 Portuguese locking table; 0x10 default extension, 0x20 Turkish,
// 0x40 Spanish, 0x80 Portuguese single shift table; 0xFF for a character that every locking table
// or every shift table holds. Filled by gsm_tables_init.
extern uint8_t gsm_table_bits[GSM_REVERSE_LIMIT];

class charset_out_t {
 public:
  explicit charset_out_t(vbuf_t *out) : out_(out) {}
  ~charset_out_t() { flush(); }
  charset_out_t(const charset_out_t &) = delete;
  charset_out_t &operator=(const charset_out_t &) = delete;

  void byte(int b) {
    if (n_ == kSize) flush();
    buf_[n_++] = static_cast<char8_t>(b);
  }

  // Big-endian UTF-16 unit.
  void unit16(uint32_t u) {
    if (n_ > kSize - 2) flush();
    buf_[n_++] = static_cast<char8_t>(u >> 8);
    buf_[n_++] = static_cast<char8_t>(u);
  }

  // UTF-16 (big-endian, a surrogate pair above U+FFFF); U+FFFD for values beyond U+10FFFF.
  void utf16(uint32_t ch) { commit(charset_put_utf16(reserve(4), ch)); }
  // UTF-8; nothing for values beyond U+10FFFF.
  void utf8(uint32_t ch) { commit(charset_put_utf8(reserve(4), ch)); }

  // Room for k more bytes (k <= kSize): the caller writes through the pointer and hands the end
  // of what it wrote to commit. Hot loops use this to keep their position in a register.
  char8_t *reserve(int k) {
    if (n_ > kSize - k) flush();
    return buf_ + n_;
  }
  void commit(char8_t *end) { n_ = static_cast<int>(end - buf_); }

  void flush() {
    if (n_) vbuf_append2(out_, buf_, n_);
    n_ = 0;
  }

  static constexpr int kSize = 1024;

 private:
  vbuf_t *out_;
  int n_ = 0;
  // char8_t rather than char: stores through char may alias n_, which would force the compiler to
  // write n_ back to memory after every byte; char8_t stores cannot.
  char8_t buf_[kSize];
};

// Byte count of a code point in UTF-8 (0 when it has no UTF-8 form) and in UTF-16.
inline uint32_t charset_utf8_size(uint32_t ch) {
  return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : ch < 0x110000 ? 4 : 0;
}
inline uint32_t charset_utf16_size(uint32_t ch) { return ch < 0x10000 ? 2 : 4; }

#endif  // KIV_BASE_CHARSET_IMPL_H
