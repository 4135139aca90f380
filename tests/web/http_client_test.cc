// The client side of the HTTP message layer against a scripted loopback peer: replies read by
// their framing and refused when they cannot be read whole, the PDU-log line of a reply.
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "tests/connector/pdufile_fixture.h"
#include "tests/web/http_peer.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

using httppeer::CannedPeer;
using httppeer::Client;

// Gives n copies of s in a row, or an empty string when n is 0 or less.
std::string Repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// An outgoing HTTP connector with one instance, its address http://127.0.0.1/api/in.
class HttpClient : public ::testing::Test {
 protected:
  // Builds the connector, then its instance, and prepares resp_ once; ReadReply clears it before
  // each use, so one test can read many replies.
  void SetUp() override {
    c_ = connector_create("web1");
    c_->protocol = PROTOCOL_HTTP;
    c_->full_url = url_create("http://127.0.0.1/api/in");
    cc_ = connectorchild_create(c_, 1);
    http_response_init(&resp_);
  }
  // Undoes SetUp in reverse order: the instance goes before the connector it was created from.
  void TearDown() override {
    http_response_destroy(&resp_);
    connectorchild_destroy(cc_);
    connector_free(c_);
  }
  // Read one reply on conn within tenths of a second.
  void ReadReply(KIVSocket *conn, int tenths = 30, cookiejar_t *jar = nullptr) {
    // Drops the status, headers and body of the previous reply, which would otherwise mix with the
    // new one.
    http_response_clear(&resp_);
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    // The outcome is read from resp_: its status holds the HTTP code, or a negative value when the
    // reply could not be read whole.
    http_read_reqresponse(cc_, conn, &resp_, &deadline, jar);
  }
  std::string Body() const { return std::string(resp_.data_slice.ptr, resp_.data_slice.len); }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  http_response_t resp_;
};

TEST_F(HttpClient, ReadsAReplyByItsFraming) {
  struct Case {
    const char *what;
    std::string wire;
    // True where the close is part of the case: as the end of a body without a length, or as a cut
    // in the middle of a reply. Where it is false the reader must finish while the peer is still
    // connected.
    bool close_after;
    // A failure while reading the headers or body replaces the code already parsed: "200 OK" with
    // 4 of 10 bytes ends as -2, and the 4 bytes stay in the body. protocol is 11 for HTTP/1.1 and
    // 10 for a status line with another first word or one past the cap. forceclose is 1 after each
    // failure, and also after a good reply that ran to the close, asked for it, was not HTTP/1.1
    // or had both a length and chunked coding.
    int status, protocol, forceclose;
    // Bytes after a stated length do not belong to the body: "okEXTRA" with length 2 gives "ok".
    // In the case of the long status line, "q" is found only if the whole overlong line was
    // consumed, so that the Content-Length after it is still seen as a header.
    std::string body;
  } cases[] = {
      {"HTTP/1.0 without a length runs to the close",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe whole body", true, 200, 10, 1,
       "the whole body"},
      {"one chunk and the last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, 200, 11, 0, "hello"},
      {"a length", "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 202, 11, 0,
       "ok"},
      {"closed after 4 of 10 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true, -2,
       11, 1, "abcd"},
      {"HTTP/1.1 without a length runs to the close", "HTTP/1.1 200 OK\r\n\r\nuntil closed", true,
       200, 11, 1, "until closed"},
      {"the peer closes", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       false, 500, 11, 1, "x"},
      {"blank lines before the status line", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny",
       false, 200, 11, 0, "y"},
      {"another protocol word: the code after the first blank",
       "ICY  404 Not here\r\nContent-Length: 0\r\n\r\n", false, 404, 10, 1, ""},
      {"a status line without a blank", "garbage\r\nContent-Length: 1\r\n\r\nz", false, -1, 10, 1,
       ""},
      {"a status line without a code", "HTTP/1.1 OK\r\n\r\n", false, -1, 11, 1, ""},
      {"chunked beats a length, and the connection is not reused",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, 200, 11, 1, "ab"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", true,
       HTTP_BODY_MALFORMED, 11, 1, ""},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\nabc", true,
       HTTP_BODY_MALFORMED, 11, 1, ""},
      {"a length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       true, HTTP_BODY_TOO_LARGE, 11, 1, ""},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", true,
       HTTP_BODY_MALFORMED, 11, 1, ""},
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Le", true, -2, 11, 1, ""},
      {"more header fields than the cap", "HTTP/1.1 200 OK\r\n" + Repeat("X-A: 1\r\n", 101) + "\r\nok",
       false, RFC822_TOO_LARGE, 11, 1, ""},
      {"a long status line: its rest is dropped",
       "HTTP/1.1 200 " + std::string(3000, 'r') + "\r\nContent-Length: 1\r\n\r\nq", false, 200, 11, 0,
       "q"},
      {"a status line past the header cap",
       "HTTP/1.1 200 " + std::string(HTTP_MAX_HEADERBYTES + 2048, 'r') + "\r\n\r\n", true,
       RFC822_TOO_LARGE, 10, 1, ""},
      {"a header block past its byte cap",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(HTTP_MAX_HEADERBYTES, 'b') + "\r\n\r\nok", true,
       RFC822_TOO_LARGE, 11, 1, ""},
  };
  for (const Case &c : cases) {
    std::vector<httppeer::Step> script = {httppeer::Write(c.wire)};
    if (c.close_after) script.push_back(httppeer::Close());
    // Each case has its own peer and connection, so bytes left unread by one cannot reach the
    // next.
    CannedPeer peer(script);
    Client client(peer.port());
    ReadReply(client.conn());
    EXPECT_EQ(resp_.status, c.status) << c.what;
    EXPECT_EQ(resp_.protocol, c.protocol) << c.what;
    EXPECT_EQ(resp_.forceclose, c.forceclose) << c.what;
    EXPECT_EQ(Body(), c.body) << c.what;
  }
}

