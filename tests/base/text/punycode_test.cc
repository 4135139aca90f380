// Punycode encoding and decoding (RFC 3492).
#include "base/text/punycode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<punycode_uint> cps(std::initializer_list<punycode_uint> l) { return l; }

std::string encode(const std::vector<punycode_uint> &in, punycode_status *status,
                   punycode_uint room = 64, const unsigned char *flags = nullptr) {
  char out[256];
  punycode_uint len = room;
  *status = punycode_encode(static_cast<punycode_uint>(in.size()), in.data(), flags, &len, out);
  return *status == punycode_success ? std::string(out, len) : std::string();
}

std::vector<punycode_uint> decode(const std::string &in, punycode_status *status,
                                  punycode_uint room = 64, unsigned char *flags = nullptr) {
  punycode_uint out[256];
  punycode_uint len = room;
  *status = punycode_decode(static_cast<punycode_uint>(in.size()), in.data(), &len, out, flags);
  return *status == punycode_success ? std::vector<punycode_uint>(out, out + len)
                                     : std::vector<punycode_uint>();
}

const std::vector<punycode_uint> kBuecher = {'b', 0xFC, 'c', 'h', 'e', 'r'};

}  // namespace

TEST(Punycode, EncodeTable) {
  struct Case {
    std::vector<punycode_uint> in;
    const char *want;
  } cases[] = {
      {kBuecher, "bcher-kva"},
      {cps({'a', 'b', 'c'}), "abc-"},  // only basic code points: text and delimiter
      {cps({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}),
       "ihqwcrb4cv8a8dqg056pqjye"},  // RFC 3492 sample (B): no basic code points, no delimiter
      {cps({}), ""},
  };
  for (const Case &c : cases) {
    punycode_status st;
    EXPECT_EQ(encode(c.in, &st), c.want);
    EXPECT_EQ(st, punycode_success);
  }
}

TEST(Punycode, DecodeRoundTripsAndKeepsCase) {
  punycode_status st;
  EXPECT_EQ(decode("bcher-kva", &st), kBuecher);
  EXPECT_EQ(st, punycode_success);
  EXPECT_EQ(decode("ihqwcrb4cv8a8dqg056pqjye", &st),
            cps({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}));
  unsigned char flags[16] = {};
  std::vector<punycode_uint> mixed = decode("Bcher-kvA", &st, 64, flags);
  ASSERT_EQ(st, punycode_success);
  EXPECT_EQ(mixed, cps({'B', 0xFC, 'c', 'h', 'e', 'r'}));
  EXPECT_EQ(flags[0], 1);  // "B"
  EXPECT_EQ(flags[1], 1);  // the final digit "A" of the inserted code point
  EXPECT_EQ(flags[2], 0);
  // Flags on encoding give the case back.
  EXPECT_EQ(encode(mixed, &st, 64, flags), "Bcher-kvA");
}

TEST(Punycode, ErrorsTable) {
  struct Case {
    const char *in;
    punycode_uint room;
    punycode_status want;
  } cases[] = {
      {"bcher-k!a", 64, punycode_bad_input},   // not a digit
      {"bcher-k", 64, punycode_bad_input},     // ends inside an integer
      {"b\xc3\xbc-kva", 64, punycode_bad_input},  // 8-bit before the delimiter
      {"bcher-kva", 5, punycode_big_output},
      {"bcher-kva", 3, punycode_big_output},   // not even room for the basic code points
      {"a-9999999999", 64, punycode_overflow},  // an integer wider than 32 bits
  };
  for (const Case &c : cases) {
    punycode_status st;
    decode(c.in, &st, c.room);
    EXPECT_EQ(st, c.want) << c.in;
  }
  punycode_status st;
  encode(kBuecher, &st, 8);
  EXPECT_EQ(st, punycode_big_output);
  encode(cps({0x7FFFFFFF, 0xFFFFFFFF}), &st);
  EXPECT_EQ(st, punycode_overflow);
}
