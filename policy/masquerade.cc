// Masquerading: the reversible scrambling of numeric addresses with a connector's five-byte
// MASQUERADE key (the caller keeps the address's prefix in clear and passes the rest).
//
// From the key: a rotation s (the first byte's low five bits) and a 32-bit XOR value X built from
// the other four bytes, each taken as a signed byte extended to 32 bits before it is shifted into
// place (so a byte of 0x80 or more sets every bit above it).
//
// Masquerading cuts the digits into blocks of 9 from the left (the last one 1 to 9 long); each
// block v becomes m = rotl(v, s) XOR X written as 10 digits, and the last block's length is
// written as one digit before its 10. n digits become 10 * ceil(n / 9) + 1. Only digits are
// masqueraded, so that every result turns back into exactly the digits it came from; any other
// character is refused (-2) and the caller keeps the address. Demasquerading reverses it and
// refuses what no masquerading could have produced. Neither keeps any state.
#include <stdint.h>
#include <string.h>

#include "policy/mapping.h"

namespace {

struct Key {
  uint32_t rotation;
  uint32_t x;
};

bool read_key(const char *key, Key *k) {
  if (key == nullptr || strlen(key) != 5) return false;
  k->rotation = static_cast<unsigned char>(key[0]) & 31u;
  k->x = 0;
  for (int i = 0; i < 4; i++) {
    const uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key[1 + i])));
    k->x |= b << (8 * i);
  }
  return true;
}

uint32_t rotl(uint32_t v, uint32_t s) { return s == 0 ? v : (v << s) | (v >> (32 - s)); }
uint32_t rotr(uint32_t v, uint32_t s) { return s == 0 ? v : (v >> s) | (v << (32 - s)); }

bool all_digits(const char *p, int len) {
  for (int i = 0; i < len; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// The value of n digits (at most 10, so it fits in 64 bits).
uint64_t digits_value(const char *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + static_cast<uint64_t>(p[i] - '0');
  return v;
}

// v zero-padded to n digits at out; v has at most n digits.
void write_digits(uint64_t v, int n, char *out) {
  for (int i = n - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

const uint64_t kPow10[] = {1,         10,         100,         1000,       10000, 100000,
                           1000000,   10000000,   100000000,   1000000000, 10000000000ull};

}  // namespace

int masquerade(const char *key, const char *digits, int len, char *output, int *outlen) {
  Key k;
  if (!read_key(key, &k)) return -1;
  if (digits == nullptr || len <= 0 || !all_digits(digits, len)) return -2;
  const int blocks = (len + 8) / 9;
  const int need = 10 * blocks + 1;
  if (output == nullptr || outlen == nullptr || *outlen < need) return -3;
  char *out = output;
  for (int b = 0; b < blocks; b++) {
    const int n = b + 1 < blocks ? 9 : len - 9 * b;
    const uint32_t v = static_cast<uint32_t>(digits_value(digits + 9 * b, n));
    if (b + 1 == blocks) *out++ = static_cast<char>('0' + n);
    write_digits(rotl(v, k.rotation) ^ k.x, 10, out);
    out += 10;
  }
  *outlen = need;
  return 0;
}

int demasquerade(const char *key, const char *digits, int len, char *output, int *outlen) {
  Key k;
  if (!read_key(key, &k)) return -1;
  if (digits == nullptr || len <= 0 || !all_digits(digits, len)) return -2;
  if (output == nullptr || outlen == nullptr) return -2;
  int pos = 0, written = 0;
  while (pos < len) {
    int n = 9;  // digits of the block's plain value
    if (len - pos <= 11) {
      n = digits[pos] - '0';
      pos++;
      if (len - pos != 10 || n < 1) return -2;
    }
    const uint64_t m = digits_value(digits + pos, 10);
    if (m > UINT32_MAX) return -2;
    const uint32_t v = rotr(static_cast<uint32_t>(m) ^ k.x, k.rotation);
    if (v >= kPow10[n] || written + n > *outlen) return -2;
    write_digits(v, n, output + written);
    written += n;
    pos += 10;
  }
  *outlen = written;
  return 0;
}
