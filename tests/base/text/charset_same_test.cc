// recode's direct passes against its full examination: for edge inputs in every source code and
// for every mix of accepted encodings, national tables and input tables, both roads must write
// the same bytes and report the same charcode, encodings and tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/charset_recode_impl.h"
#include "base/text/gsmchar.h"
#include "tests/support/vbuf_fixture.h"

namespace {

// These are flag bits, so a mask such as GSM | UTF16 accepts either encoding. They are separate
// from the charcodes (1, 3, 4, 32) that name a source or a result.
constexpr uint32_t GSM = OZM_ENCODING_GSM_DEFAULT, UTF8 = OZM_ENCODING_UTF8,
                   UTF16 = OZM_ENCODING_UTF16, LATIN1 = OZM_ENCODING_LATIN1,
                   JSON = OZM_ENCODING_UTF8_JSON, RAW = OZM_ENCODING_RAW,
                   PACKED = OZM_ENCODING_GSM_PACKED;

// Takes ints so that values from 0x80 up can be listed without a narrowing error, and appends one
// by one, so a zero byte is kept instead of ending the string.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Writes each unit high byte first, so 0x4E2D becomes 4E 2D. Only the low 16 bits survive: a
// character above U+FFFF has to be listed as its two surrogates.
std::string units(std::initializer_list<int> list) {
  std::string s;
  for (int u : list) {
    s.push_back(static_cast<char>(u >> 8));
    s.push_back(static_cast<char>(u));
  }
  return s;
}

std::string repeat(const std::string &piece, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += piece;
  return s;
}

struct Input {
  std::string name;
  int src;
  std::string text;
  bool every_table = true;  // GSM: try every pair of input tables, not only a few
};

// The edge inputs of each source code. Long texts pass the output buffer's 1 KiB pieces and put
// the odd unit at every position of an eight-byte word.
std::vector<Input> inputs() {
  std::vector<Input> in;
  // Kept as a string of its own because a hex escape in a literal swallows every hex digit after
  // it: "\x1BA" would be one number too large for a char, not an escape and an A.
  const std::string esc = "\x1B";
  std::string every_code, every_escape;
  // The escape code is left out because it would join the code after it into a pair, and 0x1C
  // would no longer be tested as a plain code.
  for (int b = 0; b < 128; b++)
    if (b != 0x1B) every_code.push_back(static_cast<char>(b));
  // 128 pairs, 256 bytes, among them escape followed by zero and escape followed by escape.
  for (int b = 0; b < 128; b++) every_escape += esc + static_cast<char>(b);
  // 12 bytes 200 times, 2400 in all; the positions used further down rely on this length.
  std::string long_gsm = repeat("hello world ", 200);
  in.push_back({"gsm empty", 1, ""});
  in.push_back({"gsm plain", 1, "Hello, world 123"});
  in.push_back({"gsm every code", 1, every_code});
  in.push_back({"gsm every escape pair", 1, every_escape});
  in.push_back({"gsm brace and euro", 1, "a" + esc + "(" + esc + "e"});
  in.push_back({"gsm escape without extension", 1, esc + "A" + esc + "\n"});
  in.push_back({"gsm escape escape", 1, "A" + esc + esc + "B"});
  // An odd run of escapes shows how they are paired: taken from the left, the first two form a
  // pair and the third belongs to the parenthesis.
  in.push_back({"gsm three escapes", 1, "A" + esc + esc + esc + "("});
  in.push_back({"gsm lone trailing escape", 1, "abc" + esc});
  in.push_back({"gsm only an escape", 1, esc});
  in.push_back({"gsm invalid bytes", 1, bytes({'A', 0x80, 'B', 0xFF})});
  in.push_back({"gsm escape over an invalid byte", 1, esc + "\x80("});
  in.push_back({"gsm greek capitals", 1, bytes({'A', 0x10, 0x12, 0x1A})});
  in.push_back(
      {"gsm Turkish and Portuguese codes", 1, bytes({0x04, 0x07, 0x0B, 0x12, 0x16, 0x60})});
  in.push_back({"gsm grave position", 1, bytes({'a', 0x60, 0x7B})});
  in.push_back({"gsm national escapes", 1, esc + "\x14" + esc + "\x09" + esc + "\x47" + esc + "i"});
  in.push_back({"gsm long plain", 1, long_gsm, false});
  std::string long_escapes = long_gsm;
  // 0 and 7 are the ends of the first eight-byte word, 1022 to 1024 put three escapes in a row
  // across the 1 KiB border, 2047 ends the second KiB, and 2398 leaves just one byte after the
  // escape. Each position must stay below 2400, since the index is not checked.
  for (int at : {0, 7, 1022, 1023, 1024, 2047, 2398}) long_escapes[at] = 0x1B;
  in.push_back({"gsm long with escapes", 1, long_escapes, false});
  in.push_back({"gsm long ending in an escape", 1, long_gsm + esc, false});
  in.push_back({"gsm long invalid at the end", 1, long_gsm + "\xC0", false});
  // One odd byte in plain text, at every place of a 16-byte group and deep in 64-byte blocks.
  const std::string plain = long_gsm.substr(0, 320);
  for (int at : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 40, 63, 81, 127,
                 200, 319}) {
    for (const std::string &odd : {esc + "(", std::string("\x10"), std::string("\x80")}) {
      std::string t = plain;
      // One byte gives way to one or two, so the escape pair makes the text 321 bytes long and, at
      // 319, stands as its very last two bytes.
      t.replace(at, 1, odd);
      // The mask keeps the number positive where char is signed: 0x80 is named 128, not -128. The
      // escape pair is named by its first byte, 27.
      in.push_back({"gsm plain with " + std::to_string(odd[0] & 0xFF) + " at " +
                        std::to_string(at), 1, t, false});
    }
  }

