// The URL template dialect: the expansion table (fields, encodings, escapes, gaps with their
// WARNINGs), and the request built for DYNAMIC and the HLR lookups: URI, method, Tyntec's Accept
// line, and the DEBUG line whose template and expansion hide a password parameter.
#include <gtest/gtest.h>

#include <string>

#include "message/record/messagetype.h"
#include "tests/web/dialect/dialect_fixture.h"

namespace {

class UrlTemplate : public ConnectorConfTest {};

TEST_F(UrlTemplate, Expansion) {
  message_t m;
  message_init(&m);
  vbuf_append(&m.id, "A1");
  vbuf_append(&m.sourceaddr, "+49 30");
  vbuf_append(&m.destaddr, "49176");
  vbuf_append(&m.message, "caf\xe9!");
  m.charcode = CHARCODE_LATIN1;
  struct Case {
    const char *tmpl, *want;
    int warnings;         // WARNING lines
    const char *warning;  // one of them holds this text; null for none
  } const cases[] = {
      {"/send?to={DESTADDR}&id={ID}", "/send?to=49176&id=A1", 0, nullptr},
      {"/s?from={SOURCEADDR}", "/s?from=%2B49+30", 0, nullptr},
      {"/m?t={MESSAGE}", "/m?t=caf%E9%21", 0, nullptr},
      {"/m?t={MESSAGE/utf8}", "/m?t=caf%C3%A9%21", 0, nullptr},
      {"/m?t={MESSAGE/UTF8/hex}", "/m?t=636166C3A921", 0, nullptr},
      {"/m?t={MESSAGE/hex}", "/m?t=636166E921", 0, nullptr},
      {"/m?t={SOURCEADDR/utf8/hex}", "/m?t=2B3439203330", 0, nullptr},
      {"/a\\{ID}b\\\\", "/a{ID}b\\", 0, nullptr},
      {"/x?{ID/base64}", "/x?A1", 1, "unknown encoding 'base64'"},
      {"/x?{id}&{TEXT}", "/x?&", 2, "unknown field 'id'"},
      {"/x?{TEXT}", "/x?", 1, "unknown field 'TEXT'"},
      {"/x?a={ID", "/x?a=", 0, nullptr},
      {"", "", 0, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.tmpl);
    vbuf_t out;
    vbuf_init0(&out);
    LogLines log;
    http_expand_template(&out, slice_from_str(k.tmpl), &m, "(t,0)");
    EXPECT_EQ(std::string(vbuf_notnull(&out), vbuf_length(&out)), k.want);
    EXPECT_EQ(log.count("WARNING"), k.warnings) << log.text();
    if (k.warning != nullptr) {
      EXPECT_EQ(log.count(k.warning), 1) << log.text();
    }
    vbuf_freeptr(&out);
  }
  message_destroy(&m);
}

class UrlTemplateRequest : public DialectTest {};

TEST_F(UrlTemplateRequest, UriMethodAndLog) {
  struct Case {
    const char *connector;
    http_method_t road;  // the method the sending road chose
    const char *url;
    http_method_t method;
    const char *headers;
  } const cases[] = {
      {"dynamic", HTTP_METHOD_GET, "/t?password=hush&to=49176&id=<ID>", HTTP_METHOD_GET, ""},
      {"dynamic", HTTP_METHOD_POST, "/t?password=hush&to=49176&id=<ID>", HTTP_METHOD_POST, ""},
      {"syniverse", HTTP_METHOD_POST, "/s", HTTP_METHOD_GET, ""},
      {"tyntec", HTTP_METHOD_POST, "/hlr/49176", HTTP_METHOD_GET, "Accept: application/json\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.connector);
    QE *qe = Qe("hi");
    LogLines log;
    int rc = -1;
    http_request_t *req = Gen(k.connector, qe, &rc, k.road);
    ASSERT_EQ(rc, 0);
    std::string url = k.url;
    if (url.find("<ID>") != std::string::npos) url.replace(url.find("<ID>"), 4, Id(qe));
    EXPECT_EQ(Str(req->url), url);
    EXPECT_EQ(req->nmethod, k.method);
    EXPECT_EQ(Str(req->data), "");
    EXPECT_EQ(Str(req->request_headers), k.headers);
    const std::string text = log.text();
    EXPECT_EQ(CountOf(text, "hush"), 0) << text;
    EXPECT_EQ(CountOf(text, "expanded to"), 1) << text;
  }
}

}  // namespace