// Bodiless replies leave the next reply on the connection untouched.
TEST_F(HttpClient, NoBodyFor204OrLengthZero) {
  // All three replies come in one write. The 204 has no Content-Length; if it were read to the
  // close like other replies without a length, it would swallow the two that follow.
  CannedPeer peer({httppeer::Write("HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                   "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew")});
  Client client(peer.port());
  const struct {
    int status;
    const char *body;
  } want[] = {{204, ""}, {200, ""}, {201, "new"}};
  for (const auto &w : want) {
    ReadReply(client.conn());
    EXPECT_EQ(resp_.status, w.status);
    EXPECT_EQ(Body(), w.body);
    // The missing length of the 204 must not mark the connection as used up, since the next pass
    // reads from it again.
    EXPECT_EQ(resp_.forceclose, 0);
    // Each of the three replies carries one header field; a larger count would mean that fields of
    // the previous reply had survived the clearing.
    EXPECT_EQ(pbuf_size(resp_.headers), 1);
  }
}

TEST_F(HttpClient, ASilentPeerTimesOutAndOnly200ClearsTheJustConnectedState) {
  {
    // The peer stays silent for 800 ms, well past the 0.3 s deadline below, and does not close in
    // that time. The result is thus the -1 of a timeout and not the -2 of a closed connection.
    CannedPeer peer({httppeer::Pause(800)});
    Client client(peer.port());
    ReadReply(client.conn(), 3);
    EXPECT_EQ(resp_.status, -1);
    EXPECT_EQ(resp_.forceclose, 1);
  }
  const struct {
    const char *wire;
    bool cleared;
  } cases[] = {{"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", false},
               {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true}};
  for (const auto &c : cases) {
    // Set again for each case, because the read itself may clear it: a 503 must leave it set and a
    // 200 must remove it.
    cc_->flags |= CC_FLAG_JUST_CONNECTED;
    CannedPeer peer({httppeer::Write(c.wire)});
    Client client(peer.port());
    ReadReply(client.conn());
    EXPECT_EQ((cc_->flags & CC_FLAG_JUST_CONNECTED) == 0, c.cleared) << c.wire;
  }
}

TEST_F(HttpClient, AClosedHandleGivesMinusTwo) {
  // A null handle gives the same status as a peer that closes during a reply, so callers meet one
  // value for both.
  ReadReply(nullptr);
  EXPECT_EQ(resp_.status, -2);
}

TEST_F(HttpClient, WritesTheRequestInOnePiece) {
  struct Case {
    const char *what;
    http_method_t method;
    int protocol;
    // Empty strings leave their part out of the request: no credentials line, no extra lines, and
    // no Content-Length when there is no body. auth and headers are written as they stand, so they
    // carry their own line ends.
    const char *url, *auth, *headers, *body;
    // The content type is sent whenever a kind is set, even without a body, as the JSON case
    // shows.
    http_contenttype_t kind;
    int forceclose;
    // The exact bytes expected, including the order of the fields. "a=b&c=d" has 7 bytes, hence
    // Content-Length: 7, and the unknown method goes out as GET.
    const char *wire;
  } cases[] = {
      {"a GET asking to close", HTTP_METHOD_GET, 11, "/api/in?a=1", "", "", "",
       HTTP_CONTENTTYPE_NONE, 1,
       "GET /api/in?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"a form POST with credentials and extra lines", HTTP_METHOD_POST, 11, "/api/in",
       "Authorization: Basic dTpw\r\n", "X-One: 1\r\nX-Two: 2\r\n", "a=b&c=d",
       HTTP_CONTENTTYPE_FORMURLENCODED, 0,
       "POST /api/in HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTpw\r\n"
       "X-One: 1\r\nX-Two: 2\r\nContent-Length: 7\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\na=b&c=d"},
      {"HTTP/1.0 never names the close", HTTP_METHOD_HEAD, 10, "/", "", "", "",
       HTTP_CONTENTTYPE_NONE, 1, "HEAD / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a kind without a body", HTTP_METHOD_UNKNOWN, 11, "/x", "", "", "", HTTP_CONTENTTYPE_JSON,
       0, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json; "
          "charset=UTF-8\r\n\r\n"},
  };
  for (const Case &c : cases) {
    // With an empty script the peer goes straight to recording what the client sends.
    CannedPeer peer({});
    Client client(peer.port());
    http_request_t req;
    http_request_init(&req);
    req.cc = cc_;
    req.nmethod = c.method;
    req.protocol = c.protocol;
    req.request_contenttype = c.kind;
    vbuf_append(&req.url, c.url);
    vbuf_append(&req.host, "127.0.0.1");
    vbuf_append(&req.auth, c.auth);
    vbuf_append(&req.request_headers, c.headers);
    vbuf_append(&req.data, c.body);
    EXPECT_EQ(http_send_request(&req, client.conn(), c.forceclose, nullptr), 0) << c.what;
    // Must come before Received, which joins the peer's thread: the thread records until it sees
    // the close or its 5 s are over.
    client.Close();
    EXPECT_EQ(peer.Received(), c.wire) << c.what;
    http_request_destroy(&req);
  }
}

TEST_F(HttpClient, ARequestThatWouldSplitIsNotSent) {
  CannedPeer peer({});
  Client client(peer.port());
  http_request_t req;
  http_request_init(&req);
  vbuf_append(&req.host, "127.0.0.1");
  // Written out unchanged, this URL would finish one request for /a and begin a second one for /b,
  // so the sender has to refuse it.
  vbuf_append(&req.url, "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b");
  EXPECT_EQ(http_send_request(&req, client.conn(), 0, nullptr), -1);
  EXPECT_EQ(http_send_request(&req, nullptr, 0, nullptr), -1);
  // The URL is replaced by a plain one, so that the refusal below can come only from the host.
  vbuf_init(&req.url);
  vbuf_append(&req.url, "/a");
  vbuf_init(&req.host);
  // The length is given because the host holds a zero byte; its three bytes are 'h', zero and 'x',
  // and an append that stops at the zero would leave just "h".
  vbuf_append2(&req.host, "h\0x", 3);
  EXPECT_EQ(http_send_request(&req, client.conn(), 0, nullptr), -1);
  client.Close();
  // Nothing at all may have been written: the checks come before the first byte goes out, not
  // halfway through a request.
  EXPECT_EQ(peer.Received(), "");
  http_request_destroy(&req);
}

// A cookie a reply sets, for the connector's host and path, goes with the next request there and
// not with one to another path.
TEST_F(HttpClient, ACookieSetByAReplyGoesWithTheNextRequest) {
  // The script has no close, so the same connection first delivers this reply and then records
  // both requests. The sid cookie names no path and takes its scope from the connector's URL; the
  // other one is bound to /elsewhere.
  CannedPeer peer({httppeer::Write("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc\r\n"
                                   "Set-Cookie: other=1; Path=/elsewhere\r\n"
                                   "Content-Length: 2\r\n\r\nok")});
  Client client(peer.port());
  cookiejar_t *jar = cookiejar_create();
  // Passing the jar is what stores the cookies of the reply; the other tests read without one.
  ReadReply(client.conn(), 30, jar);
  ASSERT_EQ(resp_.status, 200);
  EXPECT_EQ(resp_.jar, jar);
  http_request_t req;
  http_request_init(&req);
  vbuf_append(&req.host, "127.0.0.1");
  for (const char *url : {"/api/in?n=1", "/other"}) {
    // Empties the buffer, since vbuf_append would otherwise add the second URL to the first.
    vbuf_init(&req.url);
    vbuf_append(&req.url, url);
    EXPECT_EQ(http_send_request(&req, client.conn(), 0, jar), 0);
  }
  client.Close();
  // The value goes out in quotes, sid="abc", although the reply set it without them. The cookie
  // for /elsewhere appears in neither request, and /other gets no Cookie line at all.
  EXPECT_EQ(peer.Received(),
            "GET /api/in?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=\"abc\"\r\n\r\n"
            "GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  http_request_destroy(&req);
  cookiejar_free(jar);
}

// Adds nothing to the fixture; the separate name only groups these tests. The connector c_, its
// instance cc_ and PduFile() come from PduFileTest.
class HttpReplyPduLog : public PduFileTest {};

TEST_F(HttpReplyPduLog, BodyAsTextOrHexByConnector) {
  http_response_t resp;
  http_response_init(&resp);
  resp.status = 200;
  vbuf_append(&resp.data, "ok\r\n");
  http_logpdu_response(cc_, &resp);
  EXPECT_EQ(PduFile(), "");  // the connector does not log PDUs

  // From here on the same call writes a line; the flag sits on the connector, while the log
  // function is handed the instance.
  c_->flags |= CONNECTOR_FLAG_PDULOG;
  // The protocol and default_charcode_text_out decide the form of the body. As text, "ok" with its
  // line end becomes "ok..", one dot for each control byte, while the UTF-8 bytes of the second
  // case pass unchanged. As hexadecimal, "ok" becomes 6F6B. An empty body leaves out the DATA part
  // but keeps the blank after the status.
  const struct {
    protocol_t protocol;
    int charcode_out;
    const char *body;
    int status;
    const char *line;
  } cases[] = {
      {PROTOCOL_HTTP, -1, "ok\r\n", 200, "(smsc1,1) Read status:200 DATA:ok..\n"},
      {PROTOCOL_DLL, 32, "caf\xc3\xa9", 200, "(smsc1,1) Read status:200 DATA:caf\xc3\xa9\n"},
      {PROTOCOL_DLL, 0, "ok", 200, "(smsc1,1) Read status:200 DATA:6F6B\n"},
      {PROTOCOL_MM7, -1, "<a/>", 500, "(smsc1,1) Read status:500 DATA:3C612F3E\n"},
      {PROTOCOL_HTTP, -1, "", 204, "(smsc1,1) Read status:204 \n"},
  };
  // The lines add up in one log file, so the expected text grows with each case and is compared
  // once at the end, which also checks their order.
  std::string expected;
  for (const auto &c : cases) {
    c_->protocol = c.protocol;
    c_->default_charcode_text_out = c.charcode_out;
    // Clears the previous body before the next is appended; the status is set only after this, so
    // that clearing cannot undo it.
    http_response_clear(&resp);
    resp.status = c.status;
    vbuf_append(&resp.data, c.body);
    http_logpdu_response(cc_, &resp);
    // The same time stamp is expected on each line, so the test depends on the fixture's clock
    // standing still.
    expected += std::string("2024-01-05 08:03:04.123456 INFO     ") + c.line;
  }
  EXPECT_EQ(PduFile(), expected);
  http_response_destroy(&resp);
}

}  // namespace
