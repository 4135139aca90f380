// One message through the state machine road against a loopback web application: the request is
// written and the window reported full; the reply (or its absence) decides the report handed to
// the framework — delivered with the accepted flag for any 2xx the dialect takes, else failed with
// the reply's status (500 for a reply that never came whole) — and whether the machine is told to
// close the connection. The framework's ending of the message is recorded here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

#include <string>
#include <vector>

#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/base/loopback.h"
#include "tests/connector/connectors_fixture.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

struct Ended {
  ozm_status_t final;
  int status;
  int flags;
};
std::vector<Ended> g_ended;

}  // namespace

void connector_terminateqe2(connectorchild_t *, QE *, connector_event_t, int flags,
                            ozm_status_t final, int status, const char *) {
  g_ended.push_back({final, status, flags});
}

void connector_retry_or_terminate(connectorchild_t *, QE *, ozm_operation_t, connector_event_t,
                                  int event_flags, int status, const char *) {
  g_ended.push_back({OZM_STATUS_FAILED, status, event_flags});
}

namespace {

class CsmRoad : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    g_ended.clear();
    listen_fd_ = loopback_listen(4, &port_);
    ASSERT_GE(listen_fd_, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/send";
    ASSERT_EQ(Create("CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + url +
                     "\n>\nCONNECTOR webclose <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\n"
                     "FORCECLOSE=1\nADDRESS=" + url + "\n>\n"),
              0);
  }
  void TearDown() override {
    for (QE *qe : qes_) qe_free(qe);
    for (connectorthread_t *ct : cts_) connectorthread_free(ct);
    if (peer_ >= 0) close(peer_);
    close(listen_fd_);
    ConnectorConfTest::TearDown();
  }
  // An instance of the connector with a machine, connected to the application.
  connectorthread_t *Connected(const char *name) {
    connectorchild_t *cc = connector_createchild(Conn(name));
    cc->csm = csm_create(&cc->cond);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
    cts_.push_back(ct);
    const int fd = loopback_dial(port_);
    EXPECT_GE(fd, 0);
    cc_new_connection(cc, fd);
    if (peer_ >= 0) close(peer_);
    pollfd p = {listen_fd_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    peer_ = accept(listen_fd_, nullptr, nullptr);
    return ct;
  }
  QE *Message() {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "49176");
    qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
    qes_.push_back(qe);
    return qe;
  }
  int Send(connectorthread_t *ct, QE *qe) {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    vbuf_append(&pdu->sourceaddr, "4711");
    vbuf_append(&pdu->destaddr, "49176");
    vbuf_append(&pdu->msg, "hello");
    const int rc = http_send_qepdu(ct, &pdu);
    qepdu_free(pdu);
    return rc;
  }
  // The request as the application got it (head and Content-Length bytes of body).
  std::string Request() {
    std::string got;
    char buf[4096];
    auto whole = [&got] {
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const size_t at = got.find("Content-Length: ");
      const size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
      return got.size() >= end + 4 + length;
    };
    while (!whole()) {
      pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      const ssize_t n = recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  static int Read(connectorthread_t *ct) {
    for (int i = 0; i < 200; i++) {
      const int rc = httpserver_ct_read_response(ct);
      if (rc != -1) return rc;
      usleep(10000);
    }
    return -1;
  }
  static std::vector<int> Posted(connectorthread_t *ct) {
    std::vector<int> events;
    for (int i = 0; i < csm_posted_count(ct->cc->csm); i++)
      events.push_back(csm_posted_event(ct->cc->csm, i));
    return events;
  }

  int listen_fd_ = -1, port_ = 0, peer_ = -1;
  std::vector<connectorthread_t *> cts_;
  std::vector<QE *> qes_;
};

constexpr int kFull = CSM_EVENT_WINDOW_IS_FULL;
constexpr int kGot = CSM_EVENT_GOT_MSG_RESPONSE;
constexpr int kUnbind = CSM_EVENT_UNBIND;

TEST_F(CsmRoad, TheReplyDecidesTheReport) {
  struct Case {
    const char *what;
    const char *connector;
    std::string reply;
    bool close_after;
    int rc;  // of the reader
    ozm_status_t final;
    int status;
    int flags;
    std::vector<int> events;
  } const cases[] = {
      {"200: delivered", "web", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", false, 0,
       OZM_STATUS_DELIVERED, 0, HTTP_AFTERSEND_ACCEPTED, {kFull, kGot}},
      {"201 is success too", "web", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, 0,
       OZM_STATUS_DELIVERED, 0, HTTP_AFTERSEND_ACCEPTED, {kFull, kGot}},
      {"a 200 the dialect refuses fails with 400", "web",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n-1", false, 0, OZM_STATUS_FAILED, 400, 0,
       {kFull, kGot}},
      {"404 fails with its status", "web", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       false, 0, OZM_STATUS_FAILED, 404, 0, {kFull, kGot}},
      {"503 fails with its status", "web", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", false,
       0, OZM_STATUS_FAILED, 503, 0, {kFull, kGot}},
      {"the peer asks to close", "web",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK", false, 0,
       OZM_STATUS_DELIVERED, 0, HTTP_AFTERSEND_ACCEPTED, {kFull, kGot, kUnbind}},
      {"a body without length ends at the close", "web", "HTTP/1.1 200 OK\r\n\r\nOK", true, 0,
       OZM_STATUS_DELIVERED, 0, HTTP_AFTERSEND_ACCEPTED, {kFull, kGot, kUnbind}},
      {"closed within the reply: 500", "web", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nOK",
       true, -2, OZM_STATUS_FAILED, 500, 0, {kFull, kGot, kUnbind}},
      {"FORCECLOSE closes after every reply", "webclose",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", false, 0, OZM_STATUS_DELIVERED, 0,
       HTTP_AFTERSEND_ACCEPTED, {kFull, kGot, kUnbind}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_ended.clear();
    connectorthread_t *ct = Connected(k.connector);
    ASSERT_EQ(Send(ct, Message()), 0);
    const std::string request = Request();
    EXPECT_EQ(request.rfind("POST /send HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("MESSAGE=hello"), std::string::npos) << request;
    EXPECT_EQ(request.find("Connection: close") != std::string::npos,
              std::string(k.connector) == "webclose")
        << request;
    EXPECT_TRUE(g_ended.empty());  // nothing is reported before the reply
    send(peer_, k.reply.data(), k.reply.size(), MSG_NOSIGNAL);
    if (k.close_after) shutdown(peer_, SHUT_WR);
    EXPECT_EQ(Read(ct), k.rc);
    ASSERT_EQ(g_ended.size(), 1u);
    EXPECT_EQ(g_ended[0].final, k.final);
    EXPECT_EQ(g_ended[0].status, k.status);
    EXPECT_EQ(g_ended[0].flags, k.flags);
    EXPECT_EQ(Posted(ct), k.events);
  }
}

TEST_F(CsmRoad, OneRequestInFlightAndTheNextAfterTheReply) {
  connectorthread_t *ct = Connected("web");
  QE *first = Message();
  ASSERT_EQ(Send(ct, first), 0);
  Request();
  // Another message while the first awaits its reply is refused unsent.
  EXPECT_LT(Send(ct, Message()), 0);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
  send(peer_, ok.data(), ok.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(ct), 0);
  // Kept alive: the next request goes over the same connection.
  ASSERT_EQ(Send(ct, Message()), 0);
  EXPECT_EQ(Request().rfind("POST /send HTTP/1.1\r\n", 0), 0u);
  send(peer_, ok.data(), ok.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(ct), 0);
  EXPECT_EQ(g_ended.size(), 2u);
  // Bytes without a request in flight end the connection.
  send(peer_, "x", 1, MSG_NOSIGNAL);
  EXPECT_EQ(Read(ct), -2);
}

TEST_F(CsmRoad, ASilentPeerFailsTheMessageAtTheDeadline) {
  Conn("web")->idletimeout = 1;
  connectorthread_t *ct = Connected("web");
  ASSERT_EQ(Send(ct, Message()), 0);
  Request();
  // The instance's event loop waits for the reply; the timer ends it.
  event_base_loop(ct->cc->csm->event_base, EVLOOP_ONCE);
  ASSERT_EQ(g_ended.size(), 1u);
  EXPECT_EQ(g_ended[0].status, 500);
  EXPECT_EQ(Posted(ct), (std::vector<int>{kFull, kGot, kUnbind}));
}

TEST_F(CsmRoad, AConnectionThatEndsWithARequestInFlightFailsIt) {
  connectorthread_t *ct = Connected("web");
  ASSERT_EQ(Send(ct, Message()), 0);
  ct_reset(ct);  // as the machine does after a disconnect
  ASSERT_EQ(g_ended.size(), 1u);
  EXPECT_EQ(g_ended[0].status, 500);
}

TEST_F(CsmRoad, AMessageWithItsOwnUrl) {
  connectorthread_t *ct = Connected("web");
  // Another host than the session's: not sent over it.
  QE *elsewhere = Message();
  qe_more(elsewhere)->url = url_create("http://10.9.9.9:8080/x");
  EXPECT_EQ(Send(ct, elsewhere), 400);
  // The connector's own address: sent, closed after, a failure flagged as the message's own URL.
  QE *own = Message();
  qe_more(own)->url = url_create(("http://127.0.0.1:" + std::to_string(port_) + "/own").c_str());
  ASSERT_EQ(Send(ct, own), 0);
  const std::string request = Request();
  EXPECT_EQ(request.rfind("POST /own HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Connection: close"), std::string::npos) << request;
  const std::string gone = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  send(peer_, gone.data(), gone.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Read(ct), 0);
  ASSERT_EQ(g_ended.size(), 1u);
  EXPECT_EQ(g_ended[0].status, 404);
  EXPECT_EQ(g_ended[0].flags, HTTP_AFTERSEND_OWNURL);
  EXPECT_EQ(Posted(ct), (std::vector<int>{kFull, kGot, kUnbind}));
}

}  // namespace