  // Seven units, 14 bytes, is no multiple of eight, so in the repeated text each copy starts at a
  // different place of an eight-byte word than the copy before it.
  const std::string cyrillic = units({0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416});
  const std::string chinese = units({0x4E2D, 0x6587, 0x5B57});
  in.push_back({"ucs2 empty", 4, ""});
  in.push_back({"ucs2 one byte", 4, "\x04"});
  in.push_back({"ucs2 odd length", 4, cyrillic + "\x04"});
  in.push_back({"ucs2 cyrillic", 4, cyrillic});
  in.push_back({"ucs2 chinese", 4, chinese});
  in.push_back({"ucs2 chinese and ascii", 4, chinese + units({'a'})});
  in.push_back({"ucs2 ascii", 4, units({'H', 'i', '{', 0x20AC})});
  in.push_back({"ucs2 latin-1", 4, units({0xE9, 0xFF, 0xE7})});
  in.push_back({"ucs2 latin-1 and cyrillic", 4, units({0xE9, 0x0410})});
  in.push_back({"ucs2 Turkish letter", 4, units({0x011E, 'a'})});
  in.push_back({"ucs2 mark first", 4, units({0xFEFF}) + chinese});
  in.push_back({"ucs2 mark inside", 4, chinese + units({0xFEFF}) + chinese});
  in.push_back({"ucs2 little-endian", 4, bytes({0xFF, 0xFE, 0x2D, 0x4E, 0x87, 0x65})});
  // 0x2D4E is 0x4E2D with its bytes swapped, so it reads as the Chinese character only if the
  // reversed mark changes the byte order in the middle of the text.
  in.push_back({"ucs2 reversed mark inside", 4, chinese + units({0xFFFE, 0x2D4E})});
  in.push_back({"ucs2 pair", 4, chinese + units({0xD83D, 0xDE00})});
  in.push_back({"ucs2 pair low first", 4, chinese + units({0xDE00, 0xD83D})});
  in.push_back({"ucs2 lone high at the end", 4, chinese + units({0xD83D})});
  in.push_back({"ucs2 lone low", 4, units({0xDE00}) + chinese});
  in.push_back({"ucs2 high high low", 4, units({0xD83D, 0xD83D, 0xDE00}) + chinese});
  in.push_back({"ucs2 high then ordinary", 4, units({0xD83D, 0x4E2D, 0x6587})});
  // The dangling byte 0xDE looks like the first half of a low surrogate, which a reader must not
  // complete from beyond the end.
  in.push_back({"ucs2 pair and a dangling byte", 4, units({0xD83D, 0xDE00}) + "\xDE"});
  // The units just outside the surrogate range D800 to DFFF, and both sides of U+0800, where UTF-8
  // goes from two bytes to three.
  in.push_back({"ucs2 bounds", 4, units({0xD7FF, 0xE000, 0xFFFF, 0xFFFD, 0x0800, 0x07FF})});
  // 7 units 150 times: 1050 units, 2100 bytes, enough to cross two 1 KiB borders.
  const std::string long_ucs2 = repeat(cyrillic, 150);
  in.push_back({"ucs2 long", 4, long_ucs2});
  for (int at = 0; at < 10; at++) {
    std::string t = long_ucs2;
    // Overwrites two whole units, so the length stays the same. An eight-byte word holds four
    // units, so ten starting places cover every alignment, including a pair split between two
    // words.
    t.replace(2 * at, 4, units({0xD83D, 0xDE00}));
    in.push_back({"ucs2 long, pair at unit " + std::to_string(at), 4, t});
    t = long_ucs2;
    // With at = 0 this is the last unit, with at = 9 the tenth from the end. The neighbours are
    // Cyrillic, so the low surrogate stays unpaired.
    t.replace(t.size() - 2 - 2 * at, 2, units({0xDE00}));
    in.push_back({"ucs2 long, lone low " + std::to_string(at) + " from the end", 4, t});
  }
  in.push_back({"ucs2 long, mark at the end", 4, long_ucs2 + units({0xFEFF})});
  const std::string ucs2_200 = long_ucs2.substr(0, 400);
  for (int at : {0, 1, 7, 8, 9, 15, 16, 31, 32, 40, 63, 100, 199}) {
    for (int odd : {0xDE00, 0xD83D, 0xFEFF, 0xFFFE}) {
      std::string t = ucs2_200;
      t.replace(2 * at, 2, units({odd}));
      in.push_back({"ucs2 " + std::to_string(odd) + " at unit " + std::to_string(at), 4, t});
    }
  }

