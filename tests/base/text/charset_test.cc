// Charcodes, code point readers, simple converters, recode and the charcode conversions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text/gsmchar.h"
#include "message/ozm.h"
#include "tests/support/vbuf_fixture.h"

namespace {

// Needed for texts with zero bytes, which a string built from a plain literal would cut short:
// {0x00, 0x41} gives two bytes.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Collects code points until the reader returns a negative value. End of text and malformed input
// look the same here, so a case with bad input lists just what was read before it. The conv_t is
// set up once, as it carries the position and the byte order from call to call.
std::vector<int32_t> read_all(int32_t (*reader)(conv_t *), const std::string &in) {
  conv_t conv;
  conv_init(&conv, in.data(), static_cast<int>(in.size()));
  std::vector<int32_t> out;
  for (int32_t ch; (ch = reader(&conv)) >= 0;) out.push_back(ch);
  return out;
}

// ---- names ----

TEST(Charcode, ParsesNumbersAndNames) {
  // Numbers follow the C prefixes, so "0x20" and "040" both give 32. A number needs no known name,
  // as 17 shows, but has to fill the whole text: "12abc" is refused. An empty text is charcode 0,
  // not an error.
  const struct {
    const char *text;
    int charcode;
  } cases[] = {
      {"utf-8", 32}, {"UTF8", 32}, {"IA5", 1},  {"gsm-7", 1},      {"GSM7", 1},
      {"0x20", 32},  {"040", 32},  {"17", 17},  {"", 0},           {"ucs-2", 4},
      {"Latin-1", 3}, {"iso-8859-1", 3}, {"8bit", 2}, {"NUMERIC", -1}, {"utf-16", -1},
      {"12abc", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(charcode_parse(c.text), c.charcode) << c.text;
  EXPECT_EQ(charcode_parse(nullptr), -1);
}

TEST(Charcode, NamesEveryKnownCharcode) {
  // Naming and parsing are not mirror images: 16 has the name NUMERIC, yet charcode_parse refuses
  // that name. Case matters as well, since "UNKNOWN" is charcode 0 and "Unknown" is a number
  // without a name.
  const struct {
    int charcode;
    const char *name;
  } cases[] = {{0, "UNKNOWN"}, {1, "GSM-7"}, {2, "8BIT"}, {3, "ISO-8859-1"}, {4, "UCS2"},
               {16, "NUMERIC"}, {32, "UTF8"}, {5, "Unknown"}, {-1, "Unknown"}};
  for (const auto &c : cases) EXPECT_STREQ(charset_name(c.charcode), c.name) << c.charcode;
}

// ---- readers ----

TEST(CharsetRead, Ucs2DetectsByteOrderAndJoinsSurrogates) {
  // D83D DE00 joins to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, in either order of the halves. In
  // the last case FF FE selects little-endian, so 41 00 is 0x41; FE FF is then itself a reversed
  // mark and flips the order back, so 42 00 reads as 0x4200.
  const struct {
    std::string in;
    std::vector<int32_t> out;
  } cases[] = {
      {bytes({0xFF, 0xFE, 0x41, 0x00}), {0x41}},                        // reversed mark: LE
      {bytes({0xFE, 0xFF, 0x00, 0x41}), {0x41}},                        // mark: BE
      {bytes({0x00, 0x41, 0x00, 0x42}), {0x41, 0x42}},
      {bytes({0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}},
      {bytes({0xDE, 0x00, 0xD8, 0x3D}), {0x1F600}},                     // low surrogate first
      {bytes({0xD8, 0x3D, 0x00, 0x41}), {0x41}},                        // unpaired: dropped
      {bytes({0x00, 0x41, 0xD8, 0x3D}), {0x41}},                        // at the end: dropped
      {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), {0x1F600}},         // LE pair
      {bytes({0x00, 0x41, 0x00}), {0x41}},                              // odd last byte
      {bytes({0xFF, 0xFE, 0x41, 0x00, 0xFE, 0xFF, 0x42, 0x00}), {0x41, 0x4200}},  // back to BE
  };
  for (const auto &c : cases) EXPECT_EQ(read_all(get_ucs2, c.in), c.out);
}

TEST(CharsetRead, Utf8StopsAtTheFirstMalformedSequence) {
  // C3 A9 gives 3 * 64 + 0x29 = 0xE9. Reading stops at a bad sequence without resuming after it,
  // so "cd" is lost in the stray byte case. Literals are split where the next letter, such as A or
  // c, would be taken as a hex digit.
  const struct {
    std::string in;
    std::vector<int32_t> out;
  } cases[] = {
      {"\xC3\xA9", {0xE9}},
      {"\xC3" "A", {}},
      {"a\xE2\x82\xAC", {'a', 0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"ab\x80" "cd", {'a', 'b'}},                    // stray continuation byte
      {"a\xE2\x82", {'a'}},                           // cut at the end
      {"\xEF\xBB\xBF" "abc", {'a', 'b', 'c'}},        // byte-order mark skipped
      {"x\xEF\xBB\xBF" "y", {'x', 'y'}},              // wherever it stands
      {"\xEF\xBB\xBF", {0xFEFF}},                     // but not as the last three bytes
      {"\xF8\x88\x80\x80\x80", {0x200000}},           // 5-byte form: beyond U+10FFFF
  };
  for (const auto &c : cases) EXPECT_EQ(read_all(get_utf8, c.in), c.out) << c.in;
  conv_t conv;
  // The length claims five bytes that do not exist: the reader has to look at the pointer before
  // it trusts the length.
  conv_init(&conv, nullptr, 5);
  EXPECT_EQ(get_utf8(&conv), -1);
  EXPECT_EQ(get_ucs2(nullptr), -1);
}

TEST(CharsetRead, Ucs2ForeachVisitsEveryCodePoint) {
  std::vector<uint32_t> seen;
  const std::string in = bytes({0x00, 0x61, 0xD8, 0x3D, 0xDE, 0x00});
  // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
  // through the untyped obj argument instead.
  ucs2_foreach(
      in.data(), in.size(),
      [](void *obj, uint32_t ch) { static_cast<std::vector<uint32_t> *>(obj)->push_back(ch); },
      &seen);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x61, 0x1F600}));
  // There is no result to compare: the check is that the call returns instead of jumping through
  // the null pointer.
  ucs2_foreach(in.data(), in.size(), nullptr, &seen);  // nothing for a null function
}

// ---- simple converters ----

using conv_fn = void (*)(const void *, int, vbuf_t *, int);

TEST(CharsetConv, ConvertsWithReplacement) {
  // Two outcomes must not be confused. A character the target lacks becomes the replacement, as
  // the euro does; a byte that is no GSM code, such as 0x90, vanishes without one. The two
  // converters from single bytes also differ: \xE9 becomes 0x05 from ISO-8859-1 but a space from
  // 7-bit text.
  const struct {
    conv_fn fn;
    std::string in;
    std::string out;
  } cases[] = {
      {conv_gsm_to_iso88591, bytes({0x1B, 0x41, 0x42}), "AB"},       // unknown escape pair
      {conv_gsm_to_iso88591, bytes({0x1B, 0x65}), " "},              // euro: above 255
      {conv_gsm_to_iso88591, bytes({0x1B, 0x28, 0x00, 0x10}), "{@ "},  // Δ is above 255
      {conv_gsm_to_iso88591, bytes({0x41, 0x90, 0x42}), "AB"},       // bytes from 0x80 skipped
      {conv_gsm_to_iso88591, bytes({0x1B, 0x1B, 0x41}), " A"},       // escape escape: a space
      {conv_gsm_to_iso88591, bytes({0x41, 0x1B}), "A"},              // escape at the end
      {conv_utf8_to_gsm, "\xC3\x84", bytes({0x5B})},                 // Ä
      {conv_utf8_to_gsm, "{", bytes({0x1B, 0x28})},
      {conv_utf8_to_gsm, "a\r\n", "a\r\n"},                          // CR kept
      {conv_utf8_to_gsm, "\xE2\x82\xAC" "@", bytes({' ', 0x00})},    // above 255: replaced
      {conv_utf8_to_gsm, "ab\xC3", "ab"},                            // malformed: stops
      {conv_iso88591_to_gsm, "a\r\nb", "a\nb"},                      // CR dropped
      {conv_iso88591_to_gsm, "\xE9|\xE7\xA0", bytes({0x05, 0x1B, 0x40, ' ', ' '})},
      {conv_7bit_to_gsm, "@|\xE9", bytes({0x00, 0x1B, 0x40, ' '})},
      {conv_utf8_to_latin1, "a\xC3\xA9\xE2\x82\xAC", "a\xE9 "},
  };
  for (const auto &c : cases) {
    Vbuf out;
    // The space is the replacement character, so every blank in the expected column that has none
    // in the input marks a character that was replaced.
    c.fn(c.in.data(), static_cast<int>(c.in.size()), &out.v, ' ');
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

TEST(CharsetConv, Utf8ToUcs2WritesSurrogatePairs) {
  // For U+1F600 the offset above 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its
  // lower ten, 0x200, give DE00. A value beyond U+10FFFF has no pair and turns into U+FFFD. A
  // malformed sequence ends the output, so the b after \xC3 is not written.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"A\xC3\xA9", bytes({0x00, 0x41, 0x00, 0xE9})},
      {"\xF0\x9F\x98\x80", bytes({0xD8, 0x3D, 0xDE, 0x00})},
      {"\xEF\xBB\xBF" "ab", bytes({0x00, 0x61, 0x00, 0x62})},
      {"a\xEF\xBB\xBF", bytes({0x00, 0x61})},  // a mark at the end is dropped too
      {"a\xC3" "b", bytes({0x00, 0x61})},
      {"\xF8\x88\x80\x80\x80", bytes({0xFF, 0xFD})},
  };
  for (const auto &c : cases) {
    Vbuf out;
    conv_utf8_to_ucs2(c.in.data(), c.in.size(), &out.v);
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

TEST(CharsetConv, Ucs2ToUtf8AndLatin1) {
  // The letter a, the euro, U+1F600 as a pair, and b. The euro and the pair stand side by side,
  // which makes them a single run of foreign characters for the Latin-1 cases below.
  const std::string in = bytes({0x00, 0x61, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x62});
  Vbuf utf8;
  conv_ucs2_to_utf8(in.data(), in.size(), &utf8.v);
  EXPECT_EQ(utf8.str(), "a\xE2\x82\xAC\xF0\x9F\x98\x80" "b");

  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {in, "a b"},                                             // one space for the whole run
      {bytes({0x20, 0xAC, 0x00, 0x61}), "a"},                   // a run at the start: nothing
      {bytes({0x00, 0x61, 0x20, 0xAC}), "a "},
      {bytes({0x00, 0xE9}), "\xE9"},
  };
  for (const auto &c : cases) {
    Vbuf out;
    conv_ucs2_to_latin1(c.in.data(), c.in.size(), &out.v);
    EXPECT_EQ(out.str(), c.out);
  }
  Vbuf ucs2;
  conv_latin1_to_ucs2("a\xE9", 2, &ucs2.v);
  EXPECT_EQ(ucs2.str(), bytes({0x00, 0x61, 0x00, 0xE9}));
  // Converters append, so the buffer still holds the two units from the call before. Four bytes
  // afterwards mean that a null input added nothing.
  conv_latin1_to_ucs2(nullptr, 2, &ucs2.v);
  EXPECT_EQ(ucs2.str().size(), 4u);
}

// ---- recode ----

struct RecodeCase {
  // One call of recode: in, src, allowed and national go in, the other fields are what must come
  // out. The name is printed on failure, because many of the texts are not readable.
  const char *name;
  std::string in;
  int src;
  uint32_t allowed;
  bool national;
  int result;
  std::string out;
  int nlt_base;
  int nlt_secondary;
};

constexpr uint32_t GSM = OZM_ENCODING_GSM_DEFAULT, UTF8 = OZM_ENCODING_UTF8,
                   UTF16 = OZM_ENCODING_UTF16, LATIN1 = OZM_ENCODING_LATIN1,
                   JSON = OZM_ENCODING_UTF8_JSON, RAW = OZM_ENCODING_RAW;

TEST(GsmRecode, ChoosesTheMostCompactAllowedEncoding) {
  // 9 bytes in UTF-8 against 6 in UTF-16, which is why UTF-16 is picked below when both are
  // allowed.
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";  // three characters
  // The tie is 1 + 2 + 3 bytes in UTF-8 against 3 * 2 in UTF-16, six each. In stripped output a
  // lost character becomes a space only once a kept one follows: " ab" at the start, but nothing
  // at the end. A text with nothing left, such as a lone G-breve without national tables,
  // therefore gives an empty output while the result is still 1.
  const RecodeCase cases[] = {
      {"plain text in GSM", "Hello", 32, GSM | UTF8, false, 1, "Hello", 0, 0},
      {"brace as escape pair", "a{", 32, GSM | UTF8, false, 1, bytes({'a', 0x1B, 0x28}), 0, 0},
      {"Turkish locking table", "\xC4\x9E", 32, GSM, true, 1, bytes({0x0B}), 1, 0},
      {"no national tables: stripped", "\xC4\x9E", 32, GSM, false, 1, "", 0, 0},
      {"G-breve and euro keep Turkish", "\xC4\x9E\xE2\x82\xAC", 32, GSM | UTF16, true, 1,
       bytes({0x0B, 0x04}), 1, 0},
      {"one septet beats an escape pair", "\xC3\xA1", 32, GSM | UTF16, true, 1, bytes({0x0F}), 3,
       0},
      {"Portuguese locking table", "`", 32, GSM | UTF16, true, 1, bytes({0x7D}), 3, 0},
      {"Latin-1 before UTF", "\xC3\xA9t\xC3\xA9", 32, LATIN1 | UTF8 | UTF16, false, 3,
       "\xE9t\xE9", 0, 0},
      {"GSM before Latin-1", "\xC3\xA9", 32, GSM | LATIN1, false, 1, bytes({0x05}), 0, 0},
      {"UTF-8 wins a tie", "a\xC3\xA9\xE2\x82\xAC", 32, UTF8 | UTF16, false, 32,
       "a\xC3\xA9\xE2\x82\xAC", 0, 0},
      {"UTF-16 when smaller", chinese, 32, UTF8 | UTF16, false, 4,
       bytes({0x4E, 0x2D, 0x65, 0x87, 0x5B, 0x57}), 0, 0},
      {"UTF-16 above the BMP", "\xF0\x9F\x98\x80", 32, UTF16, false, 4,
       bytes({0xD8, 0x3D, 0xDE, 0x00}), 0, 0},
      {"JSON before UTF-8", "a\"", 32, JSON | UTF8, false, 32, "a\\\"", 0, 0},
      {"nothing allowed", "abc", 32, 0, false, 0, "", 0, 0},
      {"driver bits only", "abc", 32, OZM_ENCODING_GSM_PACKED, false, 0, "", 0, 0},
      {"Latin-1 stripped", "a\xE2\x82\xAC" "b", 32, LATIN1, false, 3, "a b", 0, 0},
      {"white space keeps the gap", "a\xE2\x82\xAC b", 32, LATIN1, false, 3, "a  b", 0, 0},
      {"gap at the start", "\xE2\x82\xAC" "ab", 32, LATIN1, false, 3, " ab", 0, 0},
      {"gap at the end", "ab\xE2\x82\xAC", 32, LATIN1, false, 3, "ab", 0, 0},
      {"GSM stripped", "a\xE4\xB8\xAD" "b", 32, GSM, false, 1, "a b", 0, 0},
      {"Latin-1 input", "\xE9", 3, UTF8, false, 32, "\xC3\xA9", 0, 0},
      {"UCS-2 input", bytes({0xFE, 0xFF, 0x00, 0x41, 0x03, 0xA9}), 4, GSM, false, 1,
       bytes({0x41, 0x15}), 0, 0},
      {"GSM input", bytes({0x00, 0x1B, 0x65, 0x10}), 1, UTF8, false, 32, "@\xE2\x82\xAC\xCE\x94",
       0, 0},
      {"GSM escape escape is a space", bytes({0x41, 0x1B, 0x1B, 0x42}), 1, LATIN1, false, 3,
       "A B", 0, 0},
      {"GSM bytes from 0x80 skipped", bytes({0x41, 0x80, 0x42}), 1, LATIN1, false, 3, "AB", 0, 0},
      {"unknown source charcode", "abc", 99, UTF8, false, 32, "", 0, 0},
      {"no UTF-16 beyond U+10FFFF", "a\xF8\x88\x80\x80\x80", 32, UTF16, false, 0, "", 0, 0},
      {"a mark at the end is a character", "a\xEF\xBB\xBF", 32, UTF16, false, 4,
       bytes({0x00, 0x61, 0xFE, 0xFF}), 0, 0},
  };
  for (const auto &c : cases) {
    Vbuf out;
    // Zero-initialized, so both input tables are 0, the default alphabet, and the table numbers
    // expected as 0 also cover the cases that choose no national table.
    recode_params_t params = {};
    params.use_national_tables = c.national;
    params.allowed_output_encodings = c.allowed;
    int result = recode(c.in.data(), c.in.size(), c.src, &out.v, &params);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(params.nlt_base, c.nlt_base) << c.name;
    EXPECT_EQ(params.nlt_secondary, c.nlt_secondary) << c.name;
  }
}

TEST(GsmRecode, ReportsTheEncodingsStillPossible) {
  // The euro has a GSM escape pair but no Latin-1 code, so LATIN1 goes while its stripped form
  // stays. The Chinese character removes GSM in the same way. RAW and HEX come back as they were
  // given, whatever the text holds.
  const struct {
    std::string in;
    uint32_t allowed;
    uint32_t possible;
  } cases[] = {
      {"Hello", GSM | UTF8 | UTF16 | LATIN1,
       GSM | UTF8 | UTF16 | LATIN1 | OZM_ENCODING_GSM_STRIPPED | OZM_ENCODING_LATIN1_STRIPPED},
      {"\xE2\x82\xAC", GSM | LATIN1 | RAW,
       GSM | RAW | OZM_ENCODING_GSM_STRIPPED | OZM_ENCODING_LATIN1_STRIPPED},
      {"\xE4\xB8\xAD", GSM | UTF16 | OZM_ENCODING_HEX,
       UTF16 | OZM_ENCODING_HEX | OZM_ENCODING_GSM_STRIPPED},
  };
  for (const auto &c : cases) {
    Vbuf out;
    recode_params_t params = {};
    params.allowed_output_encodings = c.allowed;
    // The mask is both input and output: the call replaces what was set on the line before.
    recode(c.in.data(), c.in.size(), 32, &out.v, &params);
    EXPECT_EQ(params.allowed_output_encodings, c.possible) << c.in;
  }
  // Without an output buffer and parameters the answer is -1, distinct from the 0 that means no
  // allowed encoding fits.
  EXPECT_EQ(recode("a", 1, 32, nullptr, nullptr), -1);
}

// Characters that only the Portuguese locking table holds must not keep plain GSM possible when
// national tables are off: there is no default code to write for them.
TEST(GsmRecode, PortugueseOnlyCharactersNeedTheNationalTables) {
  // The literals are split before each b, a hex digit that would otherwise be joined to the escape
  // in front of it.
  for (const char *text : {"a`b", "a\xC2\xAA" "b", "a\xC2\xBA" "b", "a\xE2\x88\x9E" "b"}) {
    Vbuf out;
    recode_params_t params = {};
    params.allowed_output_encodings = GSM;
    // The result is still 1 because stripped GSM remains possible. Only the cleared GSM bit tells
    // the caller that a character was lost.
    EXPECT_EQ(recode(text, strlen(text), 32, &out.v, &params), 1) << text;
    EXPECT_FALSE(params.allowed_output_encodings & GSM) << text;
    EXPECT_EQ(out.str(), "a b") << text;  // stripped, never an escape with a bad code
  }
}

TEST(GsmRecode, NationalChoiceHoldsEveryCharacter) {
  // Each text is checked the same way: GSM output decodes back, through the chosen tables, to the
  // text itself.
  const char *texts[] = {"\xC4\x9E\xC5\x9F\xC4\xB1", "\xC3\xA1\xC3\xAD\xC3\xB3\xC3\xBA",
                         "\xC3\xA3\xC3\xB5\xC3\xA2", "`\xE2\x88\x9E{", "\xC4\x9E\xC3\xA1",
                         "\xC3\xA7", "\xC4\x9E|\xE2\x82\xAC"};
  for (const char *text : texts) {
    Vbuf gsm;
    recode_params_t params = {};
    params.use_national_tables = true;
    params.allowed_output_encodings = GSM | UTF16;
    int result = recode(text, strlen(text), 32, &gsm.v, &params);
    if (result != 1) continue;  // UTF-16 is fine; what matters is that GSM output is right
    Vbuf back;
    recode_params_t reverse = {};
    // The tables chosen while encoding become the input tables for decoding. Without them the
    // Turkish 0x0B would be read as the default alphabet's Ø instead of Ğ.
    reverse.locking_table = params.nlt_base;
    reverse.shift_table = params.nlt_secondary;
    reverse.allowed_output_encodings = UTF8;
    EXPECT_EQ(recode(vbuf_tostring(&gsm.v), vbuf_length(&gsm.v), 1, &back.v, &reverse), 32);
    // Comparing with the original text catches a table choice that lacks one of the characters,
    // whichever tables were picked.
    EXPECT_EQ(back.str(), text) << text;
  }
}

// Every character of the default alphabet and every escape pair goes to UTF-8 and back.
TEST(GsmRecode, RoundTripsTheDefaultAlphabetAndEveryEscape) {
  std::string gsm;
  for (int code = 0; code < 128; code++)
    if (code != 0x1B) gsm.push_back(static_cast<char>(code));
  for (int code = 0; code < 128; code++) {
    // Codes without an extension are skipped because an escape before them is dropped when
    // reading: the escape and A would come back as A alone, and the round trip could not match.
    if (gsm_to_iso88591_2[code] < 0) continue;
    gsm.push_back(0x1B);
    gsm.push_back(static_cast<char>(code));
  }
  // The same number is the expected result on the way out and the source charcode on the way back.
  // UTF-8 and UCS-2 are both tried because they are read by different readers.
  for (int src_out : {32, 4}) {
    Vbuf unicode;
    recode_params_t to = {};
    to.allowed_output_encodings = src_out == 32 ? UTF8 : UTF16;
    ASSERT_EQ(recode(gsm.data(), gsm.size(), 1, &unicode.v, &to), src_out);
    Vbuf back;
    recode_params_t from = {};
    // UTF-8 is allowed as well, so a result of 1 shows that every character was found in GSM again
    // and not merely that there was no other choice.
    from.allowed_output_encodings = GSM | UTF8;
    EXPECT_EQ(recode(vbuf_tostring(&unicode.v), vbuf_length(&unicode.v), src_out, &back.v, &from),
              1);
    EXPECT_EQ(back.str(), gsm);
  }
}

TEST(GsmRecode, LongTextsSpanSeveralBlocks) {
  // Every third character is a two-byte é, 1667 of 5000, so the input has 6667 bytes and the
  // output 5000. Input and output thus reach their block borders at different characters.
  std::string text, latin1;
  for (int i = 0; i < 5000; i++) {
    text += (i % 3) ? "a" : "\xC3\xA9";
    latin1 += (i % 3) ? 'a' : '\xE9';
  }
  Vbuf out;
  recode_params_t params = {};
  params.allowed_output_encodings = LATIN1;
  EXPECT_EQ(recode(text.data(), text.size(), 32, &out.v, &params), 3);
  EXPECT_EQ(out.str(), latin1);
}

// Long ASCII texts go through the examination in runs; the characters that need a closer look
// (a grave accent, a control character) must still be seen wherever they stand.
TEST(GsmRecode, LongAsciiTextsSeeEveryCharacter) {
  // Cycles through the 95 printable characters from 0x20 to 0x7E, with a line feed as every 50th
  // character. The cycle length is odd, so each character turns up at all places of an eight-byte
  // word.
  std::string text;
  for (int i = 0; i < 3000; i++)
    text.push_back(i % 50 == 49 ? '\n' : static_cast<char>(0x20 + i % 0x5F));
  // The grave accent has no default GSM code and would rule out plain GSM. It is taken out here so
  // that the part below can put back exactly one.
  for (char &c : text)
    if (c == '`') c = 'x';
  Vbuf plain, expected;
  // The simple converter serves as the reference. The text holds nothing it would have to replace,
  // so both outputs must agree byte for byte.
  conv_utf8_to_gsm(text.data(), text.size(), &expected.v, ' ');
  recode_params_t params = {};
  params.allowed_output_encodings = GSM | UTF8;
  EXPECT_EQ(recode(text.data(), text.size(), 32, &plain.v, &params), 1);
  EXPECT_EQ(plain.str(), expected.str());

  std::string grave = text;
  // A single character deep in the text has to change the table choice for the whole of it: only
  // the Portuguese locking table, number 3, holds the grave accent.
  grave[2500] = '`';
  Vbuf portuguese;
  params = {};
  params.use_national_tables = true;
  params.allowed_output_encodings = GSM | UTF8;
  EXPECT_EQ(recode(grave.data(), grave.size(), 32, &portuguese.v, &params), 1);
  EXPECT_EQ(params.nlt_base, 3);

  // The ends of the text, both sides of the first eight-byte border and both sides of the 1 KiB
  // border.
  for (int at : {0, 7, 8, 1023, 1024, 2999}) {
    std::string control = text;
    // U+0001 is no GSM character, although code 1 exists there as the pound sign. A run copied
    // without a look at this byte would change the text, so UTF-8 must be chosen.
    control[at] = '\x01';
    Vbuf out;
    params = {};
    params.allowed_output_encodings = GSM | UTF8;
    EXPECT_EQ(recode(control.data(), control.size(), 32, &out.v, &params), 32) << at;
    EXPECT_EQ(out.str(), control) << at;
    Vbuf latin1;
    params = {};
    params.allowed_output_encodings = LATIN1;
    // From Latin-1 to Latin-1 the control character is no obstacle and has to come out untouched.
    EXPECT_EQ(recode(control.data(), control.size(), 3, &latin1.v, &params), 3) << at;
    EXPECT_EQ(latin1.str(), control) << at;
  }
}

// A text that the GSM default tables hold takes a shorter road from UTF-8 and ISO-8859-1 than
// from UCS-2; both must give the same answer. Texts are drawn from a pool of characters that
// covers the default alphabet, the escapes, the no-break space, national and foreign letters.
TEST(GsmRecode, SameChoiceFromEveryInputCharset) {
  // The order matters: the first ten entries all have a default code or an escape pair, and the
  // draw below relies on that count. Entries that rule out plain GSM follow, together with a few
  // that do not, such as é and the euro.
  const uint32_t pool[] = {'a', 'Z', '@', '$', '_', '{', '|', '~', '\n', '\r', 0x60, 0x01, 0xA0,
                           0xE9, 0xE7, 0xC4, 0x394, 0x20AC, 0x11E, 0x4E2D, 0x1F600};
  const uint32_t masks[] = {GSM,   GSM | UTF16, GSM | LATIN1, GSM | UTF8 | UTF16 | LATIN1,
                            UTF16, UTF16 | RAW};
  // A fixed seed makes every run draw the same texts, so the round number in a failure message is
  // enough to find the text again.
  unsigned seed = 12345;
  for (int round = 0; round < 2000; round++) {
    std::vector<uint32_t> chars(1 + round % 40);
    for (auto &ch : chars) {
      // Unsigned arithmetic wraps, as this generator needs. Its lowest bits repeat after short
      // cycles, so the draws use the bits from 8 and from 16 up.
      seed = seed * 1103515245 + 12345;
      // mostly default-alphabet characters, so that many texts stay GSM
      int n = (seed >> 16) % 100 < 85 ? 10 : sizeof(pool) / sizeof(pool[0]);
      // In 85 of 100 draws n is 10 and the index stays among the GSM characters; otherwise it may
      // reach all 21 entries.
      ch = pool[(seed >> 8) % n];
    }
    Vbuf utf8, ucs2;
    for (uint32_t ch : chars) {
      vbuf_append_utf8(&utf8.v, ch);
      vbuf_append_utf16(&ucs2.v, ch);
    }
    // The 6 is the number of masks and has to change along with the list.
    uint32_t mask = masks[round % 6];
    Vbuf from_utf8, from_ucs2;
    // Each call gets its own parameters because recode overwrites the mask; a shared one would
    // hand the second call the answer of the first.
    recode_params_t a = {}, b = {};
    a.allowed_output_encodings = b.allowed_output_encodings = mask;
    int ra = recode(vbuf_tostring(&utf8.v), vbuf_length(&utf8.v), 32, &from_utf8.v, &a);
    int rb = recode(vbuf_tostring(&ucs2.v), vbuf_length(&ucs2.v), 4, &from_ucs2.v, &b);
    ASSERT_EQ(ra, rb) << round;
    ASSERT_EQ(from_utf8.str(), from_ucs2.str()) << round;
    ASSERT_EQ(a.allowed_output_encodings, b.allowed_output_encodings) << round;
    // Only texts whose characters all lie below 256 can be written as Latin-1, one byte each. The
    // others are compared between UTF-8 and UCS-2 alone.
    if (std::all_of(chars.begin(), chars.end(), [](uint32_t ch) { return ch < 256; })) {
      Vbuf latin1, from_latin1;
      for (uint32_t ch : chars) vbuf_appendbyte(&latin1.v, static_cast<int>(ch));
      recode_params_t c = {};
      c.allowed_output_encodings = mask;
      int rc = recode(vbuf_tostring(&latin1.v), vbuf_length(&latin1.v), 3, &from_latin1.v, &c);
      ASSERT_EQ(rc, ra) << round;
      ASSERT_EQ(from_latin1.str(), from_ucs2.str()) << round;
      ASSERT_EQ(c.allowed_output_encodings, b.allowed_output_encodings) << round;
    }
  }
}

// ---- charcode conversions ----

TEST(CharsetConvert, ConvertsBetweenCharcodes) {
  // The result is the charcode really written, which may differ from the one asked for: target 0
  // leads to 1 here, NUMERIC (16) is answered with 2, and the unknown target 77 gives 0 with no
  // output. For 8BIT the é is written as its single Latin-1 byte.
  const struct {
    std::string in;
    int src, dest, result;
    std::string out;
  } cases[] = {
      {"abc", 32, 32, 32, "abc"},                       // equal: copied
      {"\xC3\xA9", 32, 3, 3, "\xE9"},
      {"\xC3\xA9", 32, 0, 1, bytes({0x05})},              // unknown target: GSM or Latin-1
      {"\xE9", 3, 4, 4, bytes({0x00, 0xE9})},
      {"\xE2\x82\xAC" "x", 32, 3, 3, " x"},             // stripped, never empty
      {"abc\xC3\xA9", 32, 2, 2, "abc\xE9"},             // raw bytes for 8BIT
      {"123", 3, 16, 2, "123"},                         // and for NUMERIC
      {"abc", 32, 77, 0, ""},
  };
  for (const auto &c : cases) {
    Vbuf out;
    EXPECT_EQ(xstrcharset2(c.in.data(), c.in.size(), c.src, c.dest, &out.v), c.result) << c.in;
    EXPECT_EQ(out.str(), c.out) << c.in << " " << c.src << "->" << c.dest;
  }
  vbuf_t *heap = xstrcharset("\xC3\xA9", 2, 32, 4);
  // Has to stop the test, since the next lines read through the pointer.
  ASSERT_NE(heap, nullptr);
  // The length is passed explicitly because the first byte is zero. The buffer belongs to the
  // caller, which is why it is destroyed afterwards.
  EXPECT_EQ(std::string(vbuf_tostring(heap), vbuf_length(heap)), bytes({0x00, 0xE9}));
  vbuf_destroy(heap);
}

TEST(CharsetConvert, ShrinksUcs2WhenEveryCharacterFits) {
  // Shrinking is all or nothing: one character that does not fit gives -1 and no text, where
  // recode would strip it. In the first case four units become six bytes, as the euro and the
  // brace each take an escape pair. With 3 as the target the euro is written as 0xA4, the place it
  // has in ISO-8859-15.
  const struct {
    std::string in;
    int desired;
    int rc;
    std::string out;
  } cases[] = {
      {bytes({0x00, 0x48, 0x03, 0xA9, 0x20, 0xAC, 0x00, 0x7B}), 1, 0,
       bytes({0x48, 0x15, 0x1B, 0x65, 0x1B, 0x28})},
      {bytes({0x00, 0x48, 0x20, 0xAC}), 3, 0, "H\xA4"},
      {bytes({0x00, 0x48, 0x20, 0xAC}), 2, -1, ""},
      {bytes({0x00, 0x48, 0x01, 0x1E}), 1, -1, ""},   // Ğ is no default character
      {bytes({0x00, 0xE7}), 1, -1, ""},               // neither is ç
      {bytes({0x00, 0x48, 0x00}), 3, -1, ""},         // odd length
  };
  for (const auto &c : cases) {
    // Starts as a non-null junk value, so the null expected after a failure proves that xstrshrink
    // cleared it.
    char *msg = reinterpret_cast<char *>(1);
    int len = -1, charcode = -1;
    EXPECT_EQ(xstrshrink(c.in.data(), c.in.size(), &msg, &len, c.desired, &charcode), c.rc);
    if (c.rc == 0) {
      // Checked before msg is read; len and charcode also start at -1, so values left unwritten
      // would be noticed.
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(std::string(msg, len), c.out);
      EXPECT_EQ(charcode, c.desired);
    } else {
      EXPECT_EQ(msg, nullptr);
    }
    // The text is heap memory handed to the caller. After a refusal msg is null, and free accepts
    // that.
    free(msg);
  }
}

}  // namespace
