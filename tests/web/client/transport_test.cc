// The HTTP transport of loadable drivers against a scripted loopback peer: the request a driver's
// data becomes (method, URI, protocol, header lines, Authorization, close wish), the reply handed
// back (status, body, close) with the driver's choice of judging the status, the read deadline,
// the cookie jar kept between round trips, and the masked PDU-log entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/url.h"
#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "message/ozm.h"
#include "tests/base/loopback.h"
#include "tests/connector/pdufile_fixture.h"
#include "tests/web/http_peer.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

using httppeer::CannedPeer;

// A driver call record as the driver dialog keeps it.
struct Arg {
  Arg() {
    // Zeroing must come first. It gives the plain members (smscop, flags, timeout, error,
    // protocol) a defined 0, and it would wipe out whatever the initialisers below had set if it
    // ran after them.
    memset(&a, 0, sizeof a);
    // The destructor walks the same lists, so a buffer added to the record has to be entered in
    // both places.
    for (vbuf_t *v : {&a.vbuf, &a.username, &a.password, &a.receipt, &a.errortext,
                      &a.httpdata.urldata, &a.httpdata.headers})
      vbuf_init0(v);
    for (pbuf_t *p : {&a.dlrs, &a.eei_dlrs, &a.messages, &a.qes}) pbuf_init(p, 0, 0, PBUF_NOFREE);
    // Overrides the 0 left by memset. With -1 the operation 2 cases get no Content-Type line
    // unless the driver's own headers bring one, while operation 3 still gets the form type.
    a.httpdata.contenttype = -1;
  }
  ~Arg() {
    for (vbuf_t *v : {&a.vbuf, &a.username, &a.password, &a.receipt, &a.errortext,
                      &a.httpdata.urldata, &a.httpdata.headers})
      vbuf_freeptr(v);
    for (pbuf_t *p : {&a.dlrs, &a.eei_dlrs, &a.messages, &a.qes}) pbuf_destroy(p);
  }
  // Built from pointer and length, so zero bytes in a body survive, and vbuf_notnull keeps
  // std::string from seeing a null pointer when the buffer was never filled.
  std::string Data() const { return std::string(vbuf_notnull(&a.vbuf), vbuf_length(&a.vbuf)); }
  dll_encoder_arg_t a;
};

// A DLL connector "smsc1" whose URL is http://127.0.0.1/drv, its instance with the transport
// state, connected to a peer on demand.
class HttpTransport : public PduFileTest {
 protected:
  // The address is held in several forms: path, host and the parsed full_url. They must name the
  // same target, because the expected request lines and Host headers below are written for exactly
  // /drv on 127.0.0.1.
  void SetUp() override {
    PduFileTest::SetUp();
    c_->protocol = PROTOCOL_DLL;
    vbuf_append(&c_->url, "/drv");
    vbuf_append(&c_->urlhost, "127.0.0.1");
    c_->full_url = url_create("http://127.0.0.1/drv");
    httptransport_init(cc_);
  }
  // Runs from the inside out: the connection hangs on cc_->FD and the transport state on cc_, so
  // both have to go before the base fixture takes the instance down.
  void TearDown() override {
    Hangup();
    httptransport_free(cc_);
    PduFileTest::TearDown();
  }
  // Attach a connection to the peer to the instance's handle.
  void Connect(int port) {
    // Drops an earlier connection first, so a test may call this once per table row without
    // leaking the previous descriptor.
    Hangup();
    const int fd = loopback_dial(port);
    // A failed ASSERT leaves only this helper, not the calling test. connected_ then stays false
    // and Hangup has nothing to release.
    ASSERT_GE(fd, 0);
    fd_fb_create(cc_->FD, fd);
    connected_ = true;
  }
  // Close the connection (the owner's reference): the peer sees the end of what was sent.
  void Hangup() {
    // Connect, Written, the tests and TearDown all call this, so the reference must be released
    // once per connection and later calls must do nothing.
    if (!connected_) return;
    fd_fb_release(reinterpret_cast<KIVSocket *>(cc_->FD));
    connected_ = false;
  }
  // The bytes one write of arg puts on the wire.
  std::string Written(Arg &arg, int *rc = nullptr) {
    CannedPeer peer({});
    Connect(peer.port());
    const int r = httptransport_write(cc_, &arg.a);
    if (rc != nullptr) *rc = r;
    // Hanging up before asking the peer marks the end of the request. On an open stream the peer
    // could not tell whether more bytes follow.
    Hangup();
    return peer.Received();
  }

  bool connected_ = false;
};

