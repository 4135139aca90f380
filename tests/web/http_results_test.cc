// The result entries of an API answer and the bodies they make: the text form written at once,
// the JSON and XML documents built from the collected entries (field order, optional fields, the
// trailing comma), and texts and ids holding quotes, backslashes, control bytes and markup, which
// must leave both documents well formed.
#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <libxml/parser.h>

#include <string>

#include "base/vbuftype.h"
#include "web/http.h"
#include "web/httpserver.h"

namespace {

class Results : public testing::Test {
 protected:
  void SetUp() override { http_request_init(&req_); }
  void TearDown() override { http_request_destroy(&req_); }

  void Form(http_contenttype_t form) { req_.response_contenttype = form; }
  void Add(const char *id, int status, const char *text) {
    http_request_set_response(&req_, id, status, slice_from_str(text), nullptr, slice_t{});
  }
  std::string Body() {
    http_request_build_response(&req_);
    return std::string(vbuf_notnull(&req_.statustext), vbuf_length(&req_.statustext));
  }

  http_request_t req_;
};

// The text form writes each entry at once; an entry without id shows -1; the three text pieces
// are joined without blanks.
TEST_F(Results, TextFormWritesEntriesAsTheyCome) {
  Form(HTTP_CONTENTTYPE_TEXT);
  Add("0A1B", 0, "OK");
  vbuf_t middle;
  vbuf_init0(&middle);
  vbuf_append(&middle, "4670");
  http_request_set_response(&req_, nullptr, 8, slice_from_str("Receiver (DESTADDR) "), &middle,
                            slice_from_str(" not allowed, rejected"));
  vbuf_freeptr(&middle);
  EXPECT_EQ(Body(), "0A1B\n0\nOK\r\n-1\n8\nReceiver (DESTADDR) 4670 not allowed, rejected\r\n");
  EXPECT_EQ(pbuf_size(req_.response_parts), 0);
}

// The two documents, field for field: msgid and statustext only when not empty, no comma after
// the last entry.
TEST_F(Results, JsonAndXmlDocuments) {
  struct Case {
    http_contenttype_t form;
    const char *want;
  } const cases[] = {
      {HTTP_CONTENTTYPE_JSON,
       "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"0\",\n\t\t\"msgid\": \"ID1\",\n\t\t"
       "\"statustext\": \"OK\"\n\t},\n\t{\n\t\t\"status\": \"8\"\n\t}\n\t]\n}\r\n"},
      {HTTP_CONTENTTYPE_XML,
       "<response>\n  <results>\n    <result>\n      <status>0</status>\n      "
       "<msgid>ID1</msgid>\n      <statustext>OK</statustext>\n    </result>\n    <result>\n"
       "      <status>8</status>\n    </result>\n  </results>\n</response>\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form);
    http_request_clear(&req_);
    Form(c.form);
    Add("ID1", 0, "OK");
    Add(nullptr, 8, "");
    EXPECT_EQ(vbuf_length(&req_.statustext), 0u) << "entries are collected, not written";
    EXPECT_EQ(Body(), c.want);
  }
}

// Quotes, backslashes, control bytes and markup in texts and ids keep both documents valid, and
// the text comes back unchanged from the parser.
TEST_F(Results, EscapedTextsParseBack) {
  const std::string text = "say \"hi\" \\ to 4670\n\x01<b>&";
  const std::string id = "a\"b";

  Form(HTTP_CONTENTTYPE_JSON);
  Add(id.c_str(), 8, text.c_str());
  std::string json = Body();
  EXPECT_NE(json.find("\\\"hi\\\""), std::string::npos) << json;
  json_value *doc = json_parse(json.c_str(), json.size());
  ASSERT_NE(doc, nullptr) << json;
  const json_value &results = (*doc)["results"];
  ASSERT_EQ(results.type, json_array);
  ASSERT_EQ(results.u.array.length, 1u);
  const json_value &entry = results[0];
  EXPECT_EQ(std::string(entry["statustext"].u.string.ptr, entry["statustext"].u.string.length),
            text);
  EXPECT_EQ(std::string(entry["msgid"].u.string.ptr), id);
  EXPECT_STREQ(entry["status"].u.string.ptr, "8");
  json_value_free(doc);

  http_request_clear(&req_);
  Form(HTTP_CONTENTTYPE_XML);
  Add(id.c_str(), 8, "<b>&'x'");
  const std::string xml = Body();
  xmlDocPtr parsed = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(parsed, nullptr) << xml;
  xmlFreeDoc(parsed);
  EXPECT_NE(xml.find("<statustext>&lt;b&gt;&amp;&apos;x&apos;</statustext>"), std::string::npos)
      << xml;
}

// A body a handler wrote itself is answered as it stands; the text form builds nothing; an empty
// list is an empty array.
TEST_F(Results, BuildKeepsAWrittenBodyAndAnEmptyListIsEmpty) {
  Form(HTTP_CONTENTTYPE_JSON);
  vbuf_append(&req_.statustext, "own");
  Add("X", 0, "OK");
  EXPECT_EQ(Body(), "own");

  http_request_clear(&req_);
  Form(HTTP_CONTENTTYPE_JSON);
  EXPECT_EQ(Body(), "{\n\t\"results\": [\n\t]\n}\r\n");

  http_request_clear(&req_);
  Form(HTTP_CONTENTTYPE_NONE);
  EXPECT_EQ(Body(), "");
}

}  // namespace