  std::string every_byte;
  for (int b = 0; b < 256; b++) every_byte.push_back(static_cast<char>(b));
  // The three sources share input names; the failure message adds the source number to tell them
  // apart.
  for (int src : {0, 2, 3}) {
    in.push_back({"bytes empty", src, ""});
    in.push_back({"bytes ascii", src, "Hello\r\n"});
    in.push_back({"bytes every value", src, every_byte});
    in.push_back({"bytes with a late non-GSM letter", src, "Hello w\xF6rld \xE2"});
    // The literal is split before the e, which is a hex digit and would otherwise be read as part
    // of \xDF.
    in.push_back({"bytes long", src, repeat("Gr\xFC\xDF" "e ", 300) + "\xE2"});
    in.push_back({"bytes no-break space", src, "a\xA0" "b"});
  }

  in.push_back({"utf8 ascii", 32, "Hello"});
  in.push_back({"utf8 mark", 32, "\xEF\xBB\xBFHi!"});
  in.push_back({"utf8 malformed", 32, "ab\xC3(cd"});
  in.push_back({"utf8 beyond U+10FFFF", 32, "a\xF8\x88\x80\x80\x80"});
  in.push_back({"utf8 cyrillic", 32, "\xD0\x90\xD0\x91"});
  return in;
}

struct Params {
  uint32_t allowed;
  bool national;
  uint8_t locking, shift;
};

std::vector<Params> params_list() {
  const uint32_t masks[] = {GSM,   GSM | UTF16 | LATIN1, GSM | UTF8, GSM | LATIN1, GSM | JSON,
                            UTF16, UTF16 | UTF8,         UTF16 | LATIN1, UTF16 | JSON,
                            GSM | UTF8 | UTF16 | LATIN1, UTF8, LATIN1, LATIN1 | UTF8, RAW,
                            RAW | LATIN1, RAW | PACKED, PACKED, 0};
  std::vector<Params> list;
  // 18 masks, two national settings and 21 table pairs (four locking tables with five shift tables
  // each, and locking table 2 with shift 0 alone) give 756 sets.
  for (uint32_t mask : masks)
    for (bool national : {false, true})
      for (uint8_t locking : {0, 1, 2, 3, 7})
        for (uint8_t shift : {0, 1, 2, 3, 9})
          if (locking != 2 || shift == 0) list.push_back({mask, national, locking, shift});
  return list;
}

struct Outcome {
  int result;
  std::string out;
  bool set;
  uint32_t allowed;
  int nlt_base, nlt_secondary;
};

// One road into an output that already holds a prefix (recode appends), optionally with a length
// limit, on parameters whose result fields hold junk beforehand.
Outcome run(bool direct, const Input &in, const Params &p, const std::string &prefix, int maxlen) {
  Vbuf out(prefix);
  // Zero stands for no limit here and never reaches vbuf_setmaxlen.
  if (maxlen) vbuf_setmaxlen(&out.v, maxlen);
  recode_params_t params = {};
  params.use_national_tables = p.national;
  params.locking_table = p.locking;
  params.shift_table = p.shift;
  params.allowed_output_encodings = p.allowed;
  // A road that left one of these fields alone would show 9 where the other shows its answer.
  params.nlt_base = params.nlt_secondary = 9;
  auto fn = direct ? recode : recode_full;
  int result = fn(in.text.data(), static_cast<int>(in.text.size()), in.src, &out.v, &params);
  // recode writes its answer over allowed_output_encodings, so the field is read after the call,
  // and each run has to build its parameters afresh.
  return {result,
          out.str(),
          (out.v.flags & VBUF_SET) != 0,
          params.allowed_output_encodings,
          params.nlt_base,
          params.nlt_secondary};
}

