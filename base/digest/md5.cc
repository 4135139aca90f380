// MD5 message digest, as RFC 1321 specifies it (see base/digest/digest.h).
//
// Input blocks are read as sixteen little-endian 32-bit words; the digest is A, B, C, D, each
// little-endian. The byte count is kept in bits, modulo 2^64, in two 32-bit words.
#include <string.h>

#include "base/digest/digest.h"

namespace {

// Turns a message of any length, fed in pieces, into a 16-byte digest. MD5Init must come first;
// MD5Update then gathers bytes in ctx->in and hands each full 64-byte block to transform, which
// folds it into ctx->buf. MD5Final feeds padding and the message length through the same
// MD5Update, then writes out the state. The context needs a new MD5Init before it serves another
// message.
inline UINT4 rotl(UINT4 x, int n) { return (x << n) | (x >> (32 - n)); }

inline UINT4 load_le(const unsigned char *p) {
  return static_cast<UINT4>(p[0]) | static_cast<UINT4>(p[1]) << 8 | static_cast<UINT4>(p[2]) << 16 |
         static_cast<UINT4>(p[3]) << 24;
}

inline void store_le(unsigned char *p, UINT4 v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Per step: the additive constant (the integer part of 2^32 * |sin(step + 1)|) and the rotation.
constexpr UINT4 kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(UINT4 buf[4], const unsigned char block[64]) {
  UINT4 x[16];
  for (int k = 0; k < 16; k++) x[k] = load_le(block + 4 * k);
  UINT4 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  for (int step = 0; step < 64; step++) {
    int round = step / 16;
    UINT4 f;
    int word;
    // Each round has its own mixing function and reads all sixteen words once, in its own order;
    // step 17, in round 1, takes word (5 * 17 + 1) % 16 = 6.
    switch (round) {
      case 0: f = (b & c) | (~b & d); word = step; break;
      case 1: f = (b & d) | (c & ~d); word = (5 * step + 1) % 16; break;
      case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
      default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
    }
    UINT4 next = b + rotl(a + f + x[word] + kT[step], kShift[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The block's result is added to the incoming state, so the outcome depends on the blocks before
  // it.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX *ctx) {
  ctx->i[0] = ctx->i[1] = 0;
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
}

void MD5Update(MD5_CTX *ctx, const unsigned char *bytes, unsigned int n) {
  if (n == 0) return;
  // Taken before the count is advanced. The low word is enough, because only the byte count modulo
  // 64 matters: after 203 bytes it holds 1624, and 1624 >> 3 = 203 leaves 11.
  unsigned int used = (ctx->i[0] >> 3) & 0x3F;  // bytes already in the partial block
  uint64_t bits = (static_cast<uint64_t>(ctx->i[1]) << 32 | ctx->i[0]) + static_cast<uint64_t>(n) * 8;
  ctx->i[0] = static_cast<UINT4>(bits);
  ctx->i[1] = static_cast<UINT4>(bits >> 32);
  while (n > 0) {
    unsigned int take = 64 - used < n ? 64 - used : n;
    memcpy(ctx->in + used, bytes, take);
    used += take;
    bytes += take;
    n -= take;
    if (used == 64) {
      transform(ctx->buf, ctx->in);
      used = 0;
    }
  }
}

void MD5Final(unsigned char hash[MD5_DIGEST_LEN], MD5_CTX *ctx) {
  unsigned char count[8];
  // Saved before padding, because the MD5Update calls below advance ctx->i and the stored length
  // must cover the message alone.
  store_le(count, ctx->i[0]);
  store_le(count + 4, ctx->i[1]);
  unsigned int used = (ctx->i[0] >> 3) & 0x3F;
  static const unsigned char kPadding[64] = {0x80};
  // Pads to 56 bytes modulo 64 so that the 8 count bytes end a block. With 3 bytes pending, 53 are
  // added; with 60 pending, 60 are added, which runs into a further block. At most 64 are needed,
  // the size of kPadding.
  MD5Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(ctx, count, 8);
  for (int k = 0; k < 4; k++) store_le(ctx->digest + 4 * k, ctx->buf[k]);
  if (hash != nullptr) memcpy(hash, ctx->digest, MD5_DIGEST_LEN);
}
