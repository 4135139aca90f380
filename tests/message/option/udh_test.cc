// User data header: golden parse/generate vectors, refused headers, element rules and the CDMA
// port prefix.
#include <gtest/gtest.h>

#include <string>

#include "base/vbuftype.h"
#include "message/option/udh.h"

namespace {

// Checks the user data header codec in both directions: bytes are parsed into a udh_t, its fields
// are compared, and the header is generated again and compared byte for byte. Headers contain zero
// bytes, so the helpers carry lengths and never rely on a terminator. In the parsed fields -1
// stands for an element that was not present, and elements without a field of their own are kept
// in a list. Malformed input has to give a null result and a length of 0.
std::string bytes(const vbuf_t *v) { return std::string(v->ptr, vbuf_length(v)); }

std::string generate(const udh_t *udh) {
  vbuf_t out;
  vbuf_init0(&out);
  udh_generate(udh, &out);
  std::string s = bytes(&out);
  vbuf_freeptr(&out);
  return s;
}

// A negative maxlen means the whole string. On success len receives the number of bytes used, and
// it may be null when the caller does not need it.
udh_t *parse(const std::string &in, int *len, int maxlen = -1) {
  return udh_parse(nullptr, in.data(), len, maxlen < 0 ? (int)in.size() : maxlen);
}

// The first byte counts the bytes after it. In 05 00 03 2A 02 01, element 00 has 3 bytes:
// reference 0x2A = 42, maximum 2, sequence 1. Element 08 widens the reference to two bytes, so 01
// 2C is 300. The port tag remembers whether ports came as element 04 or 05, which lets 8-bit ports
// be written back in their short form.
TEST(UdhParse, GoldenVectorsRoundTrip) {
  struct Case {
    std::string in;
    int ref, max, seq, dst, src, tag;
  } cases[] = {
      {std::string("\x05\x00\x03\x2A\x02\x01", 6), 42, 2, 1, -1, -1, 5},
      {std::string("\x06\x08\x04\x01\x2C\x03\x02", 7), 300, 3, 2, -1, -1, 5},
      {std::string("\x06\x05\x04\x0B\x84\x23\xF0", 7), -1, -1, -1, 2948, 9200, 5},
      {std::string("\x04\x04\x02\x05\x06", 5), -1, -1, -1, 5, 6, 4},
      {std::string("\x0B\x05\x04\x0B\x84\x23\xF0\x00\x03\x2A\x02\x01", 12), 42, 2, 1, 2948, 9200, 5},
  };
  for (const Case &c : cases) {
    int len = -1;
    udh_t *udh = parse(c.in, &len);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(len, (int)c.in.size());
    EXPECT_EQ(udh->concatref, c.ref);
    EXPECT_EQ(udh->concatmax, c.max);
    EXPECT_EQ(udh->concatseq, c.seq);
    EXPECT_EQ(udh->destport, c.dst);
    EXPECT_EQ(udh->sourceport, c.src);
    EXPECT_EQ(udh->port_tag, c.tag);
    EXPECT_EQ(generate(udh), c.in);
    EXPECT_EQ(udh_length(udh), (int)c.in.size());
    udh_free(udh);
  }
}

// Ports 5 and 6 arrive as single bytes. Once the destination is 2948 (0x0B84) it no longer fits,
// so both ports move to element 05 with two bytes each and the length grows from 4 to 6.
TEST(UdhParse, EightBitPortsWidenWhenAPortOutgrowsAByte) {
  udh_t *udh = parse(std::string("\x04\x04\x02\x05\x06", 5), nullptr);
  ASSERT_NE(udh, nullptr);
  udh->destport = 2948;
  EXPECT_EQ(generate(udh), std::string("\x06\x05\x04\x0B\x84\x00\x06", 7));
  udh_free(udh);
}

TEST(UdhParse, MalformedHeadersAreRefused) {
  struct Case {
    const char *why;
    std::string in;
    int maxlen;
  } cases[] = {
      {"sequence above maximum", std::string("\x05\x00\x03\x07\x02\x03", 6), 6},
      {"elements cover fewer bytes than the length", std::string("\x05\x04\x02\x05\x06\x00", 6), 6},
      {"declared length runs past the bytes given", std::string("\x05\x00\x03\x2A\x02\x01", 6), 5},
      {"element runs past the header", std::string("\x04\x22\x05\x01\x02", 5), 5},
      {"concatenation of wrong length", std::string("\x04\x00\x02\x01\x01", 5), 5},
      {"16-bit ports of wrong length", std::string("\x04\x05\x02\x01\x01", 5), 5},
      {"shift table of wrong length", std::string("\x04\x24\x02\x01\x01", 5), 5},
      {"empty buffer", std::string("\x00", 1), 0},
  };
  for (const Case &c : cases) {
    // Starts at -1, so finding 0 afterwards proves that the refusal itself wrote the length.
    int len = -1;
    // A heap copy of exactly maxlen bytes lets the sanitizer catch any read past the end.
    char *exact = (char *)malloc(c.maxlen ? c.maxlen : 1);
    memcpy(exact, c.in.data(), c.maxlen);
    udh_t *reused = udh_create(0);
    EXPECT_EQ(udh_parse(reused, exact, &len, c.maxlen), nullptr) << c.why;
    EXPECT_EQ(len, 0) << c.why;
    free(exact);
  }
  EXPECT_EQ(udh_parse(nullptr, nullptr, nullptr, 6), nullptr);
}

// The second element 22 takes the place of the first, so AA is gone and BB sits at index 0 before
// the empty element 0A. Element 0A may repeat, so both of its copies stay, in order.
TEST(UdhParse, NonRepeatableElementsAreReplacedRepeatableOnesKept) {
  udh_t *udh = parse(std::string("\x08\x22\x01\xAA\x22\x01\xBB\x0A\x00", 9), nullptr);
  ASSERT_NE(udh, nullptr);
  ASSERT_EQ(pbuf_size(&udh->fields), 2);
  const udhfield_t *f = (const udhfield_t *)pbuf_getat(&udh->fields, 0);
  EXPECT_EQ(f->type, 0x22);
  EXPECT_EQ(bytes(&f->data), "\xBB");
  udh_free(udh);

  udh = parse(std::string("\x06\x0A\x01\x01\x0A\x01\x02", 7), nullptr);
  ASSERT_NE(udh, nullptr);
  EXPECT_EQ(pbuf_size(&udh->fields), 2);
  EXPECT_EQ(generate(udh), std::string("\x06\x0A\x01\x01\x0A\x01\x02", 7));
  udh_t *copy = udh_duplicate(udh);
  // The source is freed before the copy is used, so a copy that shared element data would fail
  // under the sanitizer.
  udh_free(udh);
  EXPECT_EQ(generate(copy), std::string("\x06\x0A\x01\x01\x0A\x01\x02", 7));
  udh_free(copy);
}

// A concatenation of one part carries no information and is normally left out. The flag keeps it,
// which matters when a received header has to be reproduced exactly.
TEST(UdhGenerate, SinglePartConcatenationOnlyWithKeepFlag) {
  udh_t *udh = udh_create(0);
  udh->concatref = 7;
  udh->concatmax = 1;
  udh->concatseq = 1;
  EXPECT_EQ(generate(udh), "");
  EXPECT_EQ(udh_length(udh), 0);
  udh->flags |= UDH_FLAG_KEEP_CONCAT;
  EXPECT_EQ(generate(udh), std::string("\x05\x00\x03\x07\x01\x01", 6));
  udh_free(udh);
}

TEST(UdhGenerate, ShiftTablesAndNothingForNull) {
  udh_t *udh = udh_create(0);
  udh->shift_table = 1;
  EXPECT_EQ(generate(udh), std::string("\x03\x24\x01\x01", 4));
  // The locking table follows the single shift table as a second element, and the length byte
  // grows from 3 to 6.
  udh->locking_table = 2;
  EXPECT_EQ(generate(udh), std::string("\x06\x24\x01\x01\x25\x01\x02", 7));
  vbuf_t hex;
  vbuf_init0(&hex);
  udh_generatehex(udh, &hex);
  EXPECT_EQ(bytes(&hex), "06240101250102");
  vbuf_freeptr(&hex);
  udh_free(udh);
  EXPECT_EQ(generate(nullptr), "");
  EXPECT_EQ(udh_length(nullptr), 0);
}

TEST(UdhGenerate, ParsedShiftTablesRoundTrip) {
  std::string in("\x03\x25\x01\x03", 4);
  udh_t *udh = parse(in, nullptr);
  ASSERT_NE(udh, nullptr);
  EXPECT_EQ(udh->locking_table, 3);
  EXPECT_EQ(generate(udh), in);
  udh_free(udh);
}

TEST(UdhCdma, PortPrefixOnlyForFirstSegment) {
  udh_t *udh = udh_create(0);
  udh->sourceport = 0x1234;
  udh->destport = 0x0B84;
  vbuf_t out;
  vbuf_init0(&out);
  udh_generate_cdma(udh, &out);
  // The prefix has no length byte or element header, just the source port and then the destination
  // port, high byte first.
  EXPECT_EQ(bytes(&out), std::string("\x12\x34\x0B\x84", 4));
  // The test set no concatenation; after generating, the header reads as part 1 of 1.
  EXPECT_EQ(udh->concatseq, 1);
  EXPECT_EQ(udh->concatmax, 1);
  udh->concatseq = 2;
  // The same buffer is passed again and ends up empty, so the call replaces earlier content and
  // does not append to it.
  udh_generate_cdma(udh, &out);
  EXPECT_EQ(bytes(&out), "");

  udh->concatseq = 1;
  int len = -1;
  udh = udh_parse_cdma(udh, "\x00\x05\x00\x06", &len, 4, 1);
  ASSERT_NE(udh, nullptr);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(udh->sourceport, 5);
  EXPECT_EQ(udh->destport, 6);
  // Two ports need four bytes, so three are refused.
  EXPECT_EQ(udh_parse_cdma(udh, "\x00\x05\x00", &len, 3, 1), nullptr);
  vbuf_freeptr(&out);
}

}  // namespace