TEST(RecodeSame, DirectPassesMatchTheFullExamination) {
  const std::vector<Params> plist = params_list();
  for (const Input &in : inputs()) {
    for (const Params &p : plist) {
      // The input tables matter for GSM text alone.
      bool few = in.src != 1 || !in.every_table;
      // Texts marked few run with the table pairs 0/0 and 3/1 only, which is 72 sets instead of
      // 756. Both pairs have to stay in params_list, or these texts would lose coverage silently.
      if (few && !(p.locking == 0 && p.shift == 0) && !(p.locking == 3 && p.shift == 1)) continue;
      for (int variant = 0; variant < 2; variant++) {
        const std::string prefix = variant ? "xy" : "";
        const int maxlen = variant ? 7 : 0;
        Outcome a = run(true, in, p, prefix, maxlen), b = run(false, in, p, prefix, maxlen);
        const std::string what = in.name + " src " + std::to_string(in.src) + " allowed " +
                                 std::to_string(p.allowed) + (p.national ? " national" : "") +
                                 " tables " + std::to_string(p.locking) + "/" +
                                 std::to_string(p.shift) + (variant ? " limited" : "");
        // ASSERT ends the test at the first difference; with this many combinations one fault
        // could otherwise print thousands of failures. The result comes first because a different
        // charcode explains most differences in the bytes.
        ASSERT_EQ(a.result, b.result) << what;
        ASSERT_EQ(a.out, b.out) << what;
        ASSERT_EQ(a.set, b.set) << what;
        ASSERT_EQ(a.allowed, b.allowed) << what;
        ASSERT_EQ(a.nlt_base, b.nlt_base) << what;
        ASSERT_EQ(a.nlt_secondary, b.nlt_secondary) << what;
      }
    }
  }
}

// The cases the direct passes are for, with the answers written out: the text goes back as it
// came, apart from what the reader itself drops or rewrites.
TEST(RecodeSame, TextsInTheirSendingCodeGoOutUnchanged) {
  struct Case {
    const char *name;
    int src;
    std::string in;
    uint32_t allowed;
    bool national;
    int result;
    std::string out;
    uint32_t still_possible;
  };
  const std::string esc = "\x1B";
  // The last column follows two rules. An encoding that cannot hold the text loses its bit: the
  // euro and the Greek capital in the first case remove LATIN1. A stripped bit is added for GSM
  // and for LATIN1 whenever that encoding was allowed, even if its own bit is lost.
  const Case cases[] = {
      {"gsm", 1, "Hi" + esc + "e" + bytes({0x10}), GSM | LATIN1 | UTF16, false, 1,
       "Hi" + esc + "e" + bytes({0x10}),
       GSM | UTF16 | OZM_ENCODING_GSM_STRIPPED | OZM_ENCODING_LATIN1_STRIPPED},
      {"gsm Latin-1 text keeps Latin-1", 1, "Hi\n", GSM | LATIN1, true, 1, "Hi\n",
       GSM | LATIN1 | OZM_ENCODING_GSM_STRIPPED | OZM_ENCODING_LATIN1_STRIPPED},
      {"gsm escape escape and a trailing escape", 1, "a" + esc + esc + "b" + esc, GSM, false, 1,
       "a b", GSM | OZM_ENCODING_GSM_STRIPPED},
      {"gsm escape before a plain code", 1, esc + "A", GSM, false, 1, "A",
       GSM | OZM_ENCODING_GSM_STRIPPED},
      {"ucs2", 4, units({0x0410, 0x4E2D}) + "\x04", GSM | LATIN1 | UTF16, false, 4,
       units({0x0410, 0x4E2D}), UTF16 | OZM_ENCODING_GSM_STRIPPED | OZM_ENCODING_LATIN1_STRIPPED},
      {"ucs2 pair", 4, units({0xD83D, 0xDE00}), UTF16, false, 4, units({0xD83D, 0xDE00}), UTF16},
      {"latin-1", 3, "\xE9t\xE9\r\n", LATIN1 | UTF8, false, 3, "\xE9t\xE9\r\n",
       LATIN1 | UTF8 | OZM_ENCODING_LATIN1_STRIPPED},
      {"binary", 2, bytes({0x00, 0xFF, 0x1B}), RAW, false, 2, bytes({0x00, 0xFF, 0x1B}), RAW},
  };
  for (const Case &c : cases) {
    Vbuf out;
    recode_params_t params = {};
    params.use_national_tables = c.national;
    params.allowed_output_encodings = c.allowed;
    // EXPECT lets the remaining cases run after a failure, unlike the comparison above, since each
    // case here stands for a different rule.
    EXPECT_EQ(recode(c.in.data(), static_cast<int>(c.in.size()), c.src, &out.v, &params),
              c.result)
        << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(params.allowed_output_encodings, c.still_possible) << c.name;
    EXPECT_EQ(params.nlt_base, 0) << c.name;
    EXPECT_EQ(params.nlt_secondary, 0) << c.name;
  }
}

}  // namespace