TEST_F(HttpTransport, RequestFromTheDriversData) {
  struct Case {
    const char *what;
    // Operations 0 and 1 give a GET, 2 and 3 a POST. Protocol 10 selects HTTP/1.0, while 0 and 11
    // both give HTTP/1.1.
    int smscop, protocol;
    // For a GET, urldata is added to /drv and then the data, with a question mark between them
    // only if urldata has none: "/x?k=v&" and "a=1" give /drv/x?k=v&a=1.
    const char *urldata, *headers, *data;
    std::string wire;
  } cases[] = {
      {"no protocol given: HTTP/1.1, a GET without data has no query", 1, 0, "", "", "",
       "GET /drv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a GET carries the data after a question mark", 1, 0, "", "", "a=1&b=2",
       "GET /drv?a=1&b=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"urldata with a question mark: the data follows directly", 0, 0, "/x?k=v&", "", "a=1",
       "GET /drv/x?k=v&a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"HTTP/1.0 when the driver asks", 1, 10, "", "", "",
       "GET /drv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
      {"operation 2: a POST without a content type", 2, 0, "", "", "<req/>",
       "POST /drv HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\n<req/>"},
      {"operation 3: a form POST", 3, 11, "", "", "a=1",
       "POST /drv HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1"},
      {"the driver's headers: trailing line ends become one CRLF", 2, 0, "",
       "Content-Type: text/xml\r\nX-Id: 7\n\r\n\r\n", "<a/>",
       "POST /drv HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nX-Id: 7\r\n"
       "Content-Length: 4\r\n\r\n<a/>"},
      {"header lines that are no field, or framing fields, are dropped", 1, 0, "",
       "Bad Name: 1\r\nHost: evil\r\nconnection: keep-alive\r\nnocolon\r\nX-Ok: 1\r\n"
       "Authorization: Basic eA==\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\nX-C: a\rb",
       "", "GET /drv HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ok: 1\r\n\r\n"},
  };
  for (const Case &c : cases) {
    Arg arg;
    arg.a.smscop = c.smscop;
    arg.a.httpdata.protocol = c.protocol;
    vbuf_append(&arg.a.httpdata.urldata, c.urldata);
    // In the last case only X-Ok survives of nine lines. A blank in the name, a missing colon and
    // a bare CR in the value each disqualify a line. Host, Authorization and the framing fields
    // belong to the transport, and "connection" in lower case is caught too.
    vbuf_append(&arg.a.httpdata.headers, c.headers);
    vbuf_append(&arg.a.vbuf, c.data);
    int rc = -1;
    EXPECT_EQ(Written(arg, &rc), c.wire) << c.what;
    EXPECT_EQ(rc, 0) << c.what;
  }
}

TEST_F(HttpTransport, AuthorizationByXauthAndTheCloseWish) {
  // The credentials sit in the connector's default options, not in the driver's record. They alone
  // send nothing: the Authorization line appears once xauth is set.
  ozm_option_add(&c_->oh_default, OZM_KEY_USERNAME, "drv");
  ozm_option_add(&c_->oh_default, OZM_KEY_PASSWORD, "pw");
  Arg arg;
  arg.a.smscop = 1;
  EXPECT_EQ(Written(arg), "GET /drv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // XAUTH off
  c_->xauth = 1;
  c_->flags |= CONNECTOR_FLAG_FORCECLOSE;
  EXPECT_EQ(Written(arg),
            "GET /drv HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ZHJ2OnB3\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(HttpTransport, AFailedWriteGivesTwo) {
  Arg arg;
  arg.a.smscop = 1;
  EXPECT_EQ(httptransport_write(cc_, &arg.a), 2);  // not connected
  CannedPeer peer({httppeer::Close()});
  Connect(peer.port());
  // Waiting here makes sure the close has happened before the write starts, otherwise the result
  // would depend on timing.
  peer.Received();  // the peer has closed
  // A POST puts the megabyte into the body rather than the request line. A short request could
  // vanish into the socket buffer and count as written although the peer is gone.
  arg.a.smscop = 2;
  vbuf_memset(&arg.a.vbuf, 'x', 1 << 20);  // larger than the socket buffers take at once
  EXPECT_EQ(httptransport_write(cc_, &arg.a), 2);
}

TEST_F(HttpTransport, ReplyHandedToTheDriver) {
  struct Case {
    const char *what;
    std::string reply;
    int flags;
    // error carries the HTTP status, or -2 when the peer closed without a reply.
    // DLL_ARG_IGNORE_TRANSPORT_STATUS changes only the return value from 2 to 0; error, forceclose
    // and body stay the same.
    int rc, error, forceclose;
    std::string body;
  } cases[] = {
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 0, 200, 0, "ok"},
      {"any 2xx succeeds", "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc", 0, 0, 201, 0, "c"},
      {"302 fails", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved", 0, 2,
       302, 0, "moved"},
      {"302 with the driver judging", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved",
       DLL_ARG_IGNORE_TRANSPORT_STATUS, 0, 302, 0, "moved"},
      {"500 fails", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0, 2, 500, 0, ""},
      {"100 Continue is handed over as it is", "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n",
       0, 2, 100, 0, ""},
      {"the peer asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\ny",
       0, 0, 200, 1, "y"},
      {"an HTTP/1.0 reply closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz", 0, 0, 200, 1,
       "z"},
      {"closed without a reply", "", 0, 2, -2, 1, ""},
      {"closed without a reply, the driver judging", "", DLL_ARG_IGNORE_TRANSPORT_STATUS, 0, -2, 1,
       ""},
  };
  for (const Case &c : cases) {
    std::vector<httppeer::Step> script;
    if (!c.reply.empty()) script.push_back(httppeer::Write(c.reply));
    if (c.reply.empty()) script.push_back(httppeer::Close());
    CannedPeer peer(script);
    Connect(peer.port());
    Arg arg;
    arg.a.flags = c.flags;
    // Bounds the wait if a reply is not recognised as complete; a timeout of 0 would mean 25
    // seconds.
    arg.a.timeout = 3;
    vbuf_append(&arg.a.vbuf, "kept:");
    EXPECT_EQ(httptransport_read(cc_, &arg.a), c.rc) << c.what;
    EXPECT_EQ(arg.a.error, c.error) << c.what;
    EXPECT_EQ(arg.a.forceclose, c.forceclose) << c.what;
    EXPECT_EQ(arg.Data(), "kept:" + c.body) << c.what;  // the body is appended
    Hangup();
  }
}

TEST_F(HttpTransport, ASilentPeerEndsTheReadAtTheDeadline) {
  struct {
    // Zero and negative values fall back to 25 seconds, and positive ones are taken as they are,
    // even above that default.
    int timeout, seconds;
  } choices[] = {{0, 25}, {-3, 25}, {1, 1}, {40, 40}};
  for (const auto &c : choices) EXPECT_EQ(httptransport_timeout(c.timeout), c.seconds) << c.timeout;

  // The pause outlasts the one-second deadline, so the read has to end by its own clock. The error
  // -1 below tells this from the -2 of a closing peer.
  CannedPeer peer({httppeer::Pause(1500)});
  Connect(peer.port());
  Arg arg;
  arg.a.timeout = 1;
  const time_t start = time(nullptr);
  EXPECT_EQ(httptransport_read(cc_, &arg.a), 2);
  const time_t took = time(nullptr) - start;
  EXPECT_EQ(arg.a.error, -1);
  EXPECT_GE(took, 0);
  // time() counts whole seconds, so a wait of little more than one second can show as 2: from 10.9
  // to 12.0, for example.
  EXPECT_LE(took, 2);
  Hangup();
}

TEST_F(HttpTransport, TheJarCarriesCookiesToTheNextRequest) {
  CannedPeer peer({httppeer::Write("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\n"
                                   "Content-Length: 0\r\n\r\n")});
  Connect(peer.port());
  Arg arg;
  arg.a.smscop = 1;
  arg.a.timeout = 3;
  ASSERT_EQ(httptransport_write(cc_, &arg.a), 0);
  ASSERT_EQ(httptransport_read(cc_, &arg.a), 0);
  // The same record on the same connection: the only difference is the jar, which the read in
  // between filled from Set-Cookie. The first request therefore has no Cookie line and the second
  // has one.
  ASSERT_EQ(httptransport_write(cc_, &arg.a), 0);
  Hangup();
  const std::string first = "GET /drv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(peer.Received(),
            first + "GET /drv HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=\"abc\"\r\n\r\n");

  // TearDown frees the transport once more after this test, so repeated freeing has to work
  // outside this test too.
  httptransport_free(cc_);
  EXPECT_EQ(cc_->transportinfo, nullptr);
  httptransport_free(cc_);  // twice is harmless
  EXPECT_EQ(httptransport_write(cc_, &arg.a), 2);  // not connected, and no jar
}

TEST_F(HttpTransport, PduLogEntryHidesPasswords) {
  c_->flags |= CONNECTOR_FLAG_PDULOG;
  Arg arg;
  arg.a.smscop = 1;
  vbuf_append(&arg.a.vbuf, "user=u&Password=secret1");
  Written(arg);
  arg.a.smscop = 3;
  // Empties the buffer so that the second entry holds only the POST data.
  vbuf_init(&arg.a.vbuf);
  vbuf_append(&arg.a.vbuf, "PASS=secret2&x=1");
  Written(arg);
  const std::string log = PduFile();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("PATH:/drv?user=u&Password=*"), std::string::npos) << log;
  // The POST data is logged in hexadecimal, where the search for "secret" above could not find a
  // password. This check shows that masking comes before the encoding and stops at the ampersand,
  // leaving x=1 readable.
  EXPECT_NE(log.find("DATA:504153533D2A26783D31"), std::string::npos) << log;  // "PASS=*&x=1"
}

}  // namespace
