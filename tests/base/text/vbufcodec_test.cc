// Encoders: hexadecimal, base64, XML character data (and what XML 1.0 can carry), escapes,
// URL-form, JSON, UTF-8/UTF-16 and GSM 7-bit output.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

#include <string>

#include "base/vbuftype.h"
#include "tests/support/vbuf_fixture.h"

namespace {

using std::string;

// The slice borrows the string's bytes, so it must not be used after the string is gone. The
// explicit size keeps embedded zero bytes, which slice_from_str would stop at.
slice_t sl(const string &s) { return slice_t{static_cast<uint32_t>(s.size()), s.data()}; }

TEST(VbufHex, PairsAreUpperCaseAndIgnoreTheLimit) {
  Vbuf v;
  // With a length of 0 the hex encoder leaves the vbuf unset, unlike vbuf_append2.
  vbuf_appendhex2(&v, "\x01\xab\xff", 0);
  EXPECT_FALSE(vbuf_value_set(&v));
  // The limit of 2 is set before the call, yet all six digits arrive. A caller who relies on a
  // limit has to check the input length before encoding to hex.
  vbuf_setmaxlen(&v, 2);
  vbuf_appendhex2(&v, "\x01\xab\xff", 3);
  EXPECT_EQ(v.str(), "01ABFF");
  EXPECT_EQ(vbuf_appendhex(&v, nullptr), 0);
  Vbuf w;
  vbuf_append(&w, "Az");
  // The source is the destination itself: the two bytes 0x41 and 0x7A must be read before the
  // appended digits count as part of the value.
  vbuf_append_vbuf_hex(&w, &w);
  EXPECT_EQ(w.str(), "Az417A");
}

// Encoders given the vbuf's own value as input: the output grows the store (and moves it off a
// heap block), and the input must still read as it was before the call.
TEST(VbufOwnSource, EncodersReadTheirInputBeforeTheStoreMoves) {
  // 19 bytes need 20 and so live in a 32-byte heap store. The encoders in the table add at least
  // 19 more, which takes the need past 32 and makes the store grow during the call.
  const string text = "<a b>&\"0123456789_\xe9";
  const struct {
    const char *name;
    // The wrappers give encoders with different parameters one common shape, so a new encoder
    // joins the test with a single row.
    void (*encode)(vbuf_t *, slice_t);
  } cases[] = {
      {"hex", [](vbuf_t *v, slice_t s) { vbuf_appendhex2(v, s.ptr, static_cast<int>(s.len)); }},
      {"base64", [](vbuf_t *v, slice_t s) { vbuf_append_base64(v, s, 1); }},
      {"cdata", [](vbuf_t *v, slice_t s) { vbuf_appendcdata2(v, s.ptr, static_cast<int>(s.len)); }},
      {"url", [](vbuf_t *v, slice_t s) { vbuf_appendurldata2(v, s.ptr, static_cast<int>(s.len)); }},
      {"json", [](vbuf_t *v, slice_t s) { vbuf_append_json(v, s); }},
      {"escaped",
       [](vbuf_t *v, slice_t s) { vbuf_appendescaped2(v, s.ptr, static_cast<int>(s.len), '\\', "\"<"); }},
      {"lower", [](vbuf_t *v, slice_t s) { vbuf_append_lower(v, s.ptr, static_cast<int>(s.len)); }},
      {"stripcr", [](vbuf_t *v, slice_t s) { vbuf_appendstripcr2(v, s); }},
  };
  for (const auto &c : cases) {
    Vbuf want, v;
    // The expected output comes from an encode into a separate vbuf, where source and destination
    // can't overlap.
    c.encode(&want, sl(text));
    vbuf_append2(&v, text.data(), static_cast<int>(text.size()));
    c.encode(&v, slice_from_vbuf(&v));
    EXPECT_EQ(v.str(), text + want.str()) << c.name;
  }
  Vbuf v;
  vbuf_append(&v, "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=");
  vbuf_append_from_base64(&v, slice_from_vbuf(&v));
  EXPECT_EQ(v.str(), "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=abcdefghijklmnopqrstuvwxyz");
}

// Three bytes become four characters. Two bytes fill three characters and one fills two, and =
// completes the group. The final argument 0 turns line breaks off.
TEST(VbufBase64, EncodesGroupsWithFill) {
  const struct {
    const char *in, *want;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
               {"\xff\xfe\xfd", "//79"}, {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="}};
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_append_base64(&v, slice_from_str(c.in), 0);
    EXPECT_EQ(v.str(), c.want) << c.in;
  }
}

// A break follows a full line even at the very end, while a shorter tail gets none. 54 bytes give
// exactly 72 characters and so one line with its break; 57 give 76, a line and a tail of 4. 53
// bytes also reach 72 through the fill character.
TEST(VbufBase64, LineBreaksEvery72Characters) {
  const struct {
    size_t n;
    const char *shape;  // 'L' = 72 characters then CR LF, digits = a tail of that many characters
  } cases[] = {{54, "L"}, {57, "L4"}, {108, "LL"}, {53, "L"}, {51, "68"}};
  for (const auto &c : cases) {
    Vbuf v;
    string in(c.n, 'x');
    vbuf_append_base64(&v, sl(in), 1);
    string out = v.str(), want;
    Vbuf plain;
    // The unbroken encoding of the same bytes is cut up by the shape below, so this test checks
    // the placement of breaks and leaves the characters to the previous one.
    vbuf_append_base64(&plain, sl(in), 0);
    string p = plain.str();
    size_t pos = 0;
    for (const char *s = c.shape; *s; s++) {
      if (*s == 'L') {
        want += p.substr(pos, 72) + "\r\n";
        pos += 72;
      } else {
        // atoi reads the remaining digits as one number, so "68" is a single tail; the loop must
        // then stop, or the 8 would be taken as another one.
        size_t k = static_cast<size_t>(atoi(s));
        want += p.substr(pos, k);
        pos += k;
        break;
      }
    }
    EXPECT_EQ(out, want) << c.n;
  }
}

// Decoding ends at the first fill character, so the group after YWI= is ignored. Missing fill is
// accepted: the two characters YQ still carry 8 bits and give a byte, but a single leftover Y has
// just 6 bits and is dropped.
TEST(VbufBase64, DecodesUpToFillAndSkipsSpaceBetweenGroups) {
  const struct {
    string in, want;
  } cases[] = {
      {"YWJj", "abc"},       {"YWI=", "ab"},           {"YQ==", "a"},
      {"YWI=YWJj", "ab"},    {"YWJjYQ", "abca"},       {"YWJjY", "abc"},
      {"YWJj\r\nYWJj", "abcabc"}, {"  YWJj", "abc"}, {"", ""},
      {string("AP8A", 4), string("\x00\xff\x00", 3)},
  };
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_append_from_base64(&v, sl(c.in));
    EXPECT_EQ(v.str(), c.want) << c.in;
  }
  Vbuf v;
  EXPECT_EQ(vbuf_append_from_base64(&v, slice_t{0, nullptr}), 0);
}

// 256 bytes encode to 344 characters, four full lines and a tail of 56. Since 72 is a multiple of
// 4, the breaks fall between groups, where the decoder skips them.
TEST(VbufBase64, RoundTripOfEveryByteValue) {
  string all;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  Vbuf enc, dec;
  vbuf_append_base64(&enc, sl(all), 1);
  vbuf_append_from_base64(&dec, slice_from_vbuf(&enc));
  EXPECT_EQ(dec.str(), all);
}

// Tab, line feed and carriage return are written as references because an XML parser normalizes
// the raw characters, in attributes above all. Bytes from 0x80 up also become references, so the
// output stays ASCII whatever encoding the document declares.
TEST(VbufXml, CharacterRule) {
  const struct {
    string in, want;
  } cases[] = {
      {"a<b", "a&lt;b"},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"\xe9", "&#xE9;"},
      {"\t", "&#x9;"},
      {"\n\r", "&#xA;&#xD;"},
      {"\x7f", "\x7f"},
      {"plain text 123", "plain text 123"},
      // Bytes that XML 1.0 cannot carry are never written as character references.
      {string("\x00\x01\x1f", 3), "&#xFFFD;&#xFFFD;&#xFFFD;"},
  };
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_appendcdata2(&v, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(v.str(), c.want);
  }
}

