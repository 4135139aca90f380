// The server side of the HTTP message layer over a real connection: a socketpair whose one end
// is the instance's KIVSocket and whose other end plays the client. Request lines, header checks
// and bodies are read as a server reads them; replies are read back byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/thread/deadline.h"
#include "base/text/gsmchar.h"
#include "base/io.h"
#include "base/log.h"
#include "base/url.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "tests/support/logfiles.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

// Fixture for tests that play both sides of one connection. A test writes a request with Send, has
// the server functions read it through ReadRequest, and takes the answer with Received. One thread
// can do all this because the socket buffer holds a small request and its reply; a request too big
// for the buffer needs a writer thread. Connector, instance and req_ live for one test, while
// Reconnect can replace the connection under them.
class HttpServerMsg : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ozm_init_options();
    signal(SIGPIPE, SIG_IGN);  // a reply to a client that went must fail, not end the test
  }
  // The instance must exist before cc_new_connection can give it a socket. From then on pair[0]
  // belongs to the instance and only pair[1] is closed by hand.
  void SetUp() override {
    c_ = connector_create("web");
    c_->protocol = PROTOCOL_HTTP;
    // Bounds the request line loop in ReadRequest, which would otherwise go on for as long as a
    // silent client keeps the connection open.
    c_->idletimeout = 5;
    cc_ = connectorchild_create(c_, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    cc_new_connection(cc_, pair[0]);
    peer_ = pair[1];
    http_request_init(&req_);
    // Calls such as http_send_response get only the request, so they reach the instance and its
    // socket through this pointer. http_request_clear leaves it in place: the tests go on using
    // req_ after a clear without setting it again.
    req_.cc = cc_;
  }
  // Takes things down from the inside out: the request that points to the instance, the instance's
  // connection, the instance, and last the connector it was created from.
  void TearDown() override {
    http_request_destroy(&req_);
    connector_release_owner_ref(cc_->FD);
    if (peer_ >= 0) close(peer_);
    connectorchild_destroy(cc_);
    connector_free(c_);
  }

  // A fresh connection for the instance (the previous one is closed).
  void Reconnect() {
    connector_release_owner_ref(cc_->FD);
    close(peer_);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    cc_new_connection(cc_, pair[0]);
    peer_ = pair[1];
  }
  // The write blocks until the kernel has taken all bytes, so a text larger than the socket buffer
  // needs a reader at work meanwhile. A failed ASSERT here leaves only this helper, not the test
  // that called it.
  void Send(const std::string &bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the server wrote until it stays quiet for 100 ms (or closed).
  std::string Received() {
    std::string out;
    char buf[65536];
    pollfd p = {peer_, POLLIN, 0};
    // A closed connection also makes poll return 1; read then gives 0 and the break ends the loop,
    // which would otherwise spin. Pieces are joined in the order they come, so a reply written in
    // several parts is returned whole.
    while (poll(&p, 1, 100) == 1) {
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // A request as the API server reads it: line, header block, checks, body. The stage that
  // failed (1 line, 2 headers, 3 checks, 4 body), or 0.
  int ReadRequest(int timeout_tenths = 20) {
    int timedout = 0;
    int rc;
    // A failure with timedout set means only that no complete line has come yet, so the call is
    // repeated. A failure without it is final: the client closed, the line was refused, or the
    // idle time ran out.
    do {
      rc = http_read_requestline(cc_, &req_, &timedout);
    } while (rc != 0 && timedout);
    if (rc != 0) return 1;
    deadline_t deadline;
    deadline_init(timeout_tenths, &deadline);
    // Only a block over a cap ends here. Malformed fields pass this step and are refused by
    // http_check_headers, which is why a line without a colon is expected at stage 3 and not at 2.
    if (http_read_headers(&req_, &deadline) == RFC822_TOO_LARGE) return 2;
    if (http_check_headers(&req_) != 0) return 3;
    KIVSocket *conn = fd_fb_get(cc_->FD);
    // The body gets a fresh deadline, so time spent on the header block is not taken from it.
    deadline_init(timeout_tenths, &deadline);
    // The result is kept in rc first, so that the reference taken by fd_fb_get is given back on
    // success and failure alike.
    rc = http_readbody(&req_, &deadline, conn);
    fd_fb_release(conn);
    return rc != 0 ? 4 : 0;
  }
  // The body of a reply read back (after the blank line).
  static std::string BodyOf(const std::string &reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }
  // The same, its chunks decoded when the reply is chunked (a reply to a chunked request is).
  static std::string DecodedBodyOf(const std::string &reply) {
    // For the body "5\r\nhello\r\n0\r\n\r\n" line_end is 1 and size 5, so the five bytes from
    // index 3 are added and at becomes 1 + 2 + 5 + 2 = 10, the start of the size line "0", which
    // ends the loop. strtoul stops by itself at the CR or at an extension. A reply cut short gives
    // what was decoded so far.
    std::string body = BodyOf(reply);
    if (reply.find("Transfer-Encoding: chunked\r\n") == std::string::npos) return body;
    std::string decoded;
    size_t at = 0;
    for (;;) {
      const size_t line_end = body.find("\r\n", at);
      if (line_end == std::string::npos) return decoded;
      const size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
      if (size == 0) return decoded;
      decoded += body.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
  }

  connector_t *c_ = nullptr;
  // The instance that serves the connection; Reconnect replaces its FD but keeps the instance
  // itself.
  connectorchild_t *cc_ = nullptr;
  int peer_ = -1;
  // One request object serves all requests of a test, so a test that reads or answers a second one
  // calls http_request_clear in between, or the old fields would mix with the new.
  http_request_t req_;
};

// ---- the request line ----

struct LineCase {
  const char *line;
  int rc;
  http_method_t method;
  // The target as stored: scheme and host are cut off and it begins with a slash, so "a/b" gives
  // "/b" and "gateway" gives "/".
  const char *url;
  // The version as a two-digit number, 11 or 10; 0 stands for a version or word that is not
  // supported.
  int protocol;
};

// The parser refuses only a line without its three words or one that begins with a blank. An
// unknown method or version still returns 0 and is left for http_check_headers to refuse. Runs of
// blanks and tabs separate the words, and what follows the version is ignored. The method is case
// sensitive, so "get" is unknown, while the version is not. HTTP/1.2 counts as 11, but HTTP/2
// gives 0.
TEST_F(HttpServerMsg, RequestLineSplitsIntoMethodTargetAndVersion) {
  const LineCase cases[] = {
      {"GET /bin/send?A=1&B=2 HTTP/1.1", 0, HTTP_METHOD_GET, "/bin/send?A=1&B=2", 11},
      {"POST  /a\tHTTP/1.0 trailing words", 0, HTTP_METHOD_POST, "/a", 10},
      {"HEAD / http/1.1", 0, HTTP_METHOD_HEAD, "/", 11},
      {"GET / HTTP/2", 0, HTTP_METHOD_GET, "/", 0},
      {"GET / HTTP/9.9", 0, HTTP_METHOD_GET, "/", 0},
      {"GET / http/1.0", 0, HTTP_METHOD_GET, "/", 10},
      {"GET / HTTP/1.2", 0, HTTP_METHOD_GET, "/", 11},
      {"GET / FTP", 0, HTTP_METHOD_GET, "/", 0},
      {"GET gw.example?X=1&PASSWORD=s HTTP/1.1", 0, HTTP_METHOD_GET, "/?X=1&PASSWORD=s", 11},
      {"GET http://gw.example:8080/bin/send?X=1 HTTP/1.1", 0, HTTP_METHOD_GET,
       "/bin/send?X=1", 11},
      {"GET gateway HTTP/1.1", 0, HTTP_METHOD_GET, "/", 11},
      {"GET a/b HTTP/1.1", 0, HTTP_METHOD_GET, "/b", 11},
      {"get / HTTP/1.1", 0, HTTP_METHOD_UNKNOWN, "/", 11},
      {"GET / ", -1, HTTP_METHOD_UNKNOWN, "", 11},
      {"GET", -1, HTTP_METHOD_UNKNOWN, "", 11},
      {" GET / HTTP/1.1", -1, HTTP_METHOD_UNKNOWN, "", 11},
  };
  for (const LineCase &k : cases) {
    // A new request for each row, so that the empty url and the unknown method of a failed line
    // cannot be left over from the row before.
    http_request_t req;
    http_request_init(&req);
    EXPECT_EQ(http_parse_requestline(cc_, &req, slice_from_str(k.line)), k.rc) << k.line;
    EXPECT_EQ(req.nmethod, k.method) << k.line;
    EXPECT_STREQ(vbuf_notnull(&req.url), k.url) << k.line;
    EXPECT_EQ(req.protocol, k.protocol) << k.line;
    http_request_destroy(&req);
  }
}

// ---- refusals of the header checks: the reply, and the connection to be closed ----

struct RefusalCase {
  const char *what;
  std::string request;
  // What ReadRequest must return, which shows which step refused the request.
  int stage;
  const char *status;
  // The reply body after any chunk framing has been removed.
  const char *body;
};

TEST_F(HttpServerMsg, RefusedRequestsAreAnsweredAndClosed) {
  // The rows with a NUL give std::string an explicit length, because the constructor without one
  // stops at the first NUL. For the field name row that is 17 bytes of request line, 9 of Host, 20
  // of the broken field, 2 for the blank line and 5 of body, 53 in all. Whoever edits such a text
  // must count again.
  const RefusalCase cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 3, "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n"},
      {"unknown method", "PUT /x HTTP/1.1\r\nHost: h\r\n\r\n", 3,
       "HTTP/1.1 501 Method not implemented\r\n",
       "<html><body>Method PUT not implemented.</body></html>\r\n"},
      {"target the URL parser refuses", "GET [::1 HTTP/1.1\r\nHost: h\r\n\r\n", 3,
       "HTTP/1.1 400 Bad request\r\n", "<html><body>Bad request.<br>Invalid URI.</body></html>\r\n"},
      {"other transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 3,
       "HTTP/1.1 501 Method not implemented\r\n",
       "<html><body>Transfer coding not implemented.</body></html>\r\n"},
      {"another HTTP version", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", 3,
       "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Unsupported HTTP version.</body></html>\r\n"},
      {"a blank before the colon", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\nhello",
       3, "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Invalid header field.</body></html>\r\n"},
      {"a NUL in a field name",
       std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-\0Length: 5\r\n\r\nhello", 53), 3,
       "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Invalid header field.</body></html>\r\n"},
      {"a NUL in a field value",
       std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\0\r\n\r\n", 36), 3,
       "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Invalid header field.</body></html>\r\n"},
      {"a line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nX\r\n\r\n", 3,
       "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Invalid header field.</body></html>\r\n"},
      {"two Content-Length values",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello", 3,
       "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Conflicting Content-Length.</body></html>\r\n"},
      {"chunked beside a Content-Length",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       3, "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Content-Length beside chunked.</body></html>\r\n"},
      {"chunked named twice",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       3, "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Chunked more than once.</body></html>\r\n"},
      {"chunked after another coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       3, "HTTP/1.1 501 Method not implemented\r\n",
       "<html><body>Transfer coding not implemented.</body></html>\r\n"},
      {"request line over the cap", "GET /" + std::string(HTTP_MAX_REQUESTLINE, 'a') + " HTTP/1.1\r\n",
       1, "HTTP/1.1 400 Bad request\r\n",
       "<html><body>Bad request.<br>Request line too long.</body></html>\r\n"},
  };
  for (const RefusalCase &k : cases) {
    Reconnect();  // what a refused request leaves unread goes with its connection
    http_request_clear(&req_);
    Send(k.request);
    EXPECT_EQ(ReadRequest(), k.stage) << k.what;
    std::string reply = Received();
    // rfind with position 0 can match only at the start, so the status line must open the reply.
    EXPECT_EQ(reply.rfind(k.status, 0), 0u) << k.what << "\n" << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << k.what;
    // The rows that send chunked requests may get a chunked reply, so the body is decoded before
    // it is compared.
    EXPECT_EQ(DecodedBodyOf(reply), k.body) << k.what;
    EXPECT_TRUE(req_.forceclose) << k.what;
  }
}

TEST_F(HttpServerMsg, RequestLineAtTheCapIsRead) {
  // The slash and cap - 14 letters make a target of cap - 13 bytes; with the 4 bytes of "GET " and
  // the 9 of " HTTP/1.1" the line is exactly HTTP_MAX_REQUESTLINE long, its CRLF not counted.
  std::string target = "/" + std::string(HTTP_MAX_REQUESTLINE - 14, 'a');
  Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");  // 4 + len + 9 = 4094 bytes
  EXPECT_EQ(ReadRequest(), 0);
  EXPECT_EQ(vbuf_length(&req_.url), target.size());
}

// HEAD passes the checks; the server answers it with the 501 that names it. A method word is
// named escaped, never as markup.
TEST_F(HttpServerMsg, NotImplementedNamesTheMethodAsReceived) {
  // HTTP/1.0 needs no Host field and its replies are never chunked, so BodyOf alone gives the
  // plain body.
  Send("HEAD / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(ReadRequest(), 0);
  http_err_notimplemented(&req_);
  EXPECT_EQ(BodyOf(Received()), "<html><body>Method HEAD not implemented.</body></html>\r\n");
  // The first reply announced a close, but these functions only set flags and leave the socket
  // open, so the second request can use the same connection.
  http_request_clear(&req_);
  Send("<b>X /a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ReadRequest(), 3);
  EXPECT_EQ(BodyOf(Received()),
            "<html><body>Method &lt;b&gt;X not implemented.</body></html>\r\n");
}

// ---- Content-Length and chunked bodies ----

TEST_F(HttpServerMsg, ContentLengthIsDigitsWithinTheCap) {
  // 99999999999 does not fit a 32-bit int and must be refused rather than wrap to some smaller
  // length. 1048577 is one byte more than the cap of 1024 * 1024 = 1048576.
  const char *bad[] = {"-1", "+5", "1e3", "0x10", "5 5", "99999999999", "1048577"};
  for (const char *value : bad) {
    // No Reconnect is needed here: the requests are sent without a body, so a refusal leaves
    // nothing unread on the connection.
    http_request_clear(&req_);
    Send(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ") + value + "\r\n\r\n");
    EXPECT_EQ(ReadRequest(), 3) << value;
    std::string reply = Received();
    EXPECT_EQ(BodyOf(reply),
              "<html><body>Bad request.<br>Invalid Content-Length.</body></html>\r\n")
        << value;
    EXPECT_TRUE(req_.forceclose) << value;
  }
  http_request_clear(&req_);
  Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n");
  // The steps are called one by one because ReadRequest would go on to the body and wait for
  // 1048576 bytes that are never sent.
  deadline_t deadline;
  deadline_init(20, &deadline);
  int timedout = 0;
  ASSERT_EQ(http_read_requestline(cc_, &req_, &timedout), 0);
  ASSERT_EQ(http_read_headers(&req_, &deadline), 0);
  EXPECT_EQ(http_check_headers(&req_), 0);
  EXPECT_EQ(req_.contentlength, HTTP_MAX_BODY);
}

// Each request goes out in one write with a second one behind it. Reading too little of the body
// would leave bytes in front of "GET /next", and reading too much would swallow part of it; either
// way the second read would fail.
TEST_F(HttpServerMsg, BodiesAreReadWholeAndTheNextRequestFollows) {
  struct Case {
    const char *what;
    std::string request;
    const char *body;
    // Set for the GET with a length: its body is not read, so if a client did send those 5 bytes
    // they would stand where the next request line is expected. The row itself sends none, which
    // is why "/next" can still be read.
    int forceclose;
  } cases[] = {
      {"length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "hello", 0},
      {"chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", 0},
      {"the same length twice, an empty field",
       "POST /a HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"
       "hello", "hello", 0},
      {"chunk extensions", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5 ;a=b\r\nhello\r\n0;c\r\n\r\n", "hello", 0},
      {"GET with a length: no body is read, then close",
       "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "", 1},
  };
  for (const Case &k : cases) {
    http_request_clear(&req_);
    Send(k.request + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(ReadRequest(), 0) << k.what;
    EXPECT_STREQ(vbuf_notnull(&req_.data), k.body) << k.what;
    // After the read, contentlength holds the size of the body really stored, whatever the header
    // said: 5 + 6 = 11 for the two chunks, and 0 for the GET that announced 5.
    EXPECT_EQ(req_.contentlength, static_cast<int>(strlen(k.body))) << k.what;
    EXPECT_EQ(req_.forceclose, k.forceclose) << k.what;
    // Nothing of the body is taken for the next request.
    http_request_clear(&req_);
    ASSERT_EQ(ReadRequest(), 0) << k.what;
    EXPECT_STREQ(vbuf_notnull(&req_.url), "/next") << k.what;
  }
}

// A client that waits for the interim reply before its body is told to go on.
TEST_F(HttpServerMsg, ExpectContinueIsAnsweredBeforeTheBody) {
  Send("POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The client needs its own thread, since ReadRequest blocks until the body is there. It sends
  // the body only after exactly the interim reply; without that reply the read ends at its
  // deadline with stage 4.
  std::thread client([this] {
    char buf[64] = {};
    pollfd p = {peer_, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1 && read(peer_, buf, sizeof buf - 1) > 0 &&
        std::string(buf) == "HTTP/1.1 100 Continue\r\n\r\n")
      Send("hello");
  });
  // EXPECT and not ASSERT, because leaving the function before the join would destroy a running
  // std::thread, which ends the whole process.
  EXPECT_EQ(ReadRequest(), 0);
  client.join();
  EXPECT_STREQ(vbuf_notnull(&req_.data), "hello");
}

TEST_F(HttpServerMsg, BodyThatStopsShortIsNotProcessed) {
  Send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd");
  // The short deadline keeps the test quick: the six missing bytes never come, so the body read
  // must run into it.
  EXPECT_EQ(ReadRequest(3), 4);
  // Closing only the client's sending side gives the server an end of file in place of another
  // request line.
  shutdown(peer_, SHUT_WR);
  http_request_clear(&req_);
  EXPECT_EQ(ReadRequest(), 1);  // closed: no further request
}

TEST_F(HttpServerMsg, ChunkedBodyOverTheCapIsRefused) {
  char size[32];
  // The cap plus one is 1048577, written as the size line "100001". The size alone announces too
  // much.
  snprintf(size, sizeof size, "%X\r\n", HTTP_MAX_BODY + 1);
  Send(std::string("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + size);
  std::thread writer([this] {
    std::string piece(65536, 'x');
    // 16 pieces are exactly 1048576 bytes, one short of the announced chunk; the 17th makes sure
    // the server is not merely waiting for data. The writer runs in a thread because this much
    // does not fit the socket buffer at once.
    for (int i = 0; i < 17; ++i)
      if (write(peer_, piece.data(), piece.size()) <= 0) break;
  });
  EXPECT_EQ(ReadRequest(), 4);
  // With the server's reading side shut, a write still blocked in the thread fails instead of
  // waiting forever, and join can return. SIGPIPE is ignored for the suite, so the failure shows
  // only as a return value.
  shutdown(cc_->FD->fd, SHUT_RD);
  writer.join();
  // A closing HTTP/1.1 reply to a chunked request is chunked itself.
  EXPECT_NE(BodyOf(Received()).find("<html><body>Bad request.<br>Body too large.</body></html>"),
            std::string::npos);
}

// Header blocks past a cap and malformed chunk sizes are refused and the connection closed.
TEST_F(HttpServerMsg, HeaderCapsAndMalformedChunksAreRefused) {
  // Makes n distinct fields. Host counts as well, so fields(99) gives the 100 that are still
  // accepted and fields(100) the 101 that are not.
  auto fields = [](int n) {
    std::string block;
    for (int i = 0; i < n; ++i) block += "X-F" + std::to_string(i) + ": v\r\n";
    return block;
  };
  struct Case {
    const char *what;
    std::string request;
    int stage;
    // Null for a request that must be accepted; no reply is looked for then.
    const char *body;
  } cases[] = {
      {"100 fields", "GET / HTTP/1.1\r\nHost: h\r\n" + fields(99) + "\r\n", 0, nullptr},
      {"101 fields", "GET / HTTP/1.1\r\nHost: h\r\n" + fields(100) + "\r\n", 2,
       "<html><body>Bad request.<br>Header block too large.</body></html>\r\n"},
      {"a block over 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " +
                                  std::string(HTTP_MAX_HEADERBYTES, 'b') + "\r\n\r\n",
       2, "<html><body>Bad request.<br>Header block too large.</body></html>\r\n"},
      {"chunk size not hexadecimal",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 4,
       "<html><body>Bad request.<br>Invalid chunked body.</body></html>\r\n"},
      {"chunk size in 0x notation",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
       4, "<html><body>Bad request.<br>Invalid chunked body.</body></html>\r\n"},
      {"an empty chunk size line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n\r\nGET / HTTP/1.1\r\n", 4,
       "<html><body>Bad request.<br>Invalid chunked body.</body></html>\r\n"},
      {"blanks after a chunk size without an extension",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
       4, "<html><body>Bad request.<br>Invalid chunked body.</body></html>\r\n"},
  };
  // The chunk rows mark the edges of the size syntax: bare hexadecimal digits, without 0x and not
  // empty. Blanks after the size are allowed only in front of an extension, so "5 " is refused
  // here while "5 ;a=b" is read in the test of whole bodies.
  for (const Case &k : cases) {
    Reconnect();
    http_request_clear(&req_);
    // Sending from a thread lets the server read while the large block is still being written. The
    // thread uses k by reference and is joined in both branches before the next round.
    std::thread writer([&] { Send(k.request); });
    EXPECT_EQ(ReadRequest(), k.stage) << k.what;
    if (k.body != nullptr) {
      shutdown(cc_->FD->fd, SHUT_RD);  // the rest of an oversized block is never read
      writer.join();
      EXPECT_EQ(DecodedBodyOf(Received()), k.body) << k.what;
      EXPECT_TRUE(req_.forceclose) << k.what;
    } else {
      writer.join();
    }
  }
}

// ---- header interpretation ----

TEST_F(HttpServerMsg, ContentTypeSetsKindAndCharset) {
  struct Case {
    const char *value;
    http_contenttype_t kind;
    // -1 where the charset is not taken from the field: text/plain keeps it although it names
    // latin1. For JSON a charset that is unknown or not given becomes UTF-8.
    int charset;
  } cases[] = {
      {"application/json", HTTP_CONTENTTYPE_JSON, CHARCODE_UTF8},
      {"Application/JSON; charset=ISO-8859-1", HTTP_CONTENTTYPE_JSON, CHARCODE_LATIN1},
      {"application/json; charset=klingon", HTTP_CONTENTTYPE_JSON, CHARCODE_UTF8},
      {"application/x-www-form-urlencoded ; q=1; charset=latin1", HTTP_CONTENTTYPE_FORMURLENCODED,
       CHARCODE_LATIN1},
      {"application/vnd.wap.mms-message", HTTP_CONTENTTYPE_MM1_MESSAGE, -1},
      {"text/plain; charset=latin1", HTTP_CONTENTTYPE_TEXT, -1},
  };
  for (const auto &k : cases) {
    http_request_clear(&req_);
    // A POST with neither a length nor chunked coding has no body, so ReadRequest returns 0 at
    // once although none is sent.
    Send(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: ") + k.value + "\r\n\r\n");
    ASSERT_EQ(ReadRequest(), 0) << k.value;
    EXPECT_EQ(req_.request_contenttype, k.kind) << k.value;
    EXPECT_EQ(req_.charset, k.charset) << k.value;
  }
}

// Forwarded client addresses count only from the connector's own proxies.
TEST_F(HttpServerMsg, ForwardedAddressOnlyFromLocalIps) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.9\r\n"
      "X-Forwarded-SourcePort: 4711\r\nConnection: close\r\n\r\n";
  // The connector has no localips yet, so the forwarded address and port must be ignored, while
  // Connection: close in the same block still takes effect.
  Send(request);
  ASSERT_EQ(ReadRequest(), 0);
  EXPECT_EQ(vbuf_length(&req_.remote_host), 0u);
  EXPECT_EQ(vbuf_length(&req_.remote_port), 0u);
  EXPECT_TRUE(req_.forceclose);

  struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&cc_->remoteaddr.addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
  cc_->remoteaddr.addrlen = sizeof *sin;
  vbuf_t ips;
  vbuf_init_slice(&ips, slice_from_str("127.0.0.0/8"));
  c_->localips = connector_parseips(&ips);
  vbuf_freeptr(&ips);
  ASSERT_NE(c_->localips, nullptr);
  http_request_clear(&req_);
  Send(request);
  ASSERT_EQ(ReadRequest(), 0);
  EXPECT_STREQ(vbuf_notnull(&req_.remote_host), "203.0.113.9");
  EXPECT_STREQ(vbuf_notnull(&req_.remote_port), "4711");
}

// Cookie fields go into the request's jar (for the host of the connector's address), whose
// cookies a reply to that host sets again; Basic credentials reach the request also while the
// header fields are logged at DEBUG (with their secret masked in the log only).
TEST_F(HttpServerMsg, CookiesAndCredentialsOfTheRequestAreKept) {
  // Gives the connector the same host as the request's Host field; the jar works for the host of
  // this address.
  c_->full_url = url_create("http://gw:8080/");
  const int level = thread_loglevel;
  // Raised only around the read, so that the code that logs header fields runs. Masking must work
  // on a copy: if it changed the field itself, the user name and password checked below would be
  // lost.
  thread_loglevel = XLOG_DEBUG2;
  Send("GET /bin/send HTTP/1.1\r\nHost: gw:8080\r\nCookie: sid=abc; lang=sv\r\n"
       "Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n");
  ASSERT_EQ(ReadRequest(), 0);
  thread_loglevel = level;
  EXPECT_STREQ(vbuf_notnull(&req_.authusername), "alice");
  EXPECT_STREQ(vbuf_notnull(&req_.authpassword), "secret");
  ASSERT_NE(req_.jar, nullptr);
  // One Cookie line with two pairs gives two separate cookies.
  EXPECT_EQ(pbuf_size(req_.jar->cookies), 2);
  req_.status = HTTP_STATUS_200_OK;
  http_send_response(&req_);
  const std::string reply = Received();
  EXPECT_NE(reply.find("Set-Cookie"), std::string::npos) << reply;
  EXPECT_NE(reply.find("sid=abc"), std::string::npos) << reply;
  // The jar is the request's: the next request on the connection starts without it.
  http_request_clear(&req_);
  EXPECT_EQ(req_.jar, nullptr);
}

// ---- the reply writer ----

struct ReplyCase {
  const char *what;
  int protocol;
  int forceclose;
  // The transfer coding of the request being answered, not of the reply; it matters when the
  // connection is about to close.
  http_encoding_t request_encoding;
  http_contenttype_t kind;
  http_status_t status;
  const char *body;
  std::string expected;  // the whole reply, with its Date and Server lines removed
};

std::string WithoutDateAndServer(std::string reply) {
  for (const char *name : {"Date: ", "Server: "}) {
    size_t at = reply.find(std::string("\r\n") + name);
    // The match begins at the CRLF before the line. That CRLF stays, and the line goes together
    // with its own: if at is 10 and the next CRLF is at 40, 30 characters from index 12 are
    // erased, the last two being the CRLF.
    if (at != std::string::npos) reply.erase(at + 2, reply.find("\r\n", at + 2) - at);
  }
  return reply;
}

// The rows fix how the end of a body is marked. A kept HTTP/1.1 connection gets chunks for JSON
// and text but a length for XML. A closing one gets a length, here also when the request was
// chunked but came as HTTP/1.0. A 204 has neither length nor chunks, and its body is left out. The
// status line says HTTP/1.1 even to an HTTP/1.0 client.
TEST_F(HttpServerMsg, ReplyHeaderOrderAndBodyFraming) {
  const ReplyCase cases[] = {
      {"keep-alive JSON is chunked", 11, 0, HTTP_ENCODING_NONE, HTTP_CONTENTTYPE_JSON,
       HTTP_STATUS_200_OK, "{\"a\":1}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n"},
      {"keep-alive XML carries a length", 11, 0, HTTP_ENCODING_NONE, HTTP_CONTENTTYPE_XML,
       HTTP_STATUS_200_OK, "<a/>",
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 4\r\n\r\n<a/>"},
      {"HTTP/1.0 never chunked, even for a chunked request", 10, 0, HTTP_ENCODING_CHUNKED,
       HTTP_CONTENTTYPE_JSON, HTTP_STATUS_200_OK, "{}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Connection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"closing HTTP/1.1 chunked only for a chunked request", 11, 1, HTTP_ENCODING_NONE,
       HTTP_CONTENTTYPE_JSON, HTTP_STATUS_200_OK, "{}",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Connection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"text with date and server", 11, 0, HTTP_ENCODING_NONE, HTTP_CONTENTTYPE_TEXT,
       HTTP_STATUS_202_ACCEPTED, "",
       "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"204 has no framing and no body", 11, 0, HTTP_ENCODING_NONE, HTTP_CONTENTTYPE_HTML,
       HTTP_STATUS_204_NOCONTENT, "ignored",
       "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n\r\n"},
      {"unknown code", 10, 0, HTTP_ENCODING_NONE, HTTP_CONTENTTYPE_NONE,
       static_cast<http_status_t>(418), "x",
       "HTTP/1.1 418 Unknown\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const ReplyCase &k : cases) {
    http_request_clear(&req_);
    req_.protocol = k.protocol;
    req_.forceclose = k.forceclose;
    req_.transferencoding = k.request_encoding;
    req_.response_contenttype = k.kind;
    req_.status = k.status;
    vbuf_append(&req_.statustext, k.body);
    EXPECT_GT(http_send_response(&req_), 0) << k.what;
    std::string reply = Received();
    EXPECT_EQ(WithoutDateAndServer(reply), k.expected) << k.what;
    // The comparison above runs without the Date and Server lines, so the Server line is checked
    // here by itself: it belongs to HTML and text replies and must be absent from the others.
    bool dated = k.kind == HTTP_CONTENTTYPE_HTML || k.kind == HTTP_CONTENTTYPE_TEXT;
    EXPECT_EQ(reply.find("\r\nServer: Quorvane 8.1.1\r\n") != std::string::npos, dated) << k.what;
    // The writer reports in willkeepalive whether the connection may serve another request, which
    // takes both HTTP/1.1 and no forced close.
    EXPECT_EQ(req_.willkeepalive, k.protocol == 11 && !k.forceclose) << k.what;
  }
}

TEST_F(HttpServerMsg, ReplyExtrasChallengeRedirectAndOverrides) {
  req_.status = HTTP_STATUS_401_UNAUTHORIZED;
  // Asks for the Basic challenge. The clear below resets it, and the next 401 carries the other
  // challenge instead.
  req_.wwwprompt = 1;
  http_send_response(&req_);
  EXPECT_NE(Received().find("\r\nWWW-Authenticate: Basic realm=\"Quorvane 8.1.1\"\r\n"),
            std::string::npos);

  http_request_clear(&req_);
  req_.status = HTTP_STATUS_401_UNAUTHORIZED;
  // This option's value takes the place of the default name in the Server line. It stays on the
  // connector, yet the SOAP reply further down must still come without a Server line.
  connector_option_add(c_, OZM_KEY_SYSTEMTYPE, "Gate 2");
  http_send_response(&req_);
  std::string reply = Received();
  EXPECT_NE(reply.find("\r\nWWW-Authenticate: X-ZRT-KIV\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nServer: Gate 2\r\n"), std::string::npos) << reply;

  http_request_clear(&req_);
  req_.status = HTTP_STATUS_302_MOVEDTEMPORARILY;
  vbuf_append(&req_.redirected_to, "/elsewhere");
  // Replaces only the reason phrase; the code 302 still comes from status.
  vbuf_append(&req_.statusline, "Look there");
  vbuf_append(&req_.request_headers, "X-Extra: 1\r\n");
  req_.response_contenttype = HTTP_CONTENTTYPE_SOAP;
  // Four Latin-1 bytes that go out as five, since 0xE9 becomes 0xC3 0xA9 in UTF-8. Content-Length
  // must therefore be counted after the conversion.
  vbuf_append(&req_.statustext, "caf\xe9");
  http_send_response(&req_);
  EXPECT_EQ(Received(),
            "HTTP/1.1 302 Look there\r\nLocation: /elsewhere\r\n"
            "Content-Type: text/xml; charset=UTF-8\r\nContent-Length: 5\r\nX-Extra: 1\r\n\r\n"
            "caf\xc3\xa9");
}

// The building blocks of an outgoing request: target from a URL or the connector, method word,
// and the message's extra header lines, each ending in exactly one CRLF.
TEST_F(HttpServerMsg, RequestBuildingBlocks) {
  url_t *url = url_create("http://smsc.example:8080/cgi/send?x=1");
  http_request_set_url(&req_, url, c_);
  // Freed before the checks, so host and url must be the request's own copies. The port is not
  // part of host.
  url_free(url);
  EXPECT_STREQ(vbuf_notnull(&req_.host), "smsc.example");
  EXPECT_STREQ(vbuf_notnull(&req_.url), "/cgi/send?x=1");

  struct {
    http_method_t method;
    const char *word;
  } const methods[] = {{HTTP_METHOD_POST, "POST"}, {HTTP_METHOD_HEAD, "HEAD"},
                       {HTTP_METHOD_GET, "GET"}, {HTTP_METHOD_UNKNOWN, "GET"}};
  // An unknown method falls back to GET.
  for (const auto &m : methods) {
    vbuf_t out;
    vbuf_init0(&out);
    req_.nmethod = m.method;
    http_request_append_method(&req_, &out);
    EXPECT_STREQ(vbuf_notnull(&out), m.word);
    vbuf_freeptr(&out);
  }

  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-A: 1\r\n");
  // All line ends at the end of a value are cut before one CRLF is added, so the two line feeds
  // here do not become an empty line, which would end the header block early.
  qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-B: 2\n\n");
  qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-C: 3");
  http_request_add_qe_headers(&req_, qe);
  qe_free0(qe);
  EXPECT_STREQ(vbuf_notnull(&req_.request_headers), "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\n");
}

// ---- the idle wait for the next request line ----

TEST_F(HttpServerMsg, IdleWaitRunsFromTheLastReplyNotFromEachLine) {
  c_->idletimeout = 1;
  req_.status = HTTP_STATUS_200_OK;
  // The idle time counts from this reply. Received then takes it off the socket.
  http_send_response(&req_);
  Received();
  const auto start = std::chrono::steady_clock::now();
  int timedout = 0, rc = 0, polls = 0;
  do {
    Send("\r\n");  // empty lines never extend the wait
    rc = http_read_requestline(cc_, &req_, &timedout);
    // Limits the loop to 40 rounds of at least 200 ms, so a wait that the empty lines did extend
    // fails the checks below instead of hanging the test.
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (rc != 0 && timedout && polls < 40);
  EXPECT_EQ(rc, -1);
  // Running out of idle time is reported as a final failure and not as one more timed out poll; a
  // loop like the one in ReadRequest ends on exactly this difference.
  EXPECT_EQ(timedout, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(HttpServerMsg, RequestLineTrickledOverSecondsIsReadWhole) {
  // The line is cut inside its target, and the rest comes 1.3 seconds later, well within the 5
  // seconds of idletimeout. The part already received must be kept while the server waits.
  Send("GET /sl");
  std::thread rest([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    Send("ow HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  EXPECT_EQ(ReadRequest(), 0);
  rest.join();
  EXPECT_STREQ(vbuf_notnull(&req_.url), "/slow");
}

// ---- the PDU log ----

class HttpPduLog : public HttpServerMsg {
 protected:
  void SetUp() override {
    // The base class comes first, since it creates the connector that gets the flag.
    HttpServerMsg::SetUp();
    c_->flags |= CONNECTOR_FLAG_PDULOG;
    // hide_passwords is shared by the whole process, so its value is saved here and put back in
    // TearDown; a test may change it freely in between.
    saved_ = hide_passwords;
    hide_passwords = 1;
  }
  void TearDown() override {
    hide_passwords = saved_;
    HttpServerMsg::TearDown();
  }
  LogFiles logs_;
  int saved_ = 1;
};

TEST_F(HttpPduLog, PasswordsAreMaskedInPathAndData) {
  struct Case {
    const char *what;
    http_contenttype_t kind;
    const char *url;
    const char *body;
    // The whole log line expected, with the password's value replaced by a single star and the
    // other fields untouched.
    const char *line;
  } cases[] = {
      {"query", HTTP_CONTENTTYPE_NONE, "/bin/send?USERNAME=u&PASSWORD=s3cr3t&MESSAGE=hi", "",
       "(web,0)  Read op:GET PATH:/bin/send?USERNAME=u&PASSWORD=*&MESSAGE=hi\n"},
      {"form", HTTP_CONTENTTYPE_FORMURLENCODED, "/bin/send", "password=s3cr3t&DESTADDR=1",
       "(web,0)  Read op:POST PATH:/bin/send DATA:password=*&DESTADDR=1\n"},
      {"json", HTTP_CONTENTTYPE_JSON, "/bin/send", "{\"PASSWORD\": \"s3\\\"cr3t\", \"n\":1}",
       "(web,0)  Read op:POST PATH:/bin/send DATA:{\"PASSWORD\": \"*\", \"n\":1}\n"},
  };
  // The form row has its key in lower case and is masked too. In the JSON row the value holds an
  // escaped quote: masking that stopped there would leave the tail of the password in the line.
  for (const auto &k : cases) {
    http_request_clear(&req_);
    req_.nmethod = *k.body == 0 ? HTTP_METHOD_GET : HTTP_METHOD_POST;
    req_.request_contenttype = k.kind;
    vbuf_append(&req_.url, k.url);
    vbuf_append(&req_.data, k.body);
    // With 1, 0 the line says Read and shows method, path and data; with 0, 1, as below, it says
    // Write and shows status and reply text.
    http_pdudump(cc_, &req_, 1, 0);
  }
  req_.status = HTTP_STATUS_200_OK;
  vbuf_append(&req_.statustext, "0\nOK");
  http_pdudump(cc_, &req_, 0, 1);
  const std::string text = logs_.Text();
  for (const auto &k : cases) EXPECT_NE(text.find(k.line), std::string::npos) << k.what << text;
  EXPECT_NE(text.find("(web,0)  Write status:200 DATA:0\nOK\n"), std::string::npos) << text;
  // Each password in the table begins with s3, so one search over the whole log finds the start of
  // any that was written in clear.
  EXPECT_EQ(text.find("s3"), std::string::npos) << text;
}

// On a connector that does not speak HTTP the body is written as hexadecimal, "AB" as 4142, while
// the path stays readable. With hide_passwords off, the password in the path is shown as it is.
TEST_F(HttpPduLog, OtherProtocolsLogTheBodyInHex) {
  c_->protocol = PROTOCOL_SMTP;
  hide_passwords = 0;
  req_.nmethod = HTTP_METHOD_POST;
  vbuf_append(&req_.url, "/mm?PASSWORD=p");
  vbuf_append(&req_.data, "AB");
  http_pdudump(cc_, &req_, 1, 0);
  EXPECT_NE(logs_.Text().find("(web,0)  Read op:POST PATH:/mm?PASSWORD=p DATA:4142\n"),
            std::string::npos)
      << logs_.Text();
}

}  // namespace
