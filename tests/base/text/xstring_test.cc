// String helpers: bounded copies, trimming, splitting, predicates, hexadecimal, the hex field
// writer and quoted-printable.
#include "base/text/xstring.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/vbuftype.h"

namespace {

using std::string;

// Covers the string helpers by checking both the return value and the bytes left in the
// destination. The bounded copies report a length or -1, the splitter returns the place to
// continue from, and the in-place helpers change their argument. The quoted-printable tests go
// through two small wrappers that turn buffers into strings, and the last test feeds the encoder's
// output back to the decoder.
TEST(XstrCopy, CaseAndTrimIntoBoundedBuffers) {
  char buf[16];
  EXPECT_EQ(xtolower("MiXeD", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "mixed");
  EXPECT_EQ(xtoupper("MiXeD", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "MIXED");
  EXPECT_EQ(xtrim("  a b  ", buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "a b");
  EXPECT_EQ(xtrim(nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(xtolower("X", nullptr, 4), -1);
}

TEST(XstrCopy, OversizedSourceIsCutNeverOverflows) {
  string big(100, 'A');
  char buf[8];
  // Filled with non-zero bytes so that a length of 7 can come only from a terminator the call
  // itself wrote.
  memset(buf, '#', sizeof buf);
  const struct {
    const char *name;
    int (*op)(const char *, char *, size_t);
  } ops[] = {{"xtolower", xtolower}, {"xtoupper", xtoupper}, {"xtrim", xtrim}};
  for (const auto &o : ops) {
    EXPECT_EQ(o.op(big.c_str(), buf, sizeof buf), -1) << o.name;
    EXPECT_EQ(strlen(buf), 7u) << o.name;
  }
  char word[4];
  // Only three characters fit in word, yet the returned position is still behind the separator, so
  // a cut word does not disturb the next one.
  const char *rest = xsgetword("abcdefgh,next", ',', word, sizeof word);
  EXPECT_STREQ(word, "abc");
  EXPECT_STREQ(rest, "next");
}

TEST(XstrSplit, WordsUpToTheSeparator) {
  char buf[16];
  const char *rest = xsgetword("ab,cd", ',', buf, sizeof buf);
  EXPECT_STREQ(buf, "ab");
  EXPECT_STREQ(rest, "cd");
  // Null tells the caller that no separator was found; the last word has still been copied.
  EXPECT_EQ(xsgetword(rest, ',', buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "cd");
  EXPECT_EQ(xsgetword(nullptr, ',', buf, sizeof buf), nullptr);
  vbuf_t w;
  vbuf_init0(&w);
  rest = xsgetword_vbuf("a very long first word;b", ';', &w);
  EXPECT_STREQ(vbuf_tostring(&w), "a very long first word");
  EXPECT_STREQ(rest, "b");
  vbuf_freeptr(&w);
}

TEST(XstrInPlace, JustifySkipAndClean) {
  char s[] = " a ";
  left_justify(s);
  EXPECT_STREQ(s, "a");
  // Only spaces are stripped here: the leading tab stays while the trailing space goes.
  char t[] = "\ta ";
  left_justify(t);
  EXPECT_STREQ(t, "\ta");
  EXPECT_STREQ(skip_space(" \t\nx y"), "x y");
  EXPECT_EQ(skip_space(nullptr), nullptr);
  int a = -1, b = -1;
  xstrclean("  ab  ", 0, 6, &a, &b);
  // The results are a start and an exclusive end, so ab sits at 2 up to 4; equal values mean that
  // nothing but space was there.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 4);
  xstrclean("    ", 0, 4, &a, &b);
  EXPECT_EQ(a, b);
}

TEST(XstrPredicates, EndsWithCompareWildcards) {
  // The suffix must be shorter than the string, so a string does not end with itself.
  EXPECT_FALSE(string_ends_with("abc", "abc"));
  EXPECT_TRUE(string_ends_with("abc", "bc"));
  EXPECT_FALSE(string_ends_with("abc", "ab"));
  EXPECT_TRUE(string_compare("x", "x"));
  EXPECT_FALSE(string_compare("x", "y"));
  EXPECT_STREQ(xgetnotnull(nullptr), "");
  EXPECT_TRUE(xstr_containswildcard("49171*"));
  EXPECT_TRUE(xstr_containswildcard("a[0-9]"));
  EXPECT_FALSE(xstr_containswildcard("491711234"));
  EXPECT_FALSE(xstr_containswildcard(nullptr));
  EXPECT_TRUE(xstr_iswildcardchar('?'));
  EXPECT_FALSE(xstr_iswildcardchar('+'));
}

TEST(XstrHex, EncodeAndDecode) {
  char buf[16];
  EXPECT_EQ(hex_encode2(buf, "\x01\xab", 2), 4);
  EXPECT_STREQ(buf, "01AB");
  EXPECT_EQ(hex_encode2(buf, nullptr, 2), 0);
  EXPECT_STREQ(buf, "");
  hex_encode3(buf, "\x01\xab", 2);
  EXPECT_STREQ(buf, "01 AB");
  unsigned char out[8];
  // The count is in hex digits, so 4 digits give 2 bytes. The pair 0g has a bad digit but still
  // yields a byte, 0x00, and decoding goes on.
  EXPECT_EQ(hex_decode2("0g41", out, 4), 2);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x41);
  memset(out, 0x55, sizeof out);
  EXPECT_EQ(hex_decode2("abc", out, 3), 0);
  EXPECT_EQ(out[0], 0x55);  // nothing written for an odd count
  EXPECT_EQ(hex_decode("fF00", out), 2);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_TRUE(valid_hexmessage("00aBcD"));
  EXPECT_FALSE(valid_hexmessage("abc"));
  EXPECT_FALSE(valid_hexmessage("zz"));
  EXPECT_TRUE(valid_hexmessage(""));
  EXPECT_TRUE(valid_hexmessage(nullptr));
}

TEST(XstrHex, FixedWidthField) {
  const struct {
    int val, width;
    char fill;
    const char *want;
  } cases[] = {{0x1A2, 4, '0', "01A2"}, {0x1A2, 2, '0', "A2"}, {0x1A2, 6, ' ', "   1A2"},
               {0x12345, 5, '0', "02345"}, {0, 1, '0', "0"}};
  for (const auto &c : cases) {
    char buf[16];
    // The width is exact: 0x1A2 at width 2 keeps only the low digits, A2.
    EXPECT_STREQ(xitox(c.val, buf, c.width, c.fill), c.want);
  }
  char field[] = "xxxx|tail";
  // A negative width writes that many digits without a terminator, which is why the tail survives.
  xitox(0xF, field, -4, '0');
  EXPECT_STREQ(field, "000F|tail");
  char inplace[] = "....";
  // Width 0 takes the width from the text already in the buffer, here four dots.
  xitox(0xAB, inplace, 0, '-');
  EXPECT_STREQ(inplace, "--AB");
}

string qp(const string &in) {
  vbuf_t v;
  vbuf_init0(&v);
  xtoqp(in.data(), static_cast<int>(in.size()), &v);
  string s(vbuf_tostring(&v), vbuf_length(&v));
  vbuf_freeptr(&v);
  return s;
}

TEST(QuotedPrintable, Encode) {
  const struct {
    string in, want;
  } cases[] = {
      {"a=b", "a=3Db="},
      {"x \n", "x =\r\n\r\n"},
      {".x\n", "=2Ex\r\n"},
      {"\nFrom x", "\r\n=46rom x="},
      {string(80, 'a'), string(73, 'a') + "=\r\n" + string(7, 'a') + "="},
      {"a\r\nb\rc", "a\r\nb\rc="},
      {"\xe9\x01\t", "=E9=01\t="},
  };
  // Text that does not end in a line break gets a closing soft break, a lone =. A space before a
  // line end is protected by a soft break, and a dot or From at the start of a line has its first
  // character escaped.
  for (const auto &c : cases) EXPECT_EQ(qp(c.in), c.want) << c.in;
}

string unqp(const char *in, int inheader) {
  vbuf_t v;
  vbuf_init0(&v);
  xfromqp(in, &v, inheader);
  string s(vbuf_tostring(&v), vbuf_length(&v));
  vbuf_freeptr(&v);
  return s;
}

TEST(QuotedPrintable, Decode) {
  const struct {
    const char *in;
    int header;
    string want;
  } cases[] = {
      {"a=3Db=\r\nc", 0, "a=bc"}, {"a_b", 1, "a b"},  {"a_b", 0, "a_b"},
      {"x=\ny=\rz", 0, "xyz"},    {"end=", 0, "end"}, {"end=4", 0, "end"},
      {"=zz!", 0, string("\0!", 2)},
  };
  // An underscore means a space only in header mode. An escape cut off by the end of the text is
  // dropped, while =zz becomes a zero byte, hence the expected string with an explicit length.
  for (const auto &c : cases) EXPECT_EQ(unqp(c.in, c.header), c.want) << c.in;
}

TEST(QuotedPrintable, RoundTripOfEveryByteValue) {
  string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // CR and LF are line structure in this encoding (a lone LF becomes CR LF): leave them out.
  string body;
  for (char c : all)
    if (c != '\r' && c != '\n') body += c;
  // The doubled body has 508 bytes, so the encoder must add soft breaks that the decoder has to
  // remove again.
  body += body;
  vbuf_t enc;
  vbuf_init0(&enc);
  xtoqp(body.data(), static_cast<int>(body.size()), &enc);
  // The decoder takes a C string, so this also needs the zero bytes in the body to be escaped.
  EXPECT_EQ(unqp(vbuf_tostring(&enc), 0), body);
  vbuf_freeptr(&enc);
}

}  // namespace