// Units are big-endian unless a reversed mark comes first. For the pair D83D DE00 the code point
// is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without its partner vanishes, but
// the unit after it is kept.
TEST(VbufXml, Ucs2TextByCodePoints) {
  const struct {
    string in, want;
  } cases[] = {
      {string("\x20\xac", 2), "&#x20AC;"},
      {string("\x00\x41\x00<", 4), "A&lt;"},
      {string("\xfe\xff\x00\x41", 4), "A"},             // byte-order mark skipped
      {string("\xff\xfe\x41\x00", 4), "A"},             // reversed mark: little-endian
      {string("\xd8\x3d\xde\x00", 4), "&#x1F600;"},     // surrogate pair
      {string("\xd8\x3d\x00\x41", 4), "A"},             // lone high surrogate dropped
      {string("\x00\x01", 2), "&#xFFFD;"},              // not an XML character
      {string("\x00\x41\x00", 3), "A"},                 // odd last byte ends the text
  };
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_append_ucs2_cdata2(&v, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(v.str(), c.want);
  }
}

// The checks reject what the encoders above would replace by U+FFFD. Calling them first lets a
// caller pick another encoding before information is lost; tab and line breaks pass because they
// survive as references.
TEST(VbufXml, SafetyCheckTellsWhichValuesNeedAnotherEncoding) {
  EXPECT_TRUE(xml_safe_slice(slice_from_str("text\twith\r\nbreaks \xe9")));
  // The literal is split because the letters abc would otherwise be read as further hex digits of
  // the escape.
  EXPECT_FALSE(xml_safe_slice(sl(string("\x05" "abc", 4))));
  EXPECT_FALSE(xml_safe_slice(sl(string("a\0b", 3))));
  EXPECT_TRUE(xml_safe_slice(slice_t{0, nullptr}));
  EXPECT_TRUE(xml_safe_ucs2("\x20\xac", 2));
  EXPECT_FALSE(xml_safe_ucs2("\x00\x0b", 2));
  const struct {
    uint32_t cp;
    bool ok;
  } cps[] = {{0x09, true}, {0x0B, false}, {0x1F, false}, {0x20, true}, {0xD800, false},
             {0xFFFD, true}, {0xFFFE, false}, {0x10FFFF, true}, {0x110000, false}};
  for (const auto &c : cps) EXPECT_EQ(xml_char_allowed(c.cp) != 0, c.ok) << c.cp;
}

