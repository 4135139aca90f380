// The JSON dialect: the body of one message byte for byte, text escapes (a quote escaped, UTF-8
// bytes unchanged), binary text in hexadecimal, the report fields, the further options, and the
// credentials that go into the body only without an Authorization line (XAUTH 0).
#include <gtest/gtest.h>

#include <string>

#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "tests/web/dialect/dialect_fixture.h"
#include "web/dialect/json_members.h"

namespace {

class JsonDialect : public DialectTest {};

TEST_F(JsonDialect, BodyOfOneMessage) {
  struct Case {
    const char *what;
    const char *connector;
    std::string text;
    int charcode;
    void (*more)(QE *qe);
    const char *members;  // between the id member and the closing " }"
  } const cases[] = {
      {"a plain text with credentials (XAUTH 0)", "json", "hello", CHARCODE_LATIN1, nullptr,
       ", \"message\": \"hello\", \"sourceaddr\": \"4711\", \"destaddr\": \"49176\", "
       "\"username\": \"jo\", \"password\": \"pw\""},
      {"no credentials with XAUTH", "jsonauth", "hello", CHARCODE_LATIN1, nullptr,
       ", \"message\": \"hello\", \"sourceaddr\": \"4711\", \"destaddr\": \"49176\""},
      {"quote, backslash and line end escaped, UTF-8 unchanged", "jsonauth",
       "say \"caf\xc3\xa9\" \\ ok\n", CHARCODE_UTF8, nullptr,
       ", \"message\": \"say \\\"caf\xc3\xa9\\\" \\\\ ok\\n\", \"sourceaddr\": \"4711\", "
       "\"destaddr\": \"49176\""},
      {"binary text", "jsonauth", std::string("\x00\x7f\xff", 3), CHARCODE_8BIT, nullptr,
       ", \"charcode\": \"8bit\", \"message\": \"007FFF\", \"sourceaddr\": \"4711\", "
       "\"destaddr\": \"49176\""},
      {"numbers, a report and further options", "jsonauth", "r", CHARCODE_LATIN1,
       [](QE *qe) {
         qe_option_replaceint(qe, OZM_KEY_SOURCEADDRTON, 1);
         qe_option_replaceint(qe, OZM_KEY_DESTADDRNPI, 1);
         qe_option_replaceint(qe, OZM_KEY_MSGCLASS, 0);
         qe_option_replaceint(qe, OZM_KEY_VP, 600);
         qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
         qe_option_replace(qe, OZM_KEY_MESSAGEIDIN, "ab\"1");
         qe_option_replaceint(qe, OZM_KEY_STATUS, OZM_STATUS_FAILED);
         qe_option_add(qe, OZM_KEY_SYSTEMTYPE, "t\xe9");
         qe_option_add(qe, OZM_KEY_XUSERNAME, "bob");  // a system option: not handed on
       },
       ", \"message\": \"r\", \"sourceaddr\": \"4711\", \"sourceaddrton\": 1, "
       "\"destaddr\": \"49176\", \"destaddrnpi\": 1, \"msgclass\": 0, \"vp\": 600, "
       "\"msgtype\": 5, \"origid\": \"ab\\\"1\", \"status\": 3, \"SYSTEMTYPE\": \"t\\u00E9\""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    QE *qe = Qe(k.text, k.charcode);
    if (k.more != nullptr) k.more(qe);
    int rc = -1;
    http_request_t *req = Gen(k.connector, qe, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Str(req->data), "{ \"id\": \"" + Id(qe) + "\"" + k.members + " }");
    EXPECT_EQ(Str(req->url), "/json");
    EXPECT_EQ(req->nmethod, HTTP_METHOD_POST);
    EXPECT_EQ(req->request_contenttype, HTTP_CONTENTTYPE_JSON);
  }
}

// The state machine's road hands over the message's PDU: its text gives the same body.
TEST_F(JsonDialect, PartOfTheMessageGivesTheSameBody) {
  QE *qe = Qe("say \"caf\xc3\xa9\" \\", CHARCODE_UTF8);
  const std::string whole = Str(Gen("jsonauth", qe)->data);
  pbuf_t pdus;
  pbuf_init(&pdus, 2, 2, PBUF_NOFREE);
  connectorthread_t *ct = Ct("jsonauth");
  ASSERT_EQ(connector_split(ct->cc, &pdus, qe, nullptr), 0);
  ASSERT_EQ(pbuf_size(&pdus), 1);
  qepdu_t *pdu = static_cast<qepdu_t *>(pbuf_getat(&pdus, 0));
  http_request_t req;
  http_request_init(&req);
  req.nmethod = HTTP_METHOD_GET;
  http_request_set_url(&req, nullptr, ct->cc->connector);
  EXPECT_EQ(http_gendata(&req, ct, qe, pdu, &pdu->sourceaddr, &pdu->destaddr), 0);
  EXPECT_EQ(Str(req.data), whole);
  EXPECT_NE(whole.find("\"say \\\"caf\xc3\xa9\\\" \\\\\""), std::string::npos) << whole;
  http_request_destroy(&req);
  qepdu_free(pdu);
  pbuf_destroy(&pdus);
}

TEST_F(JsonDialect, UnpackFailureWritesNoBody) {
  QE *qe = Qe("x");
  qe_option_replace(qe, OZM_KEY_DESTADDR, "");
  int rc = -1;
  EXPECT_EQ(Str(Gen("json", qe, &rc)->data), "");
  EXPECT_EQ(rc, 8);
}

// The member helpers: separators, empty strings left out, the threshold of the conditional
// number, a UCS-2 message text as UTF-8, and an escaped text whose \u escapes from U+0080 (a
// surrogate pair joined) turn back into UTF-8 while the others, a lone surrogate and a cut escape
// stay.
TEST(JsonMembers, Helpers) {
  vbuf_t out, text;
  vbuf_init0(&out);
  vbuf_init0(&text);
  vbuf_append_json_int(&out, " ", "a", -2);
  vbuf_append_json_int_if_larger_than(&out, ", ", "b", 0, 0);
  vbuf_append_json_int_if_larger_than(&out, ", ", "c", 1, 0);
  vbuf_append_json_string(&out, ", ", "d", "");
  vbuf_append_json_slice(&out, ", ", "e", slice_from_str("x\x01"));
  vbuf_append_json_vbuf_hex(&out, ", ", "f", &text);  // empty: nothing
  vbuf_append2(&text, "\x00h\x20\xac", 4);
  vbuf_append_json_vbuf_opaque(&out, ", ", "g", &text, CHARCODE_UCS2, 0);
  vbuf_set_slice(&text, slice_from_str("a\\\"\\u00e9\\uD83D\\uDE00\\u0041\\uD800x\\u12"));
  vbuf_append_json_vbuf_opaque(&out, ", ", "h", &text, CHARCODE_UTF8, 1);
  EXPECT_EQ(std::string(vbuf_notnull(&out)),
            " \"a\": -2, \"c\": 1, \"e\": \"x\\u0001\", \"g\": \"h\xe2\x82\xac\", "
            "\"h\": \"a\\\"\xc3\xa9\xf0\x9f\x98\x80\\u0041\\uD800x\\u12\"");
  vbuf_freeptr(&out);
  vbuf_freeptr(&text);
}

}  // namespace
