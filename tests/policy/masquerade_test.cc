// Masquerading of numeric addresses: the block layout and a worked value, the key's rotation and
// its sign-extended XOR bytes, the refusals (a key that is not five bytes, anything but digits,
// an output that does not fit, a text no masquerading produces), and the round trip over random
// keys, prefix lengths and digit strings.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>

#include "policy/mapping.h"

namespace {

// "" for an error, with the result in *rc.
std::string Masq(const char *key, const std::string &in, int *rc, int room = 256) {
  std::string out(static_cast<size_t>(room), '?');
  int outlen = room;
  *rc = masquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &outlen);
  return *rc == 0 ? out.substr(0, static_cast<size_t>(outlen)) : std::string();
}

std::string Unmasq(const char *key, const std::string &in, int *rc, int room = 256) {
  std::string out(static_cast<size_t>(room), '?');
  int outlen = room;
  *rc = demasquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &outlen);
  return *rc == 0 ? out.substr(0, static_cast<size_t>(outlen)) : std::string();
}

TEST(Masquerade, LayoutAndKey) {
  int rc = 0;
  struct {
    const char *name;
    const char *key;
    const char *in;
    const char *want;
  } cases[] = {
      // rotation 1 ("A" is 0x41), X = 0x01010101 from four "\x01" bytes: 123 -> 246 ^ 16843009.
      {"rotation and XOR", "A\x01\x01\x01\x01", "123", "30016843255"},
      // A byte of 0x80 or more sets every bit above it: "\xff" as the first XOR byte gives
      // X = 0xffffffff, so v = 0 becomes 4294967295.
      {"sign-extended XOR byte", "@\xff\x01\x01\x01", "0", "14294967295"},
      {"twelve digits: a full block and a last of three", "A\x01\x01\x01\x01", "123456789012",
       "026362551530016843033"},
  };
  for (const auto &k : cases) {
    std::string out = Masq(k.key, k.in, &rc);
    EXPECT_EQ(rc, 0) << k.name;
    EXPECT_EQ(out.size(), 10 * ((strlen(k.in) + 8) / 9) + 1) << k.name;
    EXPECT_EQ(out, k.want) << k.name;
    EXPECT_EQ(Unmasq(k.key, out, &rc), k.in) << k.name;
  }
}

// A key of rotation 0 ("@" is 0x40) and four spaces (X = 0x20202020): with the XOR undone the
// blocks show through. 123 gives its length 3 and 0000000123; twelve digits give 21, the last
// block "012" written back as three digits.
TEST(Masquerade, BlocksShowThroughARotationOfZero) {
  const char key[] = "@    ";
  const uint64_t x = 0x20202020u;
  int rc = 0;
  std::string out = Masq(key, "123", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0], '3');
  EXPECT_EQ(std::stoull(out.substr(1)) ^ x, 123u);
  out = Masq(key, "123456789012", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(out.size(), 21u);
  EXPECT_EQ(std::stoull(out.substr(0, 10)) ^ x, 123456789u);
  EXPECT_EQ(out[10], '3');
  EXPECT_EQ(std::stoull(out.substr(11)) ^ x, 12u);
  EXPECT_EQ(Unmasq(key, out, &rc), "123456789012");
  EXPECT_EQ(rc, 0);
}

TEST(Masquerade, Refusals) {
  int rc = 0;
  struct {
    const char *name;
    bool unmasq;
    const char *key;
    std::string in;
    int room;
    int want;
  } cases[] = {
      {"key of four", false, "abcd", "123", 64, -1},
      {"key of four", true, "abcd", "30016843255", 64, -1},
      {"key of four", true, "abcd", "123", 64, -1},
      {"not a number", true, "abcde", "12a", 64, -2},
      {"three digits are no masqueraded text", true, "abcde", "123", 64, -2},
      {"key of six", false, "abcdef", "123", 64, -1},
      {"not a number", false, "abcde", "12a", 64, -2},
      {"a sign", false, "abcde", "+46", 64, -2},
      {"a minus", false, "abcde", "-1", 64, -2},
      {"empty", false, "abcde", "", 64, -2},
      {"empty", true, "abcde", "", 64, -2},
      {"output too small", false, "abcde", "123", 10, -3},
      {"output just fits", false, "abcde", "123", 11, 0},
      {"not a number", true, "abcde", "3001684325x", 64, -2},
      {"too short for a last block", true, "abcde", "2345", 64, -2},
      {"length digit 0", true, "abcde", "00000000123", 64, -2},
      {"block over 32 bits", true, "abcde", "39999999999", 64, -2},
      {"value longer than its length", true, "@    ", "10538976298", 64, -2},
      {"output too small", true, "A\x01\x01\x01\x01", "30016843255", 2, -2},
  };
  for (const auto &k : cases) {
    std::string out = k.unmasq ? Unmasq(k.key, k.in, &rc, k.room) : Masq(k.key, k.in, &rc, k.room);
    EXPECT_EQ(rc, k.want) << k.name << (k.unmasq ? " (unmasq)" : "");
  }
}

// Every masqueraded value turns back into the digits it came from, whatever the key; the caller
// keeps a prefix of the address in clear and passes the rest, so random prefix lengths cut the
// digit strings at random places.
TEST(Masquerade, RoundTrip) {
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> byte(1, 255), len(1, 40), digit(0, 9);
  for (int i = 0; i < 20000; i++) {
    char key[6];
    for (int j = 0; j < 5; j++) key[j] = static_cast<char>(byte(rng));
    key[5] = 0;
    std::string address;
    const int n = len(rng);
    for (int j = 0; j < n; j++) address += static_cast<char>('0' + digit(rng));
    const int prefix = std::uniform_int_distribution<int>(0, n - 1)(rng);
    const std::string rest = address.substr(static_cast<size_t>(prefix));
    int rc = 0;
    const std::string m = Masq(key, rest, &rc);
    ASSERT_EQ(rc, 0) << rest;
    ASSERT_EQ(m.size(), 10 * ((rest.size() + 8) / 9) + 1);
    ASSERT_EQ(address.substr(0, static_cast<size_t>(prefix)) + Unmasq(key, m, &rc), address);
    ASSERT_EQ(rc, 0);
  }
}

}  // namespace
