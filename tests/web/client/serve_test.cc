// The blocking road's pieces that stand alone: which DLRADDRESS becomes a message's own URL
// (URL_ALLOWED_HOSTS: host, port, default ports, IPv6 literals, case), the list's normal form,
// whom Authorization reaches, the status an attempt counts as, the request ids of batches, and
// the reply reader against a scripted loopback peer (100 Continue skipped within one deadline,
// the caps of the status line and the body).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/io.h"
#include "base/url.h"
#include "connector/config/allowed_hosts.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "tests/base/loopback.h"
#include "tests/connector/pdufile_fixture.h"
#include "tests/web/http_peer.h"
#include "web/client/serve_int.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/postdata.h"
#include "web/rfc822.h"

namespace {

using httppeer::CannedPeer;

std::string text(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

class HttpServe : public PduFileTest {
 protected:
  void SetUp() override {
    PduFileTest::SetUp();
    c_->protocol = PROTOCOL_HTTP;
    c_->type = 2;
  }
  void TearDown() override {
    Hangup();
    PduFileTest::TearDown();
  }
  void Allow(const char *list) {
    ASSERT_EQ(connector_allowed_hosts_parse(slice_from_str(list), &c_->url_allowed_hosts, nullptr),
              0)
        << list;
  }
  void Connect(int port) {
    Hangup();
    const int fd = loopback_dial(port);
    ASSERT_GE(fd, 0);
    cc_->FD = fd_create();
    fd_fb_create(cc_->FD, fd);
  }
  void Hangup() {
    if (cc_->FD == nullptr) return;
    fd_fb_release(reinterpret_cast<KIVSocket *>(cc_->FD));
    fd_free(cc_->FD);
    cc_->FD = nullptr;
  }
};

struct OwnUrlCase {
  const char *allowed;     // URL_ALLOWED_HOSTS; "" none
  const char *dlraddress;  // the message's DLRADDRESS
  bool taken;              // it becomes the message's own URL
};

const OwnUrlCase kOwnUrl[] = {
    {"127.0.0.1:8080", "http://127.0.0.1:8080/dlr?id=1", true},
    {"127.0.0.1:8080", "http://127.0.0.1:8081/dlr", false},          // another port
    {"127.0.0.1:8080", "http://127.0.0.2:8080/dlr", false},          // another host
    {"", "http://127.0.0.1:8080/dlr", false},                        // no list: never a URL
    {"apps.example.com:80", "http://apps.example.com/dlr", true},    // the http default port
    {"apps.example.com:80", "https://apps.example.com/dlr", false},  // https means 443
    {"apps.example.com:443", "https://apps.example.com/dlr", true},
    {"Apps.Example.COM:80", "http://APPS.example.com:80/", true},    // names in any case
    {"apps.example.com:80", "http://evil.apps.example.com/", false},  // no suffix match
    {"apps.example.com:80", "http://apps.example.com.evil.net/", false},
    {"apps.example.com:80", "http://apps.example.com:80@evil.net/", false},  // user information
    {"[::1]:9000", "http://[::1]:9000/dlr", true},
    {"[0:0:0:0:0:0:0:1]:9000", "http://[::1]:9000/dlr", true},  // one address, two spellings
    {"[::1]:9000", "http://[::2]:9000/dlr", false},
    {"[2001:DB8::1]:80", "http://[2001:db8::1]/", true},
    {"127.0.0.1:8080", "127.0.0.1:8080/dlr", false},                       // no scheme: no URL
    {"127.0.0.1:8080", "mysql://127.0.0.1:8080/", false},
    {"127.0.0.1:8080", "http://|127.0.0.1:8080|127.0.0.2:8080", false},  // alternatives
    {"a.example:1, 127.0.0.1:8080", "http://127.0.0.1:8080/", true},      // any item of the list
};

TEST_F(HttpServe, DlrAddressIsOwnUrlOnlyForAllowedHostAndPort) {
  for (const OwnUrlCase &tc : kOwnUrl) {
    SCOPED_TRACE(std::string(tc.allowed) + " / " + tc.dlraddress);
    vbuf_init(&c_->url_allowed_hosts);
    if (*tc.allowed != 0) Allow(tc.allowed);
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DLRADDRESS, tc.dlraddress);
    EXPECT_EQ(http_own_url_from_dlraddress(cc_, qe), tc.taken ? 1 : 0);
    EXPECT_EQ(qe_more_ro(qe)->url != nullptr, tc.taken);
    qe_free_ptr(&qe);
  }
}

TEST_F(HttpServe, MessageWithoutDlrAddressOrWithRoutedUrlIsLeftAlone) {
  Allow("127.0.0.1:8080");
  QE *plain = qe_create();
  EXPECT_EQ(http_own_url_from_dlraddress(cc_, plain), 0);
  EXPECT_TRUE(qe_more_ro(plain)->url == nullptr);
  qe_free_ptr(&plain);
  // A URL the routing gave stays the message's, whatever its DLRADDRESS says.
  QE *routed = qe_create();
  qe_more(routed)->url = url_create("http://10.0.0.1:81/in");
  qe_option_add(routed, OZM_KEY_DLRADDRESS, "http://127.0.0.1:8080/other");
  EXPECT_EQ(http_own_url_from_dlraddress(cc_, routed), 1);
  EXPECT_EQ(text(&qe_more_ro(routed)->url->host), "10.0.0.1");
  qe_free_ptr(&routed);
}

struct ListCase {
  const char *value;
  int rc;
  const char *normal;  // the normal form (rc 0) or the items before the bad one
};

const ListCase kLists[] = {
    {"Host.Example:80", 0, "host.example:80"},
    {"a:1,b:2  c:03\t[::1]:65535", 0, "a:1 b:2 c:3 [::1]:65535"},
    {"[0::1]:80", 0, "[::1]:80"},
    {"", 0, ""},
    {"a:1, host", -1, "a:1"},  // no port
    {"a:0", -1, ""},
    {"a:65536", -1, ""},
    {"a:http", -1, ""},
    {"::1:80", -1, ""},  // an IPv6 literal needs its brackets
    {"[::1]", -1, ""},
    {"[example.com]:80", -1, ""},
    {"a/b:80", -1, ""},
    {"user@a:80", -1, ""},
};

TEST_F(HttpServe, AllowedHostsAreCheckedIntoOneForm) {
  for (const ListCase &tc : kLists) {
    SCOPED_TRACE(tc.value);
    vbuf_t normal, error;
    vbuf_init0(&normal);
    vbuf_init0(&error);
    EXPECT_EQ(connector_allowed_hosts_parse(slice_from_str(tc.value), &normal, &error), tc.rc);
    EXPECT_EQ(text(&normal), tc.normal);
    EXPECT_EQ(vbuf_length(&error) > 0, tc.rc != 0);
    vbuf_freeptr(&normal);
    vbuf_freeptr(&error);
  }
}

// Authorization by XAUTH, and never the connector's credentials toward a message's own URL.
TEST_F(HttpServe, CredentialsGoOnlyToTheConnectorsOwnAddress) {
  c_->full_url = url_create("http://127.0.0.1:8080/send");
  ozm_option_add(&c_->oh_default, OZM_KEY_USERNAME, "gw");
  ozm_option_add(&c_->oh_default, OZM_KEY_PASSWORD, "secret");
  url_t *own = url_create("http://127.0.0.1:9000/dlr");
  url_t *own_with_user = url_create("http://app:apppw@127.0.0.1:9000/dlr");
  struct Case {
    int xauth;
    const url_t *own;
    bool authorized;
    const char *user;
  } cases[] = {
      {1, nullptr, true, "gw:secret"},  {0, nullptr, false, ""}, {1, own, false, ""},
      {1, own_with_user, true, "app:apppw"}, {0, own_with_user, false, ""},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.user);
    c_->xauth = tc.xauth;
    http_request_t req;
    http_request_init(&req);
    http_request_auth_by_xauth(&req, c_, tc.own);
    vbuf_t want;
    vbuf_init0(&want);
    if (tc.authorized) {
      std::string u(tc.user);
      const size_t colon = u.find(':');
      http_addauth_basic(&want, slice_t{static_cast<uint32_t>(colon), u.data()},
                         slice_from_str(u.c_str() + colon + 1));
    }
    EXPECT_EQ(text(&req.auth), text(&want));
    vbuf_freeptr(&want);
    http_request_destroy(&req);
  }
  url_free(own);
  url_free(own_with_user);
  url_free(c_->full_url);
  c_->full_url = nullptr;
}

