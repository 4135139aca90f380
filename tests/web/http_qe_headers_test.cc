// The header lines a message carries in its HTTP_HEADERS options on their way into a request:
// clean lines go out, each with one CRLF; a line whose name is no token, whose value holds CR, LF
// or NUL, or that names a field the request writer owns is dropped with a WARNING naming the
// message.
#include <gtest/gtest.h>

#include <string>

#include "message/ozm.h"
#include "message/queuetype.h"
#include "tests/config/conf_fixture.h"
#include "web/http.h"

namespace {

class QeHeaders : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
    http_request_init(&req_);
  }
  void TearDown() override {
    http_request_destroy(&req_);
    ConfTest::TearDown();
  }
  http_request_t req_;
};

TEST_F(QeHeaders, EachLineCheckedOnItsOwn) {
  struct Case {
    std::string line;
    const char *out;  // what goes into the request; "" for a dropped line
  } const cases[] = {
      {"X-A: 1", "X-A: 1\r\n"},
      {"X-A: 1\r\n", "X-A: 1\r\n"},
      {"X-Tok!#$%&'*+-.^_`|~9:v", "X-Tok!#$%&'*+-.^_`|~9:v\r\n"},
      {"X-Empty:", "X-Empty:\r\n"},
      {"X-A: 1\r\nX-B: 2", ""},
      {"X-A: 1\nX-B: 2", ""},
      {"X-A: 1\rX-B: 2", ""},
      {std::string("X-A: 1\0X-B: 2", 13), ""},
      {"X-A 1", ""},
      {"X A: 1", ""},
      {"X-A : 1", ""},
      {": 1", ""},
      {"X(A): 1", ""},
      {"\r\nX-B: 2", ""},
      {"X-\xe9: 1", ""},
      {"Host: evil.example", ""},
      {"content-length: 0", ""},
      {"Transfer-Encoding: chunked", ""},
      {"CONNECTION: close", ""},
      {"Authorization: Basic eDp5", ""},
      {"Hostname: fine", "Hostname: fine\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    http_request_clear(&req_);
    QE *qe = qe_create_at(1700000000);
    qe_option_add2(qe, OZM_KEY_HTTP_HEADERS, k.line.data(), static_cast<int>(k.line.size()));
    LogLines log;
    http_request_add_qe_headers(&req_, qe);
    EXPECT_EQ(std::string(vbuf_notnull(&req_.request_headers)), k.out);
    const bool dropped = *k.out == '\0';
    EXPECT_EQ(log.count("WARNING"), dropped ? 1 : 0) << log.text();
    if (dropped) {
      EXPECT_EQ(log.count(std::string("message ") + qe_id_s(qe)), 1) << log.text();
    }
    qe_free0(qe);
  }
}

// A bad line takes only itself out: the good lines around it still go, in order.
TEST_F(QeHeaders, GoodLinesAroundABadOneStay) {
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-A: 1");
  qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-B: 2\r\nX-Injected: 3");
  qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-C: 3\n");
  LogLines log;
  http_request_add_qe_headers(&req_, qe);
  EXPECT_STREQ(vbuf_notnull(&req_.request_headers), "X-A: 1\r\nX-C: 3\r\n");
  EXPECT_EQ(log.count("WARNING"), 1) << log.text();
  qe_free0(qe);
}

}  // namespace