// What is written as character data must come back byte for byte from a real XML parser.
TEST(VbufXml, EscapedTextSurvivesAnXmlParser) {
  string all;
  for (int i = 1; i < 256; i++)
    if (xml_char_allowed(static_cast<uint32_t>(i))) all += static_cast<char>(i);
  Vbuf doc;
  vbuf_append(&doc, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><v a=\"");
  // The same text goes into an attribute and into the element. The attribute has to leave the
  // document well-formed; the comparison below looks at the element content.
  vbuf_appendcdata2(&doc, all.data(), static_cast<int>(all.size()));
  vbuf_append(&doc, "\">");
  vbuf_appendcdata2(&doc, all.data(), static_cast<int>(all.size()));
  vbuf_append(&doc, "</v>");
  xmlDocPtr x = xmlReadMemory(vbuf_tostring(&doc), static_cast<int>(vbuf_length(&doc)), "t.xml",
                              nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(x, nullptr);
  xmlChar *text = xmlNodeGetContent(xmlDocGetRootElement(x));
  // libxml2 hands back UTF-8: convert the expected Latin-1 bytes the same way.
  Vbuf utf8;
  // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would turn into
  // huge code points and add nothing.
  for (unsigned char c : all) vbuf_append_utf8(&utf8, c);
  EXPECT_EQ(string(reinterpret_cast<char *>(text)), utf8.str());
  // xmlNodeGetContent returns an allocated string of its own, so it is released separately from
  // the document.
  xmlFree(text);
  xmlFreeDoc(x);

  // A control byte in the value still yields a document that parses.
  Vbuf bad;
  vbuf_append(&bad, "<v>");
  vbuf_appendcdata2(&bad, "a\x01z", 3);
  vbuf_append(&bad, "</v>");
  x = xmlReadMemory(vbuf_tostring(&bad), static_cast<int>(vbuf_length(&bad)), "b.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // U+FFFD is a legal XML character, so its reference parses, whereas a reference to character 1
  // would make the document malformed.
  EXPECT_NE(x, nullptr);
  xmlFreeDoc(x);
}

TEST(VbufEscape, BackslashBeforeBadCharactersAndZeroBytes) {
  Vbuf v;
  // The backslash is doubled though the list names just the quote: the escape character has to be
  // escaped too, or the text could not be read back.
  vbuf_appendescaped2(&v, "a\"b\\", 4, '\\', "\"");
  EXPECT_EQ(v.str(), "a\\\"b\\\\");
  Vbuf z;
  // The zero byte gets an escape even with a null list, and the byte itself is kept after the
  // backslash.
  vbuf_appendescaped2(&z, "a\0b", 3, '\\', nullptr);
  EXPECT_EQ(z.str(), string("a\\\0b", 4));
  Vbuf lim;  // source cut to the room first, escapes then count against the limit
  vbuf_setmaxlen(&lim, 4);
  // Six quotes are cut to the four that the limit allows, which would need eight characters once
  // escaped, so two escaped pairs remain.
  vbuf_appendescaped(&lim, "\"\"\"\"\"\"", '\\', "\"");
  EXPECT_EQ(lim.str(), "\\\"\\\"");
}

// A space becomes + and other bytes become % with two upper-case digits, the form that
// unescape_url decodes. Dot, hyphen and tilde are encoded as well, so text compared with another
// encoder's output may differ.
TEST(VbufUrlForm, OnlyLettersDigitsAndUnderscoreStay) {
  const struct {
    string in, want;
  } cases[] = {{"a b.c", "a+b%2Ec"}, {"A_z-9~*", "A_z%2D9%7E%2A"}, {"\xe9&=", "%E9%26%3D"},
               {string("\0", 1), "%00"}};
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_appendurldata2(&v, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(v.str(), c.want);
  }
}

TEST(VbufJson, StringContentRule) {
  const struct {
    string in, want;
  } cases[] = {
      {"\xe9", "\\u00E9"},          {"/", "\\/"},     {"\"\\", "\\\"\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"}, {"\x01", "\\u0001"}, {"\x7f", "\x7f"},
      {"plain", "plain"},
  };
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_append_json(&v, sl(c.in));
    EXPECT_EQ(v.str(), c.want);
  }
  Vbuf v;
  vbuf_append_json_from_ucs2_char(&v, 0x1F600);
  vbuf_append_json_from_ucs2_char(&v, 0x20AC);
  EXPECT_EQ(v.str(), "\xf0\x9f\x98\x80\\u20AC");
  Vbuf u;
  vbuf_append_json_from_ucs2(&u, "\x00\"\xd8\x3d\xde\x00", 6);
  EXPECT_EQ(u.str(), "\\\"\xf0\x9f\x98\x80");
}

// UTF-8 takes one to four bytes here, and UTF-16 is big-endian without a mark. For 0x20000,
// subtracting 0x10000 leaves 0x10000, whose upper ten bits are 0x40 and lower ten 0, giving D840
// DC00.
TEST(VbufUnicode, Utf8AndUtf16Forms) {
  const struct {
    uint32_t cp;
    string utf8, utf16;
  } cases[] = {
      {0x41, "A", string("\x00\x41", 2)},
      {0xE9, "\xc3\xa9", string("\x00\xe9", 2)},
      {0x20AC, "\xe2\x82\xac", "\x20\xac"},
      {0x1F600, "\xf0\x9f\x98\x80", string("\xd8\x3d\xde\x00", 4)},
      {0x20000, "\xf0\xa0\x80\x80", string("\xd8\x40\xdc\x00", 4)},
      // Beyond Unicode: no UTF-8 at all, and the replacement character in UTF-16 rather than
      // a surrogate pair that would decode to another character.
      {0x110000, "", "\xff\xfd"},
      {0x7FFFFFFF, "", "\xff\xfd"},
  };
  for (const auto &c : cases) {
    Vbuf a, b;
    vbuf_append_utf8(&a, c.cp);
    EXPECT_EQ(a.str(), c.utf8) << c.cp;
    vbuf_append_utf16(&b, c.cp);
    EXPECT_EQ(b.str(), c.utf16) << c.cp;
  }
}

// Characters of the extension table take two bytes, the escape 0x1B and a code, so { lengthens the
// value by 2. Characters without a counterpart, such as 0xE7, are dropped with no substitute, and
// a no-break space becomes a plain one.
TEST(VbufGsm7, DefaultAlphabetExtensionAndGreek) {
  const struct {
    uint32_t cp;
    string want;
  } cases[] = {
      {'{', "\x1b\x28"},   {'@', string("\0", 1)}, {'A', "A"},     {0xE7, ""},
      {0xE0, "\x7f"},      {0x394, "\x10"},        {0x39E, "\x1a"}, {0x20AC, "\x1b\x65"},
      {0xA0, " "},         {'_', "\x11"},          {'|', "\x1b\x40"}, {0x4E00, ""},
      {'$', "\x02"},       {0xA4, "\x24"},         {0xC9, "\x1f"},
  };
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_append(&v, "x");
    int rc = vbuf_append_gsm7(&v, c.cp);
    EXPECT_EQ(v.str(), "x" + c.want) << c.cp;
    // The result is the total length including the leading x: 3 for {, and 1 when nothing was
    // added. A caller detects a dropped character by seeing the length unchanged.
    EXPECT_EQ(rc, static_cast<int>(1 + c.want.size()));
  }
}

