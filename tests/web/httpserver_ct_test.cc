// The resumable request reader of incoming HTTP over a real connection (a socketpair whose one end
// is the instance's handle): requests cut at every byte boundary are read as when they come
// whole, a request that follows on the same connection is read from its own first byte, and what
// the blocking road refuses is refused here with the same answer, the connection to end.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/httpserver.h"

namespace {

// What reached the API server, one entry a request.
struct Seen {
  int method;
  std::string url, body;
};
std::vector<Seen> seen;

}  // namespace

// The handlers consulted before the server's own paths: this one records the request and leaves
// it to them (a 404 for the paths used here).
int http_call_plugin(http_request_t *req) {
  seen.push_back(Seen{req->nmethod, vbuf_notnull(&req->url),
                      std::string(req->data.ptr != nullptr ? req->data.ptr : "", req->data.len)});
  return 0;
}
int oauth_handle_http_request(http_request_t *) { return 0; }

namespace {

class HttpServerCt : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ozm_init_options();
    signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    c_ = connector_create("web");
    c_->protocol = PROTOCOL_HTTP;
    c_->type = 1;
    c_->idletimeout = 5;
    cc_ = connectorchild_create(c_, 0);
    Connect();
    ct_init(&ct_, cc_, CT_FLAG_READER);
    seen.clear();
  }
  void TearDown() override {
    httpserver_ct_cleanup_request(&ct_);
    ct_destroy(&ct_);
    connector_release_owner_ref(cc_->FD);
    if (peer_ >= 0) close(peer_);
    connectorchild_destroy(cc_);
    connector_free(c_);
  }
  void Connect() {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    cc_new_connection(cc_, pair[0]);
    peer_ = pair[1];
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
  }
  // A fresh connection, the reader's state back at a request line.
  void Reconnect() {
    connector_release_owner_ref(cc_->FD);
    close(peer_);
    Connect();
    httpserver_ct_cleanup_request(&ct_);
    ct_reset(&ct_);
  }
  void Send(const std::string &bytes) {
    if (bytes.empty()) return;
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Read calls until one says more bytes are needed or the connection ends; the requests answered
  // meanwhile are counted into *answered. The last result (-1 or -2).
  int ReadAll(int *answered) {
    for (int i = 0; i < 100; i++) {
      const int rc = httpserver_ct_read_request(&ct_);
      if (rc != 0) return rc;
      (*answered)++;
    }
    return 0;
  }
  // Everything the server has written so far (its writes are done when a read call returns).
  std::string Written() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  static int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_{};
  int peer_ = -1;
};

const std::string kBody = "USERNAME=u&PASSWORD=p&MESSAGE=h%C3%A9llo";

struct CutCase {
  const char *what;
  std::string first;  // a request with its body
  int method;
  std::string url, body;
};

