// GSM 7-bit tables and septet packing.
#include "base/text/gsmchar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs seven-bit codes into octets and back, both as raw bytes and as hex text, then cross-checks
// the tables between GSM codes and Unicode. Some tests compare with octets written out by hand;
// others feed the encoder's output to the decoder with the same count and alignment, so an error
// shared by both sides can only show in the hand-written cases. The table tests walk a forward
// table and look its characters up in the reverse one. A vbuf_t here goes through vbuf_init0
// before its first use and vbuf_freeptr at the end.
std::string hex_of(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

// The septet count is taken with strlen, so a case cannot contain code 0. The align field is the
// number of fill bits below the first septet.
struct PackCase {
  const char *septets;
  int align;
  std::vector<uint8_t> octets;
};

// Septets fill the octets from the low bit up. "A" is 0x41, and after six fill bits it becomes
// 0x41 << 6 = 0x1040, stored low octet first as 0x40, 0x10.
TEST(GsmPack, PacksSeptetsAfterFillBits) {
  const PackCase cases[] = {
      {"hello", 0, {0xE8, 0x32, 0x9B, 0xFD, 0x06}},
      {"hello", 1, {0xD0, 0x65, 0x36, 0xFB, 0x0D}},
      {"A", 0, {0x41}},
      {"A", 6, {0x40, 0x10}},
      {"12345678", 0, {0x31, 0xD9, 0x8C, 0x56, 0xB3, 0xDD, 0x70}},  // 8 septets fill 7 octets
  };
  for (const auto &c : cases) {
    int len = static_cast<int>(strlen(c.septets));
    uint8_t out[16] = {};
    int n = gsm_encode2(c.septets, out, sizeof(out), len, c.align);
    // A wrong count has to end the test here, because with n at -1 the range from out to out + n
    // below would be invalid.
    ASSERT_EQ(n, static_cast<int>(c.octets.size())) << c.septets << " align " << c.align;
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.octets) << c.septets << " align " << c.align;
  }
}

// The result counts the semi-octets that hold data, not the hex digits. Five septets are 35 bits,
// which gives 9, while the text has 10 digits because whole octets are written. Four septets are
// 28 bits, so 7 against 8 digits.
TEST(GsmPack, HexFormCountsSemiOctets) {
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(gsm_encode("hello", &v, 5, 0), 9);
  EXPECT_EQ(hex_of(&v), "E8329BFD06");
  vbuf_init(&v);
  EXPECT_EQ(gsm_encode("A", &v, 1, 0), 2);
  vbuf_init(&v);
  EXPECT_EQ(gsm_encode("ABCD", &v, 4, 0), 7);
  EXPECT_EQ(hex_of(&v), "41E19008");
  // Zero septets is an error in the hex form, whereas gsm_encode2 returns 0 for it.
  EXPECT_EQ(gsm_encode("A", &v, 0, 0), -1);
  vbuf_freeptr(&v);
}

TEST(GsmPack, LongTextsPackBeyondTheWorkingBuffer) {
  std::string septets(3000, 0);
  // Code 0 occurs in this text, so it has to be passed and compared by count and not as a C
  // string.
  for (size_t i = 0; i < septets.size(); i++) septets[i] = static_cast<char>(i % 128);
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(gsm_encode(septets.data(), &v, 3000, 0), (7 * 3000 + 3) / 4);
  ASSERT_EQ(vbuf_length(&v), 2u * ((7 * 3000 + 7) / 8));
  std::vector<char> back(3001);
  EXPECT_EQ(gsm_decode(vbuf_tostring(&v), vbuf_length(&v), back.data(), 3001, 3000, 0), 3000);
  EXPECT_EQ(std::string(back.data(), 3000), septets);
  vbuf_freeptr(&v);
}

TEST(GsmPack, RoundTripsEveryLengthAndAlignment) {
  std::string septets;
  // 37 is odd, so the first 128 steps modulo 128 visit each code exactly once.
  for (int i = 0; i < 160; i++) septets.push_back(static_cast<char>((i * 37) % 128));
  for (int align = 0; align <= 7; align++) {
    for (int len = 1; len <= 160; len++) {
      std::vector<uint8_t> packed((align + 7 * len + 7) / 8);  // exact size: ASan sees overruns
      ASSERT_EQ(gsm_encode2(septets.data(), packed.data(), packed.size(), len, align),
                static_cast<int>(packed.size()));
      std::vector<char> out(len + 1);
      ASSERT_EQ(gsm_decode2(packed.data(), packed.size(), out.data(), len + 1, len, align), len);
      ASSERT_EQ(std::string(out.data(), len), septets.substr(0, len)) << len << "/" << align;
      ASSERT_EQ(out[len], 0);
    }
  }
}

