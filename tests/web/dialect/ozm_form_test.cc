// The OZM form dialect, as http_gendata builds it for connectors of PROTOCOL HTTP: which
// parameters a message carries, in which encoding and order, in the query string of a GET or the
// form body of a POST; the further options with and without SYSTEM_OPTIONS; the results of a
// message that cannot be unpacked and of a dialect that does not exist.
#include <gtest/gtest.h>

#include <string>

#include "message/record/messagetype.h"
#include "tests/web/dialect/dialect_fixture.h"

namespace {

class OzmForm : public DialectTest {};

// "<ID>" in an expected text stands for the message's id.
std::string WithId(std::string text, const std::string &id) {
  for (size_t at; (at = text.find("<ID>")) != std::string::npos;) text.replace(at, 4, id);
  return text;
}

TEST_F(OzmForm, ParametersOfOneMessage) {
  struct Case {
    const char *what;
    const char *connector;
    std::string text;
    int charcode;
    void (*more)(QE *qe);  // further settings of the message; null for none
    http_method_t method;
    const char *url, *body;
  } const cases[] = {
      {"id, addresses and text only", "form", "hello world", CHARCODE_LATIN1, nullptr,
       HTTP_METHOD_GET, "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&CHARCODE=3&MESSAGE=hello+world",
       ""},
      {"the same as a POST form", "form", "hello world", CHARCODE_LATIN1, nullptr,
       HTTP_METHOD_POST, "/send", "ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&CHARCODE=3&MESSAGE=hello+world"},
      {"Latin-1 text URL-encoded, blanks as +", "form", "caf\xe9 & 100%", CHARCODE_LATIN1, nullptr,
       HTTP_METHOD_GET,
       "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&CHARCODE=3&MESSAGE=caf%E9+%26+100%25", ""},
      {"binary text in hexadecimal", "form", std::string("\x00\xff", 2), CHARCODE_8BIT,
       nullptr, HTTP_METHOD_GET,
       "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&DCS=245&CHARCODE=2&MESSAGE=00FF", ""},
      {"credentials first, after the URL's own query", "creds", "x", CHARCODE_LATIN1, nullptr,
       HTTP_METHOD_GET,
       "/send?k=1&USERNAME=al+ice&PASSWORD=s%26cret&ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&"
       "CHARCODE=3&MESSAGE=x",
       ""},
      {"numbers that differ from their defaults", "form", "x", CHARCODE_LATIN1,
       [](QE *qe) {
         qe_option_replaceint(qe, OZM_KEY_SOURCEADDRTON, 1);
         qe_option_replaceint(qe, OZM_KEY_DESTADDRNPI, 1);
         qe_option_replaceint(qe, OZM_KEY_VP, 3600);
         qe_option_replaceint(qe, OZM_KEY_MSGCLASS, 1);
       },
       HTTP_METHOD_GET,
       "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&SOURCEADDRTON=1&DESTADDRNPI=1&VP=3600&"
       "MSGCLASS=1&CHARCODE=3&MESSAGE=x",
       ""},
      {"a delivery report", "form", "id:1 stat:DELIVRD", CHARCODE_LATIN1,
       [](QE *qe) {
         qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
         qe_option_replace(qe, OZM_KEY_MESSAGEIDIN, "ab 7");
         qe_option_replaceint(qe, OZM_KEY_STATUS, OZM_STATUS_DELIVERED);
       },
       HTTP_METHOD_GET,
       "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&MSGTYPE=5&DLRID=ab+7&STATUS=1&CHARCODE=3&"
       "MESSAGE=id%3A1+stat%3ADELIVRD",
       ""},
      {"further options; DLRADDRESS, HTTP_HEADERS and system options stay", "form", "x",
       CHARCODE_LATIN1,
       [](QE *qe) {
         qe_option_add(qe, OZM_KEY_SYSTEMTYPE, "s y");
         qe_option_add(qe, OZM_KEY_DLRADDRESS, "http://elsewhere/");
         qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-A: 1");
         qe_option_add(qe, OZM_KEY_XUSERNAME, "bob");
         qe_option_add(qe, OZM_KEY_REMOTEIP, "10.0.0.1");
       },
       HTTP_METHOD_GET,
       "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&SYSTEMTYPE=s+y&CHARCODE=3&MESSAGE=x", ""},
      {"system options too with SYSTEM_OPTIONS (the queue priority among them)", "system", "x",
       CHARCODE_LATIN1,
       [](QE *qe) {
         qe_option_add(qe, OZM_KEY_SYSTEMTYPE, "s y");
         qe_option_add(qe, OZM_KEY_XUSERNAME, "bob");
       },
       HTTP_METHOD_GET,
       "/send?ID=<ID>&SOURCEADDR=4711&DESTADDR=49176&SYSTEMTYPE=s+y&QPRIORITY=3&XUSERNAME=bob&"
       "CHARCODE=3&MESSAGE=x",
       ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    QE *qe = Qe(k.text, k.charcode);
    if (k.more != nullptr) k.more(qe);
    int rc = -1;
    http_request_t *req = Gen(k.connector, qe, &rc, k.method);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Str(req->url), WithId(k.url, Id(qe)));
    EXPECT_EQ(Str(req->data), WithId(k.body, Id(qe)));
    EXPECT_EQ(req->nmethod, k.method);
    EXPECT_EQ(req->request_contenttype, k.method == HTTP_METHOD_POST
                                            ? HTTP_CONTENTTYPE_FORMURLENCODED
                                            : HTTP_CONTENTTYPE_NONE);
  }
}

TEST_F(OzmForm, CustomOptionGoesUnderItsOwnName) {
  QE *qe = Qe("x");
  qe_option_add_custom(qe, 6, "colour", "dark blue", 9);
  EXPECT_EQ(Str(Gen("creds", qe)->url),
            "/send?k=1&USERNAME=al+ice&PASSWORD=s%26cret&ID=" + Id(qe) +
                "&SOURCEADDR=4711&DESTADDR=49176&colour=dark+blue&CHARCODE=3&MESSAGE=x");
}

TEST_F(OzmForm, UnpackFailureAndUnknownDialectSendNothing) {
  QE *qe = Qe("x");
  qe_option_replace(qe, OZM_KEY_DESTADDR, "");
  int rc = -1;
  http_request_t *req = Gen("form", qe, &rc);
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(Str(req->url), "/send");
  EXPECT_EQ(Str(req->data), "");

  Conn("form")->subprotocol = SUBPROTOCOL_MM7_TMOBILE;  // no HTTP dialect
  req = Gen("form", Qe("x"), &rc);
  EXPECT_EQ(rc, 6);
  EXPECT_EQ(Str(req->url), "/send");
  EXPECT_EQ(Str(req->data), "");
  Conn("form")->subprotocol = SUBPROTOCOL_NONE;
}

// The record as the batches hand it over: a UCS-2 text and the header go in hexadecimal, the
// separator is the caller's and the last one is removed.
TEST(OzmFormRecord, Ucs2TextAndHeaderInHexadecimal) {
  ozm_init_options();
  message_t m;
  message_init(&m);
  vbuf_append(&m.id, "42");
  vbuf_append(&m.destaddr, "+49 176");
  vbuf_append2(&m.message, "\x20\xac\x00h", 4);
  m.charcode = CHARCODE_UCS2;
  m.msgclass = -1;
  vbuf_append2(&m.udh, "\x05\x00\x03\x01\x02\x01", 6);
  m.udhlen = 6;
  vbuf_t out;
  vbuf_init0(&out);
  http_gendata_ozm(&out, ';', nullptr, &m);
  EXPECT_STREQ(vbuf_notnull(&out),
               "ID=42;DESTADDR=%2B49+176;CHARCODE=4;UDH=050003010201;MESSAGE=20AC0068");
  vbuf_freeptr(&out);
  message_destroy(&m);
}

// The writing helpers on their own: empty values and default numbers leave nothing.
TEST(OzmFormHelpers, AppendAndAppendNonDefault) {
  vbuf_t out;
  vbuf_init0(&out);
  http_append(&out, "A", slice_from_str("1 2"));
  http_append(&out, "B", slice_from_str(""));
  http_appendnondefault(&out, "C", -1, -1, ';');
  http_appendnondefault(&out, "D", INT32_MIN, 0, ';');
  http_appendnondefault(&out, "E", 0, -1, ';');
  EXPECT_STREQ(vbuf_notnull(&out), "A=1 2&E=0;");
  vbuf_freeptr(&out);
}

}  // namespace
