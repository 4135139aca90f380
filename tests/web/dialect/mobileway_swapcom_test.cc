// The Mobileway and Swapcom dialects byte for byte: the Mobileway body and the Swapcom query of a
// message (credentials, addresses, flags, header, text), and the status each reads from a reply.
#include <gtest/gtest.h>

#include <string>

#include "tests/web/dialect/dialect_fixture.h"

namespace {

class MobilewaySwapcom : public DialectTest {};

TEST_F(MobilewaySwapcom, MobilewayBody) {
  QE *qe = Qe("hello world");
  int rc = -1;
  http_request_t *req = Gen("mobileway", qe, &rc);
  ASSERT_EQ(rc, 0);
  // The subject is the message's id, which ties the body to this message. The sender 4711 does not
  // appear anywhere in the body.
  EXPECT_EQ(Str(req->data), "Version=2.0\nSubject=" + Id(qe) +
                                "\n\n[MSISDN]\nList=49176\n\n[MESSAGE]\nText=hello world\n\n");
  EXPECT_EQ(Str(req->url), "/mw");
  // Gen starts the request as a GET, so the POST is the choice of the dialect.
  EXPECT_EQ(req->nmethod, HTTP_METHOD_POST);
  EXPECT_EQ(req->request_contenttype, HTTP_CONTENTTYPE_NONE);

  qe = Qe("");
  qe_option_replaceint(qe, OZM_KEY_MSGCLASS, 1);
  // Validity goes out in whole minutes with the rest cut off: 3659 seconds are 60 minutes and 59
  // seconds, written as 60m. With an empty text the [MESSAGE] section is missing altogether.
  qe_option_replaceint(qe, OZM_KEY_VP, 3659);
  EXPECT_EQ(Str(Gen("mobileway", qe)->data),
            "Version=2.0\nSubject=" + Id(qe) +
                "\n\n[MSISDN]\nList=49176\n\nClass=1\nValidityPeriod=60m\n");
}

TEST_F(MobilewaySwapcom, SwapcomQuery) {
  struct Case {
    const char *what;
    std::string text;
    int charcode;
    // Class 0 is a real class that adds to the flags, so "none" needs a value of its own, and the
    // option is then not set at all.
    int msgclass;  // -1: none
    bool udh;
    // A class adds 4 plus 8 times its number: 4 for class 0, 12 for class 1, 28 for class 3.
    // Binary text or a header adds 69632, so a header with class 0 gives 69636.
    const char *tail;  // the query after the credentials and addresses
  } const cases[] = {
      {"plain text", "hi there", CHARCODE_LATIN1, -1, false, "Flags=0&Content=hi+there"},
      {"class 1", "x", CHARCODE_LATIN1, 1, false, "Flags=12&Content=x"},
      {"class 3", "x", CHARCODE_LATIN1, 3, false, "Flags=28&Content=x"},
      {"binary text", std::string("\x01\xfe", 2), CHARCODE_8BIT, -1, false,
       "Flags=69632&Content=01FE"},
      {"a header", "x", CHARCODE_LATIN1, 0, true, "Flags=69636&UDH=050003070201&Content=x"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    QE *qe = Qe(k.text, k.charcode);
    if (k.msgclass >= 0) qe_option_replaceint(qe, OZM_KEY_MSGCLASS, k.msgclass);
    if (k.udh) {
      // The first byte, 5, counts the five after it, so the whole header is six bytes long.
      int len = 6;
      ASSERT_EQ(qe_update_udh(qe, "\x05\x00\x03\x07\x02\x01", &len, 6, 0), 0);
    }
    int rc = -1;
    http_request_t *req = Gen("swapcom", qe, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Str(req->url),
              std::string("/sw?UserName=sw&Password=secret&DA=49176&SOA=4711&") + k.tail);
    EXPECT_EQ(req->nmethod, HTTP_METHOD_GET);
    EXPECT_EQ(Str(req->data), "");
  }
}

TEST(MobilewaySwapcomReplies, StatusFromTheBody) {
  struct Case {
    const char *what;
    // Mobileway reads the line after the first body tag and ignores the rest of the tag's own
    // line. Swapcom takes the last line that starts with Status= and caps the number at
    // 2147483647.
    int (*parse)(http_response_t *resp);
    const char *body;
    int status;  // after parsing, from 202
  } const cases[] = {
      {"Mobileway: tag in capitals, then 0", http_parse_response_mobileway,
       "<html>\n<BODY>\n0\n</body>\n", 200},
      {"Mobileway: the number after the first tag", http_parse_response_mobileway,
       "<body>x\n 17\n<body>\n0\n", 17},
      {"Mobileway: a line that is no number", http_parse_response_mobileway, "<body>\nok\n", 202},
      {"Mobileway: no tag", http_parse_response_mobileway, "0\n", 202},
      {"Mobileway: the tag on the last line", http_parse_response_mobileway, "<body>", 202},
      {"Swapcom: 0 counts as 200", http_parse_response_swapcom, "Status=0\n", 200},
      {"Swapcom: 12", http_parse_response_swapcom, "Info=x\r\nStatus=12\r\n", 12},
      {"Swapcom: the last status line counts", http_parse_response_swapcom,
       "Status=3\nStatus=0", 200},
      {"Swapcom: only at a line start", http_parse_response_swapcom, "x Status=5\n", 202},
      {"Swapcom: huge numbers stay in range", http_parse_response_swapcom,
       "Status=99999999999999999999\n", 2147483647},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    http_response_t resp;
    http_response_init(&resp);
    // The starting value shows whether a parser found anything: it returns 0 either way and leaves
    // 202 in place when the body holds no usable number.
    resp.status = 202;
    vbuf_append(&resp.data, k.body);
    EXPECT_EQ(k.parse(&resp), 0);
    EXPECT_EQ(resp.status, k.status);
    http_response_destroy(&resp);
  }
}

}  // namespace