// Five septets need 35 bits and therefore 5 octets, one more than the room given. The 0xAA fill
// makes a partial write visible.
TEST(GsmPack, RefusesOutputThatDoesNotFit) {
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(gsm_encode2("hello", out, 4, 5, 0), -1);
  EXPECT_EQ(out[0], 0xAA);  // nothing written
  EXPECT_EQ(gsm_encode2("hello", out, 4, 5, 8), -1);
  EXPECT_EQ(gsm_encode2(nullptr, out, 4, 1, 0), -1);
  EXPECT_EQ(gsm_encode2("x", out, 4, 0, 0), 0);
}

// A peer's septet count larger than its data must not make the unpacker read on.
TEST(GsmPack, DecodeStopsAtTheOctetsPresent) {
  const std::vector<uint8_t> packed = {0xE8, 0x32, 0x9B, 0xFD, 0x06};
  std::vector<char> out(256);
  // 200 septets are asked for, but 40 bits hold only five whole ones.
  EXPECT_EQ(gsm_decode2(packed.data(), packed.size(), out.data(), out.size(), 200, 0), 5);
  EXPECT_STREQ(out.data(), "hello");
  // With one fill bit the five octets hold 39 bits: still five septets.
  EXPECT_EQ(gsm_decode2(packed.data(), 2, out.data(), out.size(), 5, 0), 2);
  EXPECT_STREQ(out.data(), "he");
  EXPECT_EQ(gsm_decode2(packed.data(), 0, out.data(), out.size(), 5, 0), 0);
  EXPECT_EQ(gsm_decode2(nullptr, 5, out.data(), out.size(), 5, 0), 0);
  EXPECT_EQ(out[0], 0);

  const std::string hex = "E8329BFD0";  // odd: the last digit is no octet
  // Nine digits give four octets, and their 32 bits hold four whole septets.
  EXPECT_EQ(gsm_decode(hex.data(), hex.size(), out.data(), out.size(), 5, 0), 4);
  EXPECT_STREQ(out.data(), "hell");
}

TEST(GsmPack, DecodeStopsAtTheRoomInTheOutput) {
  const std::string hex = "E8329BFD06";
  char out[4] = {1, 1, 1, 1};
  // The room includes the terminator, so four chars take three septets. The array starts without a
  // zero, so the one that ends "hel" comes from the decoder.
  EXPECT_EQ(gsm_decode(hex.data(), hex.size(), out, sizeof(out), 5, 0), 3);
  EXPECT_STREQ(out, "hel");
  // With no room even for the terminator the result is -1; a zero or negative count gives 0 and an
  // empty text.
  EXPECT_EQ(gsm_decode(hex.data(), hex.size(), out, 0, 5, 0), -1);
  EXPECT_EQ(gsm_decode(hex.data(), hex.size(), out, sizeof(out), 0, 0), 0);
  EXPECT_EQ(gsm_decode(hex.data(), hex.size(), out, sizeof(out), -3, 0), 0);
  EXPECT_EQ(out[0], 0);
}

TEST(GsmPack, DecodeReadsHexOfEitherCase) {
  char out[8];
  const std::string upper = "D06536FB0D";
  EXPECT_EQ(gsm_decode(upper.data(), upper.size(), out, sizeof(out), 5, 1), 5);
  EXPECT_STREQ(out, "hello");
  const std::string lower = "d06536fb0d";
  EXPECT_EQ(gsm_decode(lower.data(), lower.size(), out, sizeof(out), 5, 1), 5);
  EXPECT_STREQ(out, "hello");
  int value = -1;
  EXPECT_EQ(get_octet_val("aF", &value) - "aF", 2);
  EXPECT_EQ(value, 0xAF);
  const char *one = "7";
  // A lone digit counts as the high half of the octet, so "7" yields 0x70, and the returned
  // pointer has moved by one char only.
  EXPECT_EQ(get_octet_val(one, &value), one + 1);  // stops at the terminator
  EXPECT_EQ(value, 0x70);
}

// ---- tables ----

