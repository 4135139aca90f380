// The resumable reply reader of the state machine road on a loopback connection: every reply of
// the table, cut in two at every byte (or at many points of the large ones), reads to the same
// verdict, status, body, fields and close mark as when it comes whole; a reply past a cap or
// out of step fails; interim replies are skipped within the deadline, and endless ones fail at it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "tests/base/loopback.h"
#include "web/client/out_ct.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/rfc822.h"

namespace {

std::string Repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

struct Reply {
  const char *what;
  std::string wire;
  bool close_after;  // the peer closes once it has sent the reply
  int rc;            // of the reader once the reply is in: 0 read, -2 failed
  int status;
  std::string body;
  int forceclose;
  std::string field, value;  // a field the block must hold ("" none)
};

std::vector<Reply> Replies() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  std::string many_fields = ok;
  for (int i = 0; i <= HTTP_MAX_HEADERFIELDS; i++) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  many_fields += "Content-Length: 0\r\n\r\n";
  const std::string big_field = "X-Big: " + std::string(1000, 'b') + "\r\n";
  return {
      {"Content-Length", ok + "Content-Length: 5\r\nX-A: 1\r\n\r\nhello", false, 0, 200, "hello", 0,
       "X-A", "1"},
      {"continuation lines join the field", "HTTP/1.1 202 Accepted\r\nX-Long: a\r\n  b\r\n\tc\r\n"
       "Content-Length: 2\r\n\r\nok", false, 0, 202, "ok", 0, "X-Long", "a b c"},
      {"chunked, empty lines, an extension and trailers", ok + "Transfer-Encoding: chunked\r\n\r\n"
       "\r\n3\r\nabc\r\n\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n", false, 0, 200, "abcde", 0, "", ""},
      {"no length: the body runs to the close", ok + "X: y\r\n\r\nbody text", true, 0, 200,
       "body text", 1, "X", "y"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, 204, "", 0, "", ""},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 0, 200, "ok", 1,
       "", ""},
      {"Connection: close", ok + "Connection: Close\r\nContent-Length: 0\r\n\r\n", false, 0, 200, "",
       1, "", ""},
      {"100 Continue is skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 3\r\n\r\nabc", false, 0, 201, "abc", 0, "", ""},
      {"empty lines before the status line", "\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nx", false,
       0, 200, "x", 0, "", ""},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, 0, 404,
       "gone", 0, "", ""},
      {"status line past its cap", "HTTP/1.1 200 " + std::string(HTTP_MAX_REQUESTLINE, 'x') +
       "\r\n\r\n", false, -2, 0, "", 0, "", ""},
      {"more fields than the cap", many_fields, false, -2, 0, "", 0, "", ""},
      {"header block past its bytes", ok + Repeat(big_field, 70) + "\r\n", false, -2, 0, "", 0, "",
       ""},
      {"Content-Length past the body cap", ok + "Content-Length: 1048577\r\n\r\n", false, -2, 0, "",
       0, "", ""},
      {"a chunk past the body cap", ok + "Transfer-Encoding: chunked\r\n\r\n200000\r\n", false, -2, 0,
       "", 0, "", ""},
      {"a chunk-size line that is none", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, -2,
       0, "", 0, "", ""},
      {"a chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       false, -2, 0, "", 0, "", ""},
      {"a transfer coding other than chunked", ok + "Transfer-Encoding: gzip\r\n\r\n", false, -2, 0,
       "", 0, "", ""},
      {"Content-Length given twice, differently", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, -2, 0, "", 0, "", ""},
      {"a continuation before any field", ok + " X: y\r\n\r\n", false, -2, 0, "", 0, "", ""},
      {"no status", "HELLO\r\n\r\n", false, -2, 0, "", 0, "", ""},
      {"closed within the body", ok + "Content-Length: 10\r\n\r\nhello", true, -2, 0, "", 0, "", ""},
      {"closed within a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, -2, 0, "", 0,
       "", ""},
  };
}

