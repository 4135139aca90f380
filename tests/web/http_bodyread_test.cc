// The body readers over a real loopback connection: chunked bodies with their bounds and errors,
// bodies of a given length, bodies read to the close, and deadlines that trickled bytes do not
// stretch.
#include <gtest/gtest.h>

#include <string>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "tests/support/waiting.h"
#include "tests/web/http_peer.h"
#include "web/http.h"

namespace {

using httppeer::CannedPeer;
using httppeer::Client;

// What a reader left behind: its return code and the bytes appended so far. The bytes are kept on
// failure too, so that the tests can check how much of a broken body was delivered.
struct BodyResult {
  int rc;
  std::string body;
};

// Serve bytes (then close the connection) and run the reader on the client side.
template <class Reader>
BodyResult ReadFrom(const std::string &bytes, Reader reader, bool close_after = true) {
  std::vector<httppeer::Step> script = {httppeer::Write(bytes)};
  // Without this step the peer holds the connection open after its bytes, so the reader has to
  // stop by the body's own framing and not by the end of the connection.
  if (close_after) script.push_back(httppeer::Close());
  CannedPeer peer(script);
  // Declared after the peer so that it is destroyed first: the peer's destructor joins a thread
  // that, when the script has no close, records until the client closes or 5 s pass.
  Client client(peer.port());
  vbuf_t body;
  vbuf_init0(&body);
  deadline_t deadline;
  // The unit is a tenth of a second, so 30 allows 3 s for the whole body.
  deadline_init(30, &deadline);
  BodyResult r;
  r.rc = reader(client.conn(), &body, &deadline);
  // Copied by length before the buffer is freed, so the result does not depend on the vbuf.
  r.body.assign(body.ptr, body.len);
  vbuf_freeptr(&body);
  return r;
}

// Runs the chunked reader without a connector instance, so the cap in force is the maxbody given
// here.
BodyResult Chunked(const std::string &bytes, int maxbody = HTTP_MAX_BODY) {
  return ReadFrom(bytes, [&](KIVSocket *conn, vbuf_t *body, deadline_t *d) {
    return http_read_chunked(nullptr, conn, body, maxbody, d);
  });
}

TEST(HttpReadChunked, DecodesOrRefusesTheCoding) {
  // 3000 bytes match the size line BB8 used below: 11*256 + 11*16 + 8 = 3000.
  const std::string big(3000, 'x');
  struct Case {
    const char *what;
    std::string wire;
    // The cap counts the decoded bytes of all chunks together: with a cap of 5, chunks of 3 and 3
    // fail at the second, since 6 > 5, and only "abc" is kept. A cap of 0 does not refuse a body;
    // in the case over a long it leaves the size itself as the reason for the refusal.
    int maxbody;
    // 0 for a complete body, -2 when the peer closed too early, otherwise an HTTP_BODY_ code.
    // 7fffffff still fits an int and is too large, while 80000000 is one more than an int holds
    // and is malformed.
    int rc;
    std::string body;
  } cases[] = {
      {"one chunk and the last", "5\r\nhello\r\n0\r\n\r\n", HTTP_MAX_BODY, 0, "hello"},
      {"extensions, upper-case hex, trailers dropped",
       "3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n", HTTP_MAX_BODY, 0,
       "abc0123456789"},
      {"a chunk over one piece", "BB8\r\n" + big + "\r\n0\r\n\r\n", HTTP_MAX_BODY, 0, big},
      {"an empty size line ends the body", "2\r\nab\r\n\r\n", HTTP_MAX_BODY, 0, "ab"},
      {"exactly the cap", "5\r\nhello\r\n0\r\n\r\n", 5, 0, "hello"},
      {"past the cap over two chunks", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5,
       HTTP_BODY_TOO_LARGE, "abc"},
      {"a huge size is refused before any allocation", "7fffffff\r\nab", HTTP_MAX_BODY,
       HTTP_BODY_TOO_LARGE, ""},
      {"not hexadecimal", "zz\r\nab\r\n0\r\n\r\n", HTTP_MAX_BODY, HTTP_BODY_MALFORMED, ""},
      {"negative", "-5\r\nhello\r\n0\r\n\r\n", HTTP_MAX_BODY, HTTP_BODY_MALFORMED, ""},
      {"over an int", "80000000\r\n", HTTP_MAX_BODY, HTTP_BODY_MALFORMED, ""},
      {"over a long", "fffffffffffffffff5\r\n", 0, HTTP_BODY_MALFORMED, ""},
      {"data longer than its size", "3\r\nabcdef\r\n0\r\n\r\n", HTTP_MAX_BODY,
       HTTP_BODY_MALFORMED, "abc"},
      {"a size line over 2047 bytes", "5" + std::string(2047, ' ') + "\r\nhello\r\n0\r\n\r\n",
       HTTP_MAX_BODY, HTTP_BODY_MALFORMED, ""},
      {"closed inside a chunk", "5\r\nhel", HTTP_MAX_BODY, -2, "hel"},
      {"closed before the last chunk", "5\r\nhello\r\n", HTTP_MAX_BODY, -2, "hello"},
      {"closed inside the trailers", "1\r\na\r\n0\r\nX-T: 1\r\n", HTTP_MAX_BODY, -2, "a"},
  };
  for (const Case &c : cases) {
    BodyResult r = Chunked(c.wire, c.maxbody);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

// A request's size lines: digits and at most an extension, so that no byte is read two ways.
TEST(HttpReadChunkedRequest, HoldsSizeLinesToTheGrammar) {
  // The expectations differ from the reader above at the empty size line: there it ends the body
  // with 0, here it is malformed, with the "ab" already read kept. A last chunk may be written
  // with more than one zero, as "00" shows.
  struct Case {
    const char *what;
    std::string wire;
    int rc;
    std::string body;
  } cases[] = {
      {"one chunk and the last", "5\r\nhello\r\n0\r\n\r\n", 0, "hello"},
      {"extensions, after blanks too", "5;a=b\r\nhello\r\n3 \t; c\r\nabc\r\n00\r\n\r\n", 0,
       "helloabc"},
      {"an empty size line", "2\r\nab\r\n\r\n", HTTP_BODY_MALFORMED, "ab"},
      {"0x notation", "0x5\r\nhello\r\n0\r\n\r\n", HTTP_BODY_MALFORMED, ""},
      {"a word after the digits", "5 hello\r\nhello\r\n0\r\n\r\n", HTTP_BODY_MALFORMED, ""},
      {"blanks and no extension", "5 \r\nhello\r\n0\r\n\r\n", HTTP_BODY_MALFORMED, ""},
      {"a blank before the digits", " 5\r\nhello\r\n0\r\n\r\n", HTTP_BODY_MALFORMED, ""},
  };
  for (const Case &c : cases) {
    // The cap is far above these bodies, so a refusal can come only from the form of the size
    // line.
    BodyResult r = ReadFrom(c.wire, [&](KIVSocket *conn, vbuf_t *body, deadline_t *d) {
      return http_read_chunked_request(nullptr, conn, body, HTTP_MAX_BODY, d);
    });
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

TEST(HttpReadChunked, EndsAtTheLastChunkWithTheNextMessageUnread) {
  // Both messages arrive in one write and the connection stays open. A reader that took more than
  // the blank line after the last chunk would lose the start of the next message.
  CannedPeer peer({httppeer::Write("2\r\nab\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n")});
  Client client(peer.port());
  vbuf_t body, next;
  vbuf_init0(&body);
  vbuf_init0(&next);
  deadline_t deadline;
  deadline_init(30, &deadline);
  EXPECT_EQ(http_read_chunked(nullptr, client.conn(), &body, 0, &deadline), 0);
  EXPECT_STREQ(vbuf_notnull(&body), "ab");
  // The returned length leaves out the line end: "HTTP/1.1 200 OK" has 15 characters.
  EXPECT_EQ(vbuf_readline(&next, client.conn(), &deadline), 15);
  EXPECT_STREQ(vbuf_notnull(&next), "HTTP/1.1 200 OK");
  vbuf_freeptr(&body);
  vbuf_freeptr(&next);
}

TEST(HttpReadContent, ReadsTheLengthOrToTheClose) {
  struct Case {
    const char *what;
    std::string wire;
    // -1 stands for a body without a stated length. The close is then its normal end and gives 0,
    // whereas a close after 4 of 10 stated bytes gives -2 and keeps those 4.
    int length;
    // False where the length alone must end the read: the peer stays connected, so waiting for
    // more bytes would run into the deadline.
    bool close_after;
    int rc;
    std::string body;
  } cases[] = {
      {"the length exactly, the rest unread", "helloworld", 5, false, 0, "hello"},
      {"length 0 reads nothing", "hello", 0, false, 0, ""},
      {"closed after 4 of 10 bytes", "abcd", 10, true, -2, "abcd"},
      {"no length: up to the close", std::string(5000, 'z'), -1, true, 0, std::string(5000, 'z')},
      {"no length, nothing before the close", "", -1, true, 0, ""},
  };
  for (const Case &c : cases) {
    BodyResult r = ReadFrom(
        c.wire,
        [&](KIVSocket *conn, vbuf_t *body, deadline_t *d) {
          return http_read_content(nullptr, conn, body, c.length, d);
        },
        c.close_after);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

TEST(HttpReadContent, ABodyReadToTheCloseStopsAtTheInstanceCap) {
  connector_t *c = connector_create("web1");
  connectorchild_t *cc = connectorchild_create(c, 1);
  // The cap of a fresh instance, 16 MiB, checked before the next line lowers it.
  EXPECT_EQ(http_reply_body_cap(cc), 16L * 1024 * 1024);
  // Ten bytes are served against this cap of 8, so the read must fail although the close would
  // otherwise end the body normally.
  cc->max_message_size = 8;
  BodyResult r = ReadFrom("0123456789", [&](KIVSocket *conn, vbuf_t *body, deadline_t *d) {
    return http_read_content(cc, conn, body, -1, d);
  });
  EXPECT_EQ(r.rc, HTTP_BODY_TOO_LARGE);
  // Only the upper bound is fixed; how many bytes are kept before the refusal is left open.
  EXPECT_LE(r.body.size(), 8u);
  connectorchild_destroy(cc);
  connector_free(c);
}

// A peer that keeps a byte coming every 100 ms never gets past the reader's deadline.
TEST(HttpBodyDeadline, IsATotalThatTrickledBytesDoNotExtend) {
  // The first pass reads by length, the second by chunks.
  for (int chunked = 0; chunked <= 1; chunked++) {
    std::vector<httppeer::Step> script;
    // 400 in hexadecimal is 1024, the same length the other pass asks for. Both readers therefore
    // still want data when the 15 trickled bytes have run out.
    if (chunked) script.push_back(httppeer::Write("400\r\n"));
    for (const httppeer::Step &s : httppeer::Trickle(std::string(15, 'a'), 100))
      script.push_back(s);
    CannedPeer peer(script);
    Client client(peer.port());
    vbuf_t body;
    vbuf_init0(&body);
    deadline_t deadline;
    deadline_init(5, &deadline);  // half a second
    const auto start = testwait::Clock::now();
    int rc = chunked ? http_read_chunked(nullptr, client.conn(), &body, 0, &deadline)
                     : http_read_content(nullptr, client.conn(), &body, 1024, &deadline);
    EXPECT_EQ(rc, -1) << chunked;
    // The trickle lasts about 15 * 100 ms = 1.5 s. A reader that restarted its wait at each byte
    // would outlast it and fail here, while one that stops at 0.5 s has ample slack on a slow
    // machine.
    EXPECT_LT(testwait::MsecsSince(start), 1400) << chunked;
    // Some bytes must have arrived, which shows that the deadline struck in the middle of a body
    // and not on a silent connection.
    EXPECT_GT(body.len, 0u) << chunked;
    vbuf_freeptr(&body);
    // The peer still plays the rest of its script, and its destructor waits for that, so a pass
    // takes about 1.5 s even though the reader returned earlier.
    client.Close();
  }
}

}  // namespace