TEST(GsmTables, ReverseTableInvertsTheDefaultAlphabet) {
  for (int code = 0; code < 128; code++) {
    int32_t cp = gsm_to_unicode[code];
    // The escape code holds a marker instead of a code point, so it must not be used as an index
    // into the reverse table.
    if (code == 0x1B) {
      EXPECT_EQ(cp, GSM_ESCAPE);
      continue;
    }
    ASSERT_GE(cp, 0) << code;
    EXPECT_EQ(unicode_to_gsm[cp].base_codes[0], code) << std::hex << cp;
    char form[2];
    ASSERT_EQ(gsm_default_form(cp, form), 1);
    EXPECT_EQ(form[0], code);
  }
  int escapes = 0;
  for (int code = 0; code < 128; code++) {
    int32_t cp = gsm_to_iso88591_2[code];
    if (cp < 0) continue;
    escapes++;
    EXPECT_EQ(unicode_to_gsm[cp].secondary_codes[0], code) << std::hex << cp;
    char form[2];
    ASSERT_EQ(gsm_default_form(cp, form), 2);
    EXPECT_EQ(form[0], 0x1B);
    EXPECT_EQ(form[1], code);
  }
  // Pins the number of entries, since the loop above skips negative ones and would also pass on an
  // empty table.
  EXPECT_EQ(escapes, 9);
  EXPECT_EQ(gsm_to_iso88591_2[0x0A], GSM_NOCHAR);  // no form feed
  EXPECT_EQ(gsm_to_unicode[0x09], 0xC7);
}

struct NationalCase {
  uint32_t cp;
  int lang;
  int base;       // code in the locking table, -1 when absent
  int secondary;  // code in the single shift table, -1 when absent
};

TEST(GsmTables, NationalTablesHoldTheirCharacters) {
  const NationalCase cases[] = {
      {0x011E, 1, 0x0B, 0x47},  // Ğ
      {0x20AC, 1, 0x04, 0x65},  // € in the Turkish locking table
      {0x0131, 1, 0x07, 0x69},  // ı
      {0x0130, 1, 0x40, 0x49},  // İ
      {0x00E7, 1, 0x60, 0x63},  // ç
      {0x00E1, 2, -1, 0x61},            // á: Spanish shift only
      {0x00DA, 2, -1, 0x55},    // Ú
      {0x00E8, 2, 0x04, -1},    // è: the Spanish locking table is the default alphabet
      {0x221E, 3, 0x15, -1},    // ∞
      {0x0060, 3, 0x7D, -1},    // grave accent
      {0x00AA, 3, 0x12, -1},    // ª
      {0x00BA, 3, 0x24, -1},    // º
      {0x00E2, 3, 0x1D, 0x7F},  // â
      {0x03A6, 3, -1, 0x12},    // Φ in the Portuguese shift table
      {0x007C, 3, 0x1A, 0x40},  // |
      {0x00E7, 0, -1, -1},      // ç is in neither default table
      {0x0060, 0, -1, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(unicode_to_gsm[c.cp].base_codes[c.lang], c.base) << std::hex << c.cp;
    EXPECT_EQ(unicode_to_gsm[c.cp].secondary_codes[c.lang], c.secondary) << std::hex << c.cp;
  }
  EXPECT_EQ(gsm_locking_table(2), gsm_to_unicode);
  // An index outside the languages used above gets the default shift table.
  EXPECT_EQ(gsm_shift_table(9), gsm_to_iso88591_2);
  EXPECT_EQ(gsm_locking_table(3)[0x1B], GSM_ESCAPE);
}

// A Latin-1 byte has a single code, an escape with its second code in iso88591_to_gsm2, or a
// negative value for no code. Byte 0xA0 is handled first because it maps to the plain space 0x20,
// whose reverse is 0x20 and not 0xA0.
TEST(GsmTables, Latin1TablesAreTheReverseBelow256) {
  for (int b = 0; b < 256; b++) {
    int32_t code = iso88591_to_gsm[b];
    if (b == 0xA0) {
      EXPECT_EQ(code, 0x20);
    } else if (code == 0x1B) {
      EXPECT_EQ(gsm_to_iso88591_2[iso88591_to_gsm2[b]], b);
    } else if (code >= 0) {
      EXPECT_EQ(gsm_to_unicode[code], b);
      EXPECT_EQ(iso88591_to_gsm2[b], -1);
    } else {
      EXPECT_EQ(unicode_to_gsm[b].base_codes[0], -1) << b;
      EXPECT_EQ(unicode_to_gsm[b].secondary_codes[0], -1) << b;
    }
    EXPECT_EQ(sevenbit_to_gsm[b], b < 0x80 ? code : -1);
  }
}

}  // namespace
