// GSM 7-bit septet packing and unpacking.
//
// Septets are placed into octets from the least significant bit upward, after `align` zero fill
// bits that let the septets start on a septet boundary behind a user data header. A bit
// accumulator carries the partial octet, so every septet costs a shift and an or.
//
// The lengths of both sides are checked before anything is read or written: a septet count given
// by a peer never makes the unpacker read past the octets that are present, and the packer never
// writes past its output.
#include "base/text/gsmchar.h"

#include <string.h>

#include <vector>

#include "base/log.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the packer reads septets as one word");

namespace {


inline bool align_ok(int align) { return align >= 0 && align <= 7; }

// Octets needed for len septets after align fill bits.
inline int packed_octets(int len, int align) { return (align + 7 * len + 7) / 8; }

// Septets that octets whole octets can hold after align fill bits.
inline int septets_held(int octets, int align) {
  long bits = 8L * octets - align;
  return bits > 0 ? static_cast<int>(bits / 7) : 0;
}

// Pack; out must hold packed_octets(len, align) bytes. Eight septets are 56 bits: they are read
// as one word, squeezed together in three steps (pairs, quads, all eight) and added to the
// accumulator, which then gives seven octets; the partial octet carried between batches stays
// below 8 bits, so the shifted word always fits.
void pack(const unsigned char *septets, int len, int align, unsigned char *out) {
  uint64_t acc = 0;
  int bits = align;  // the fill bits are the low zero bits of the first octet
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x;
    memcpy(&x, septets + i, 8);  // little-endian: septet k in byte k
    x &= 0x7F7F7F7F7F7F7F7FULL;
    x = (x & 0x007F007F007F007FULL) | ((x & 0x7F007F007F007F00ULL) >> 1);
    x = (x & 0x00003FFF00003FFFULL) | ((x & 0x3FFF00003FFF0000ULL) >> 2);
    x = (x & 0x000000000FFFFFFFULL) | ((x & 0x0FFFFFFF00000000ULL) >> 4);
    acc |= x << bits;
    memcpy(out, &acc, 7);  // little-endian: the low 56 bits
    out += 7;
    acc >>= 56;
  }
  for (; i < len; i++) {
    acc |= uint64_t(septets[i] & 0x7F) << bits;
    bits += 7;
    if (bits >= 8) {
      *out++ = static_cast<unsigned char>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) *out = static_cast<unsigned char>(acc);
}

// Unpack n septets through next_octet(); the caller has checked that the octets hold them.
template <typename NextOctet>
void unpack(NextOctet next_octet, int n, int align, char *out) {
  uint32_t acc = 0;
  int bits = 0;
  int skip = align;
  for (int i = 0; i < n; i++) {
    while (bits < 7) {
      acc |= static_cast<uint32_t>(next_octet()) << bits;
      bits += 8;
      if (skip) {
        acc >>= skip;
        bits -= skip;
        skip = 0;
      }
    }
    out[i] = static_cast<char>(acc & 0x7F);
    acc >>= 7;
    bits -= 7;
  }
  out[n] = 0;
}

// The septet count to unpack: msglen bounded by the input and by the room in out.
int decode_count(const char *funcname, int octets, int outsize, int msglen, int align) {
  int n = msglen;
  int held = septets_held(octets, align);
  if (n > held) {
    xlog(XLOG_WARNING, "%s: %d septets announced, only %d present\n", funcname, msglen, held);
    n = held;
  }
  if (n > outsize - 1) {
    xlog(XLOG_WARNING, "%s: %d septets do not fit %d bytes, cut\n", funcname, n, outsize);
    n = outsize - 1;
  }
  return n;
}

}  // namespace

int gsm_encode2(const void *septets, void *out, int outsize, int len, int align) {
  if (!septets || !out || len < 0 || !align_ok(align)) return -1;
  if (len == 0) return 0;
  int n = packed_octets(len, align);
  if (n > outsize) return -1;
  pack(static_cast<const unsigned char *>(septets), len, align, static_cast<unsigned char *>(out));
  return n;
}

int gsm_encode(const void *septets, vbuf_t *out, int len, int align) {
  if (!septets || !out || len < 1 || !align_ok(align)) return -1;
  int n = packed_octets(len, align);
  unsigned char local[1032];
  std::vector<unsigned char> heap;
  unsigned char *octets = local;
  if (n > static_cast<int>(sizeof(local))) {
    heap.resize(n);
    octets = heap.data();
  }
  pack(static_cast<const unsigned char *>(septets), len, align, octets);
  // Hex text in bounded pieces keeps the stack small for long inputs.
  char hex[512];
  int h = 0;
  for (int i = 0; i < n; i++) {
    hex[h++] = kHexDigits[octets[i] >> 4];
    hex[h++] = kHexDigits[octets[i] & 15];
    if (h == static_cast<int>(sizeof(hex))) {
      vbuf_append2(out, hex, h);
      h = 0;
    }
  }
  if (h) vbuf_append2(out, hex, h);
  return (align + 7 * len + 3) / 4;
}

int gsm_decode(const char *hextext, int hexlen, char *out, int outsize, int msglen, int align) {
  if (!out || outsize < 1 || !align_ok(align)) return -1;
  if (thread_loglevel >= XLOG_DEBUG)  // spares the logger's lock on every received message
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", "gsm_decode", msglen, align);
  out[0] = 0;
  if (msglen <= 0) return 0;
  int octets = (hextext && hexlen > 0) ? hexlen / 2 : 0;
  int n = decode_count("gsm_decode", octets, outsize, msglen, align);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(hextext);
  unpack(
      [&p]() {
        int v = (hex_nibble(p[0]) << 4) | hex_nibble(p[1]);
        p += 2;
        return v;
      },
      n, align, out);
  return n;
}

int gsm_decode2(const void *octets, int octetlen, char *out, int outsize, int msglen, int align) {
  if (!out || outsize < 1 || !align_ok(align)) return -1;
  out[0] = 0;
  if (msglen <= 0) return 0;
  int avail = (octets && octetlen > 0) ? octetlen : 0;
  int n = decode_count("gsm_decode2", avail, outsize, msglen, align);
  const unsigned char *p = static_cast<const unsigned char *>(octets);
  unpack([&p]() { return *p++; }, n, align, out);
  return n;
}

const char *get_octet_val(const char *text, int *value) {
  if (!text) return text;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  int v = hex_nibble(p[0]) << 4;
  if (p[0]) v |= hex_nibble(p[1]);
  if (value) *value = v;
  return text + ((p[0] && p[1]) ? 2 : (p[0] ? 1 : 0));
}