// An outgoing HTTP connector's instance whose thread context reads a loopback connection.
class ReplyReader : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = connector_create("web1");
    c_->protocol = PROTOCOL_HTTP;
    c_->type = 2;
    c_->full_url = url_create("http://127.0.0.1/api/in");
    http_client_hooks(c_);
    cc_ = connector_createchild(c_);
    ct_init(&ct_, cc_, CT_FLAG_READER | CT_FLAG_WRITER);
    out_ = http_out_ct_of(&ct_, true);
  }
  void TearDown() override {
    ClosePeer();
    ct_destroy(&ct_);
    connector_free(c_);
  }
  void Connect() {
    ClosePeer();
    int server = -1;
    ASSERT_EQ(loopback_pair(AF_INET, &peer_, &server), 0);
    server_ = server;
    cc_new_connection(cc_, server);
    ct_reset(&ct_);
    http_out_ct_init(out_, nullptr);
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  void Send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  int Unread() const {
    int n = 0;
    ioctl(server_, FIONREAD, &n);
    return n;
  }
  // The reader over everything sent so far: its first result other than -1, or -1 once it has
  // taken all the connection holds and wants more.
  int ReadSent() {
    pollfd p = {server_, POLLIN, 0};
    poll(&p, 1, 200);
    for (int i = 0; i < 400; i++) {
      const int rc = httpserver_ct_read_response2(&ct_);
      if (rc != -1 || Unread() == 0) return rc;
    }
    return -1;
  }
  // The reader until it is done (the rest has been sent), bounded.
  int ReadToEnd() {
    for (int i = 0; i < 200; i++) {
      const int rc = httpserver_ct_read_response2(&ct_);
      if (rc != -1) return rc;
      pollfd p = {server_, POLLIN, 0};
      poll(&p, 1, 10);
    }
    return -1;
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_;
  http_out_ct_t *out_ = nullptr;
  int peer_ = -1, server_ = -1;
};

TEST_F(ReplyReader, EveryCutReadsAsTheWholeReply) {
  for (const Reply &r : Replies()) {
    const size_t n = r.wire.size();
    const size_t step = n > 400 ? n / 97 + 1 : 1;
    for (size_t cut = 0; cut <= n; cut += step) {
      SCOPED_TRACE(std::string(r.what) + ", cut at " + std::to_string(cut));
      Connect();
      Send(r.wire.substr(0, cut));
      int rc = cut == 0 ? -1 : ReadSent();
      if (rc == -1) {
        Send(r.wire.substr(cut));
        if (r.close_after) shutdown(peer_, SHUT_WR);
        rc = ReadToEnd();
      }
      ASSERT_EQ(rc, r.rc);
      if (r.rc != 0) continue;
      const http_response_t *resp = ct_.http_response;
      EXPECT_EQ(resp->status, r.status);
      EXPECT_EQ(std::string(resp->data_slice.ptr, resp->data_slice.len), r.body);
      EXPECT_EQ(resp->contentlength, static_cast<int>(r.body.size()));
      EXPECT_EQ(resp->forceclose, r.forceclose);
      if (!r.field.empty()) {
        const rfc822_headerfield_t *f = rfc822_findheaderornull(resp->headers, r.field.c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(vbuf_notnull(&f->value)), r.value);
      }
    }
  }
}

TEST_F(ReplyReader, ASetCookieGoesToTheThreadsJar) {
  Connect();
  Send("HTTP/1.1 200 OK\r\nSet-Cookie: sid=42; Path=/\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(ReadToEnd(), 0);
  http_request_t req;
  http_request_init(&req);
  vbuf_append(&req.host, "127.0.0.1");
  vbuf_append(&req.url, "/api/in");
  vbuf_t lines;
  vbuf_init0(&lines);
  cookie_appendformatted(out_->jar, &req, &lines);
  EXPECT_NE(std::string(vbuf_notnull(&lines)).find("Cookie: sid=\"42\""), std::string::npos);
  vbuf_freeptr(&lines);
  http_request_destroy(&req);
}

TEST_F(ReplyReader, InterimRepliesCountAgainstTheDeadline) {
  Connect();
  http_out_ct_arm(out_, &ct_, 1);
  const auto start = std::chrono::steady_clock::now();
  int rc = -1;
  for (int i = 0; i < 40 && rc == -1; i++) {
    Send("HTTP/1.1 100 Continue\r\n\r\n");
    rc = httpserver_ct_read_response2(&ct_);
    usleep(50000);
  }
  EXPECT_EQ(rc, -2);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(1800));

  // One interim reply, and the real one, within the deadline.
  Connect();
  http_out_ct_arm(out_, &ct_, 1);
  Send("HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(ReadSent(), -1);
  Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(ReadToEnd(), 0);
  EXPECT_EQ(ct_.http_response->status, 200);
}

}  // namespace
