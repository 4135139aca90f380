// Inline readers and the output buffer of the character-set converters (internal header).
//
// The readers are the bodies of get_utf8 and get_ucs2, inlined into the conversion loops.
// charset_out_t collects converted bytes in a buffer on the caller's stack and hands them to the
// vbuf in pieces, so a conversion costs one vbuf append per kilobyte rather than one per character.
// The vbuf's length limit applies as with any append. One writer belongs to one call frame.
#ifndef KIV_BASE_CHARSET_IMPL_H
#define KIV_BASE_CHARSET_IMPL_H

#include <stdint.h>

#include "base/gsmchar.h"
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

class charset_out_t {
 public:
  explicit charset_out_t(vbuf_t *out) : out_(out) {}
  ~charset_out_t() { flush(); }
  charset_out_t(const charset_out_t &) = delete;
  charset_out_t &operator=(const charset_out_t &) = delete;

  void byte(int b) {
    if (n_ == kSize) flush();
    buf_[n_++] = static_cast<char>(b);
  }

  // Big-endian UTF-16 unit.
  void unit16(uint32_t u) {
    if (n_ > kSize - 2) flush();
    buf_[n_++] = static_cast<char>(u >> 8);
    buf_[n_++] = static_cast<char>(u);
  }

  // UTF-16 (big-endian, a surrogate pair above U+FFFF); U+FFFD for values beyond U+10FFFF.
  void utf16(uint32_t ch) {
    if (ch < 0x10000) {
      unit16(ch);
    } else if (ch < 0x110000) {
      ch -= 0x10000;
      unit16(0xD800 | (ch >> 10));
      unit16(0xDC00 | (ch & 0x3FF));
    } else {
      unit16(0xFFFD);
    }
  }

  // UTF-8; nothing for values beyond U+10FFFF.
  void utf8(uint32_t ch) {
    if (n_ > kSize - 4) flush();
    char *p = buf_ + n_;
    if (ch < 0x80) {
      p[0] = static_cast<char>(ch);
      n_ += 1;
    } else if (ch < 0x800) {
      p[0] = static_cast<char>(0xC0 | (ch >> 6));
      p[1] = static_cast<char>(0x80 | (ch & 0x3F));
      n_ += 2;
    } else if (ch < 0x10000) {
      p[0] = static_cast<char>(0xE0 | (ch >> 12));
      p[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      p[2] = static_cast<char>(0x80 | (ch & 0x3F));
      n_ += 3;
    } else if (ch < 0x110000) {
      p[0] = static_cast<char>(0xF0 | (ch >> 18));
      p[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      p[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      p[3] = static_cast<char>(0x80 | (ch & 0x3F));
      n_ += 4;
    }
  }

  void flush() {
    if (n_) vbuf_append2(out_, buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr int kSize = 1024;
  vbuf_t *out_;
  int n_ = 0;
  char buf_[kSize];
};

// Byte count of a code point in UTF-8 (0 when it has no UTF-8 form) and in UTF-16.
inline uint32_t charset_utf8_size(uint32_t ch) {
  return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : ch < 0x110000 ? 4 : 0;
}
inline uint32_t charset_utf16_size(uint32_t ch) { return ch < 0x10000 ? 2 : 4; }

#endif  // KIV_BASE_CHARSET_IMPL_H
