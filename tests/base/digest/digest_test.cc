// MD5 against RFC 1321 and OpenSSL, HMAC-MD5 against RFC 2202.
#include "base/digest/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Writes the high four bits of each byte first, so 0x0b becomes 0b and the result has exactly 2n
// digits.
std::string hex(const unsigned char *d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; k++) {
    s += kHex[d[k] >> 4];
    s += kHex[d[k] & 0xF];
  }
  return s;
}

std::string md5_hex(const std::string &text) {
  MD5_CTX ctx;
  unsigned char d[16];
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()),
            static_cast<unsigned int>(text.size()));
  MD5Final(d, &ctx);
  // MD5Final leaves the digest in the context as well as in the output buffer, and the two must
  // agree.
  EXPECT_EQ(memcmp(d, ctx.digest, 16), 0);
  return hex(d, 16);
}

// Turns two digits at a time into one byte, so 0102 gives the bytes 1 and 2. A single digit left
// over at the end is ignored.
std::string unhex(const std::string &h) {
  std::string s;
  for (size_t k = 0; k + 1 < h.size(); k += 2) s += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
  return s;
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char *text, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character text fits in one 64-byte block, but its padding does not, and the
  // 80-character text fills more than one block by itself.
  for (const Case &c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << c.text;
}

// Pieces of any size give the digest of the whole; lengths around the block and padding edges
// agree with OpenSSL.
TEST(Md5, PiecewiseFeedingMatchesOpenssl) {
  // The fixed seed makes data and piece sizes the same on every run, so a failing length can be
  // repeated.
  std::mt19937 rng(7);
  // Padding takes one marker byte and eight length bytes. So 55 is the longest text that ends
  // within one block, since 55 + 1 + 8 = 64, and 56 needs a second one. The lengths 119 and 120
  // are the same edge one block later.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4096u}) {
    std::vector<unsigned char> data(len);
    for (auto &b : data) b = static_cast<unsigned char>(rng());
    unsigned char want[16];
    unsigned int wantlen = 0;
    EVP_Digest(data.data(), len, want, &wantlen, EVP_md5(), nullptr);
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t pos = 0;
    while (pos < len) {
      // Pieces have 0 to 69 bytes, so empty updates and updates longer than a block both occur.
      // The minimum keeps the last piece inside the data.
      size_t piece = std::min<size_t>(len - pos, rng() % 70);
      MD5Update(&ctx, data.data() + pos, static_cast<unsigned int>(piece));
      pos += piece;
    }
    unsigned char got[16];
    MD5Final(got, &ctx);
    EXPECT_EQ(hex(got, 16), hex(want, 16)) << len;
  }
}

// Covers keys shorter than a block, of 4, 16 and 25 bytes, and an 80-byte key, which HMAC replaces
// by its digest because it is longer than the 64-byte block.
TEST(HmacMd5, Rfc2202TestCases) {
  struct Case {
    std::string key, text;
    const char *digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const Case &c : cases) {
    unsigned char d[16];
    // The text comes before the key. Both go in with explicit lengths, as several cases use bytes
    // that are not printable text.
    hmac_md5(reinterpret_cast<const unsigned char *>(c.text.data()), static_cast<int>(c.text.size()),
             reinterpret_cast<const unsigned char *>(c.key.data()), static_cast<int>(c.key.size()), d);
    EXPECT_EQ(hex(d, 16), c.digest) << c.text;
  }
}

TEST(HmacMd5, EmptyTextIsAllowed) {
  unsigned char d[16];
  // A null text pointer is accepted together with length 0; the result then depends on the three
  // key bytes alone.
  hmac_md5(nullptr, 0, reinterpret_cast<const unsigned char *>("key"), 3, d);
  EXPECT_EQ(hex(d, 16), "63530468a04e386459855da0063b6596");
}