TEST(VbufCopyForms, StripCrReplaceAndLower) {
  Vbuf a;
  // Carriage returns go wherever they stand, not just before a line feed.
  vbuf_appendstripcr2(&a, slice_from_str("a\r\nb\r\r"));
  EXPECT_EQ(a.str(), "a\nb");
  const struct {
    const char *src, *needle, *rep, *want;
  } cases[] = {
      {"aaa", "aa", "b", "ba"}, {"x--y--", "--", "+", "x+y+"}, {"abc", "", "z", "abc"},
      {"abc", "b", "", "ac"},   {"", "a", "b", ""},
  };
  for (const auto &c : cases) {
    Vbuf v;
    vbuf_append_replacing(&v, slice_from_str(c.src), slice_from_str(c.needle), slice_from_str(c.rep));
    EXPECT_EQ(v.str(), c.want) << c.src;
  }
  Vbuf self;  // source taken from the destination itself
  vbuf_append(&self, "a.b.c.d.e.f.g");
  // The 13 source bytes sit in the inline array, and appending 31 more moves the value to the heap
  // partway, so the source must be followed or copied.
  vbuf_appendbuf_replacing(&self, &self, slice_from_str("."), slice_from_str("::::"));
  EXPECT_EQ(self.str(), "a.b.c.d.e.f.ga::::b::::c::::d::::e::::f::::g");
  Vbuf low;
  // A length of 0 adds nothing but marks the value set; -1 measures the source as a C string.
  vbuf_append_lower(&low, "x", 0);
  EXPECT_TRUE(vbuf_value_set(&low));
  vbuf_append_lower(&low, "MiX", -1);
  EXPECT_EQ(low.str(), "mix");
}

}  // namespace
