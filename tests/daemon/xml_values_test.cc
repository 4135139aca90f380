// The value lines of kiv.xml: what each writer appends (nothing for 0 and empty values, entities,
// character references, hexadecimal) and what the value readers take back from a parsed element.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>

#include <string>

#include "base/vbuftype.h"
#include "daemon/xmlspool.h"

namespace {

// Runs the kiv.xml value writers and readers on literal inputs, with no store or file involved.
// Written hands a writer an empty buffer and returns what it appended, taken by length, so the
// writer test can compare whole lines and parse them as well. The reader tests get their nodes
// from Element, which parses a small document into the fixture's doc_. Each call of Element frees
// the document before it, so a node is good only until the next call.
std::string Written(void (*write)(vbuf_t *)) {
  vbuf_t out;
  vbuf_init0(&out);
  write(&out);
  std::string s(vbuf_notnull(&out), vbuf_length(&out));
  vbuf_freeptr(&out);
  return s;
}

TEST(XmlValueWriters, OneLinePerValueAndNoneForZeroOrEmpty) {
  struct Case {
    // A plain function pointer, so the lambdas below cannot capture and each must build its own
    // input.
    void (*write)(vbuf_t *);
    const char *line;
  } cases[] = {
      {[](vbuf_t *b) { persist_appendxml_int(b, "status", 8); }, " <status>8</status>\n"},
      {[](vbuf_t *b) { persist_appendxml_int(b, "lb", -1); }, " <lb>-1</lb>\n"},
      {[](vbuf_t *b) { persist_appendxml_int(b, "status", 0); }, ""},
      // Times after 2038 keep their value.
      {[](vbuf_t *b) { persist_appendxml_time(b, "expires", 4102444800); },
       " <expires>4102444800</expires>\n"},
      {[](vbuf_t *b) { persist_appendxml_time(b, "expires", 0); }, ""},
      {[](vbuf_t *b) { persist_appendxml_string(b, "route", "a\"b&c'd<e>f"); },
       " <route>a&quot;b&amp;c&apos;d&lt;e&gt;f</route>\n"},
      {[](vbuf_t *b) { persist_appendxml_string(b, "route", "caf\xe9\t"); },
       " <route>caf&#xE9;&#x9;</route>\n"},
      // A byte that XML cannot carry at all: the value goes in hexadecimal.
      {[](vbuf_t *b) { persist_appendxml_string(b, "route", "a\x01" "b"); },
       " <route encoding='hex'>610162</route>\n"},
      {[](vbuf_t *b) { persist_appendxml_string(b, "route", ""); }, ""},
      {[](vbuf_t *b) { persist_appendxml_string(b, "route", nullptr); }, ""},
      {[](vbuf_t *b) {
         vbuf_t v;
         // The length is given explicitly because the first byte is NUL, which would end a C
         // string at once.
         vbuf_init_slice(&v, slice_t{3, "\x00\x1f\xff"});
         persist_appendxml_vbuf_hex(b, "origmessage", &v);
         vbuf_freeptr(&v);
       },
       " <origmessage encoding='hex'>001FFF</origmessage>\n"},
      {[](vbuf_t *b) {
         // One lambda makes three calls, with an empty buffer twice and a null one, and the
         // expected text covers them together: a line from any of them fails the case.
         vbuf_t v;
         vbuf_init0(&v);
         persist_appendxml_vbuf_hex(b, "origmessage", &v);
         persist_appendxml_vbuf(b, "keyword", &v);
         persist_appendxml_vbuf(b, "keyword", nullptr);
         vbuf_freeptr(&v);
       },
       ""},
  };
  for (const Case &c : cases) {
    std::string got = Written(c.write);
    // The writers' output must also be well-formed XML (as one element's children).
    std::string doc = "<r>\n" + got + "</r>\n";
    // The <r> wrapper supplies the single root a document needs, so a writer that appended nothing
    // still gives a document that parses.
    xmlDoc *parsed = xmlReadMemory(doc.data(), (int)doc.size(), "t", nullptr,
                                   XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(parsed, nullptr) << got;
    xmlFreeDoc(parsed);
    EXPECT_EQ(got, c.line);
  }
}

class XmlValueReaders : public testing::Test {
 protected:
  // The first element child of <r> in a document made of body.
  xmlNode *Element(const std::string &body) {
    std::string text = "<r>" + body + "</r>";
    xmlFreeDoc(doc_);
    doc_ = xmlReadMemory(text.data(), (int)text.size(), "t", nullptr, 0);
    EXPECT_NE(doc_, nullptr) << body;
    // Null when the parse failed or <r> has no element child; text nodes ahead of the element are
    // skipped.
    xmlNode *n = doc_ ? xmlDocGetRootElement(doc_)->children : nullptr;
    while (n && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
  }
  void TearDown() override { xmlFreeDoc(doc_); }
  xmlDoc *doc_ = nullptr;
};

TEST_F(XmlValueReaders, MatchTakesNamedNonEmptyValuesOnly) {
  struct Case {
    const char *body;
    const char *name;
    int rc;
    std::string value;  // the buffer afterwards; it starts as "old"
  } cases[] = {
      {"<route>r1</route>", "route", 0, "r1"},
      {"<route>caf&#xE9; &amp; &lt;x&gt;</route>", "route", 0, "caf\xe9 & <x>"},
      {"<m encoding='hex'>00FF41</m>", "m", 0, std::string("\x00\xff" "A", 3)},
      {"<m encoding='hex'>0G</m>", "m", -1, "old"},  // not hexadecimal
      {"<route></route>", "route", -1, "old"},       // empty is absent
      {"<routes>r1</routes>", "route", -1, "old"},   // names match exactly
      {"<Route>r1</Route>", "route", -1, "old"},
  };
  for (const Case &c : cases) {
    vbuf_t buf;
    vbuf_init0(&buf);
    // The old content shows both outcomes: a match must replace it ("r1", not "oldr1"), and a
    // mismatch must leave it alone rather than clear it.
    vbuf_append(&buf, "old");
    EXPECT_EQ(persist_parsexml_match_vbuf(doc_, Element(c.body), c.name, &buf), c.rc) << c.body;
    EXPECT_EQ(std::string(vbuf_notnull(&buf), vbuf_length(&buf)), c.value) << c.body;
    vbuf_freeptr(&buf);

    // On the heap, because whatever s points to after the call is released with free below.
    char *s = strdup("old");
    EXPECT_EQ(persist_parsexml_match_string(doc_, Element(c.body), c.name, &s), c.rc) << c.body;
    // A value with a NUL inside, such as 00FF41, cannot be compared as a C string, so only the
    // return code is checked for it here.
    if (c.rc == 0 && c.value.find('\0') == std::string::npos) {
      EXPECT_STREQ(s, c.value.c_str()) << c.body;
    }
    if (c.rc != 0) {
      EXPECT_STREQ(s, "old") << c.body;
    }
    free(s);
  }
}

TEST_F(XmlValueReaders, NumbersAreDecimalAndSixtyFourBit) {
  // Above 2147483647, so a result cut to a signed 32-bit int would not match.
  EXPECT_EQ(persist_parsexml_int(doc_, Element("<x>4102444800</x>")), 4102444800LL);
  EXPECT_EQ(persist_parsexml_int(doc_, Element("<x>-7</x>")), -7);
  EXPECT_EQ(persist_parsexml_int(doc_, Element("<x>010</x>")), 10);  // decimal, not octal
  // An empty element and a null node both read as 0, which fits the writers leaving out zero
  // values.
  EXPECT_EQ(persist_parsexml_int(doc_, Element("<x></x>")), 0);
  EXPECT_EQ(persist_parsexml_int(doc_, nullptr), 0);
}

}  // namespace