TEST_F(HttpServe, AttemptStatusFromTheReply) {
  deadline_t open, past;
  deadline_init_usecs(60, 0, &open);
  deadline_init_usecs(0, 0, &past);
  struct Case {
    int status;
    const deadline_t *deadline;
    int counts_as;
  } cases[] = {
      {200, &open, 200}, {201, &open, 201}, {404, &open, 404},
      {-2, &open, 500},                    // closed
      {RFC822_TOO_LARGE, &open, 500},      // past a cap
      {HTTP_BODY_TOO_LARGE, &open, 500},
      {HTTP_BODY_MALFORMED, &open, 400},   // a broken framing
      {-1, &past, 500},                    // the deadline
      {-1, &open, 400},                    // no status line
      {0, &open, 400},
  };
  for (const auto &tc : cases) {
    http_response_t resp;
    http_response_init(&resp);
    resp.status = tc.status;
    EXPECT_EQ(http_effective_status(&resp, tc.deadline), tc.counts_as) << tc.status;
    http_response_destroy(&resp);
  }
  for (int s : {200, 201, 202, 204, 299}) EXPECT_TRUE(http_status_success(s)) << s;
  for (int s : {100, 199, 300, 302, 400, 500}) EXPECT_FALSE(http_status_success(s)) << s;
}