// Each request, followed by a short second one on the same connection, cut into two writes at
// every byte: both reach the server whole and in order, answered once each.
TEST_F(HttpServerCt, RequestsCutAtEveryByteAreReadWhole) {
  const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  const CutCase cases[] = {
      {"GET with a query and folded field",
       "GET /x?A=1&B=2 HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n b\r\n\r\n", HTTP_METHOD_GET,
       "/x?A=1&B=2", ""},
      {"POST with a length, bare LF line ends",
       "POST /x HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\n"
       "Content-Length: " +
           std::to_string(kBody.size()) + "\n\n" + kBody,
       HTTP_METHOD_POST, "/x", kBody},
      {"POST chunked, an extension and a trailer",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;n=v\r\nUSERN\r\n" +
           std::string("a\r\nAME=u&PASS\r\n0\r\nX-Trailer: t\r\n\r\n"),
       HTTP_METHOD_POST, "/x", "USERNAME=u&PASS"},
      {"HEAD after empty lines", "\r\n\r\nHEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_METHOD_HEAD,
       "/x", ""},
  };
  for (const CutCase &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string bytes = k.first + second;
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Reconnect();
      seen.clear();
      int answered = 0;
      Send(bytes.substr(0, cut));
      ASSERT_EQ(ReadAll(&answered), -1);
      Send(bytes.substr(cut));
      const int last = ReadAll(&answered);
      const std::string out = Written();
      const bool head = k.method == HTTP_METHOD_HEAD;
      // A HEAD reply ends the connection: the second request is not read.
      ASSERT_EQ(answered, head ? 1 : 2) << out;
      EXPECT_EQ(last, -1);
      EXPECT_EQ(Count(out, "HTTP/1.1 404"), answered) << out;
      ASSERT_EQ(seen.size(), static_cast<size_t>(answered));
      EXPECT_EQ(seen[0].method, k.method);
      EXPECT_EQ(seen[0].url, k.url);
      EXPECT_EQ(seen[0].body, k.body);
      if (!head) {
        EXPECT_EQ(seen[1].url, "/second");
      }
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

struct RefusalCase {
  const char *what;
  std::string request;
  const char *status;
  const char *reason;  // in the answer's body
};

// Refused requests, also when cut at every byte: the blocking road's answer, -2 (the connection
// ends), nothing handed to the server, nothing read after them.
TEST_F(HttpServerCt, RefusalsAreAnsweredAndEndTheConnection) {
  static const char kNulField[] = "GET /x HTTP/1.1\r\nHost: h\r\nX-\0A: 1\r\n\r\n";
  const std::string field = "X-F: " + std::string(200, 'v') + "\r\n";
  std::string many_fields;
  for (int i = 0; i <= HTTP_MAX_HEADERFIELDS; i++)
    many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  const RefusalCase cases[] = {
      {"unknown method", "PUT /x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501",
       "Method PUT not implemented."},
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400",
       "HTTP/1.1 without hostname."},
      {"a NUL in a field", std::string(kNulField, sizeof kNulField - 1), "HTTP/1.1 400",
       "Invalid header field."},
      {"a blank before the colon",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\nhello", "HTTP/1.1 400",
       "Invalid header field."},
      {"different lengths",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400", "Conflicting Content-Length."},
      {"chunk size in 0x notation",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400", "Invalid chunked body."},
      {"chunk longer than its size",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400", "Invalid chunked body."},
      {"an empty chunk size line",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "HTTP/1.1 400",
       "Invalid chunked body."},
      {"too many fields", "GET /x HTTP/1.1\r\nHost: h\r\n" + many_fields + "\r\n", "HTTP/1.1 400",
       "Header block too large."},
  };
  const std::string after = "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const RefusalCase &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string bytes = k.request + after;
    for (size_t cut = 0; cut <= k.request.size(); cut++) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Reconnect();
      seen.clear();
      int answered = 0;
      Send(bytes.substr(0, cut));
      const int first = ReadAll(&answered);
      if (first == -1) {
        Send(bytes.substr(cut));
        EXPECT_EQ(ReadAll(&answered), -2);
      } else {
        EXPECT_EQ(first, -2);  // refused already from what came first
      }
      const std::string out = Written();
      EXPECT_EQ(answered, 0);
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(out.compare(0, 12, k.status), 0) << out;
      EXPECT_NE(out.find(k.reason), std::string::npos) << out;
      EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
      EXPECT_EQ(Count(out, "\r\nContent-Type: "), 1) << out;  // one reply
      // Nothing more is read on the connection.
      EXPECT_EQ(httpserver_ct_read_request(&ct_), -1);
      if (HasFailure()) return;
      if (k.request.size() > 400) cut += 37;  // long requests: a sample of the cuts
    }
  }
}

// The caps at their edge: a request line of HTTP_MAX_REQUESTLINE characters and a body of
// HTTP_MAX_BODY bytes are served; one character or byte more is answered 400.
TEST_F(HttpServerCt, CapsOfLineAndBody) {
  struct Cap {
    const char *what;
    std::string request;
    bool served;
  };
  auto line_of = [](size_t len) {
    std::string head = "GET /x?A=";
    const std::string tail = " HTTP/1.1";
    return head + std::string(len - head.size() - tail.size(), 'a') + tail + "\r\nHost: h\r\n\r\n";
  };
  auto post_of = [](size_t len) {
    return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n" +
           std::string(len, 'b');
  };
  const Cap caps[] = {
      {"line at the cap", line_of(HTTP_MAX_REQUESTLINE), true},
      {"line over the cap", line_of(HTTP_MAX_REQUESTLINE + 1), false},
      {"body at the cap", post_of(HTTP_MAX_BODY), true},
      {"body over the cap", post_of(HTTP_MAX_BODY + 1), false},
  };
  for (const Cap &k : caps) {
    SCOPED_TRACE(k.what);
    Reconnect();
    seen.clear();
    int answered = 0;
    // Written from a thread of its own: a large body does not fit the socket's buffer at once.
    std::string out;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      size_t at = 0;
      while (at < k.request.size() && !stop.load()) {
        const ssize_t n = write(peer_, k.request.data() + at, k.request.size() - at);
        if (n > 0) at += static_cast<size_t>(n);
        else if (errno != EAGAIN) break;
        else usleep(1000);
      }
    });
    int rc = -1;
    for (int i = 0; i < 20000 && rc == -1 && answered == 0; i++) {
      rc = ReadAll(&answered);
      if (rc == -1 && answered == 0) usleep(200);
    }
    stop.store(true);
    writer.join();
    out = Written();
    EXPECT_EQ(answered, k.served ? 1 : 0) << out.substr(0, 200);
    EXPECT_EQ(out.compare(0, 12, k.served ? "HTTP/1.1 404" : "HTTP/1.1 400"), 0)
        << out.substr(0, 200);
    if (k.served) {
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

// An HTTP/1.0 request and one that asks for the close are answered, and nothing after them is
// read: the connection is to end.
TEST_F(HttpServerCt, RequestsThatEndTheConnection) {
  const std::string cases[] = {
      "GET /x HTTP/1.0\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
  };
  for (const std::string &request : cases) {
    SCOPED_TRACE(request);
    Reconnect();
    seen.clear();
    int answered = 0;
    Send(request + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadAll(&answered), -1);
    EXPECT_EQ(answered, 1);
    const std::string out = Written();
    EXPECT_EQ(Count(out, "HTTP/1.1 404"), 1) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "/x");
  }
}

}  // namespace