TEST_F(HttpServe, BatchRequestIdNamesTimeInstanceAndBatch) {
  vbuf_t id;
  vbuf_init0(&id);
  const struct timeval at = {1734500000, 42999};
  http_batch_requestid(&id, &at, 7, 12);
  EXPECT_EQ(text(&id), "-1734500000-42-7-12");
  vbuf_freeptr(&id);

  const int a = http_instance_number("http-out-1"), b = http_instance_number("http-out-2");
  EXPECT_NE(a, b);
  EXPECT_EQ(http_instance_number("http-out-1"), a);  // stable when the loop starts again
  const long first = http_next_batch_number();
  EXPECT_GE(first, 1);
  EXPECT_EQ(http_next_batch_number(), first + 1);
}

struct ReplyCase {
  const char *what;
  std::vector<httppeer::Step> script;
  int rc;         // http_read_response
  int counts_as;  // the effective status
  bool close;
  const char *body;
};

TEST_F(HttpServe, ReplyReaderSkipsContinueWithinOneDeadline) {
  using httppeer::Pause;
  using httppeer::Write;
  const std::string big(HTTP_MAX_BODY + 1, 'x');
  const ReplyCase cases[] = {
      {"100 then 201",
       {Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")},
       0, 201, false, "ok"},
      {"a close asked for by a 100 reply is kept",
       {Write("HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
       0, 200, true, "ok"},
      {"endless 100 replies end at the deadline",
       {Write("HTTP/1.1 100 Continue\r\n\r\n"), Pause(400), Write("HTTP/1.1 100 Continue\r\n\r\n"),
        Pause(400), Write("HTTP/1.1 100 Continue\r\n\r\n"), Pause(1500)},
       -1, 500, true, ""},
      {"a body past the cap",
       {Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
              big)},
       -1, 500, true, nullptr},
      {"a status line past its cap",
       {Write("HTTP/1.1 200 " + std::string(HTTP_MAX_REQUESTLINE, 'r') +
              "\r\nContent-Length: 2\r\n\r\nok")},
       -1, 500, true, nullptr},
      {"the OZM form's refusal", {Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n-1 x")}, -1,
       400, false, "-1 x"},
  };
  c_->idletimeout = 1;
  for (const ReplyCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    CannedPeer peer(tc.script);
    Connect(peer.port());
    connectorthread_t ct;
    ct_init(&ct, cc_, CT_FLAG_WRITER);
    http_response_t resp;
    http_response_init(&resp);
    deadline_t due;
    http_reply_deadline(c_, &due);
    EXPECT_EQ(http_read_response(&ct, &resp, nullptr, &due), tc.rc);
    EXPECT_EQ(http_effective_status(&resp, &due), tc.counts_as);
    EXPECT_EQ(resp.forceclose != 0, tc.close);
    if (tc.body != nullptr) {
      EXPECT_EQ(text(&resp.data), tc.body);
    }
    http_response_destroy(&resp);
    ct_destroy(&ct);
    Hangup();
  }
}

}  // namespace
