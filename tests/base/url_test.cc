// URLs: parsing (schemes, user and password, IPv6, alternatives) and failover with the circuit
// breaker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/repeat.h"
#include "base/url.h"

namespace {

std::string str(const vbuf_t &v) {
  return std::string(vbuf_notnull(&v), vbuf_length(&v));
}

struct ParseCase {
  const char *text;
  bool ok;
  const char *host, *port, *path, *user, *password;
  int ssl;
};

const ParseCase kParseCases[] = {
    {"https://alice:s3cret@gw.example/x", true, "gw.example", "443", "/x", "alice", "s3cret", 1},
    {"http://gw.example", true, "gw.example", "80", "/", "", "", 0},
    {"mysql://db:3307/kiv", true, "db", "3307", "/kiv", "", "", 0},
    {"[::1]:2775", true, "::1", "2775", "/", "", "", 0},
    {"http://[::1]/x", true, "::1", "80", "/x", "", "", 0},
    {"[::1]x", false, "", "", "", "", "", 0},
    {"[::1", false, "", "", "", "", "", 0},
    {"smsc.example:2775", true, "smsc.example", "2775", "/", "", "", 0},
    {"/cgi/send?x=1", true, "", "", "/cgi/send?x=1", "", "", 0},
    {"http://bob:p%2Fa%40s%3As@h:81/", true, "h", "81", "/", "bob", "p/a@s:s", 0},
    {"http://carol@h", true, "h", "80", "/", "carol", "", 0},
    {"http://dave:pa@ss:w@h:82/a@b", true, "h", "82", "/a@b", "dave", "pa@ss:w", 0},
    {"erin:x@[::1]:2775", true, "::1", "2775", "/", "erin", "x", 0},
    {"", false, "", "", "", "", "", 0},
};

TEST(UrlParse, FieldsOfEachForm) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.text);
    url_t u;
    bool ok = url_init(&u, slice_from_str(c.text));
    EXPECT_EQ(c.ok, ok);
    if (ok && c.ok) {
      EXPECT_EQ(c.host, str(u.host));
      EXPECT_EQ(c.port, str(u.port));
      EXPECT_EQ(c.path, str(u.path));
      EXPECT_EQ(c.user, str(u.username));
      EXPECT_EQ(c.password, str(u.password));
      EXPECT_EQ(c.ssl, u.ssl);
    }
    url_destroy(&u);
  }
  EXPECT_EQ(nullptr, url_create(nullptr));
  EXPECT_EQ(nullptr, url_create(""));
}

TEST(UrlParse, AlternativesAndRoundRobin) {
  url_t *u = url_create("|a.example:1|b.example:2|RR");
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(2, pbuf_size(&u->alternatives));
  EXPECT_TRUE(u->flags & URL_FLAG_ROUNDROBIN);
  EXPECT_EQ("a.example", str(u->host));
  EXPECT_EQ("1", str(u->port));
  url_free_ptr(&u);
  EXPECT_EQ(nullptr, u);
  // Alternatives do not inherit the scheme or the user of the text around them.
  u = url_create("https://|x:1|y:2");
  ASSERT_NE(nullptr, u);
  url_t *x = static_cast<url_t *>(pbuf_getat(&u->alternatives, 0));
  EXPECT_EQ(0, x->ssl);
  EXPECT_FALSE(u->flags & URL_FLAG_ROUNDROBIN);
  url_free(u);
}

TEST(UrlParse, SafeTextNeverShowsThePassword) {
  url_t *u = url_create("https://alice:s3cret@gw.example:8443/x");
  ASSERT_NE(nullptr, u);
  vbuf_t v;
  vbuf_init0(&v);
  url_print_safe(u, &v);
  EXPECT_EQ("https://gw.example:8443/x", str(v));
  vbuf_freeptr(&v);
  url_free(u);
}

int failing_op(url_t *, void *) {
  return -1;
}

TEST(UrlParse, NoLogLineShowsThePassword) {
  logserver_alloc();
  periodic_init();
  int saved = thread_loglevel;
  thread_loglevel = XLOG_DEBUG2;
  logstdout = 1;
  testing::internal::CaptureStdout();
  url_t *u = url_create("https://alice:s3cret@gw.example/x");
  url_t *alts = url_create("|http://bob:hunter2@a:1|b:2");
  url_t *bare = url_create("http://eve:qq7@zz9@h/");
  url_perform(u, failing_op, nullptr);
  url_perform(alts, failing_op, nullptr);
  logserver_flush();
  std::string out = testing::internal::GetCapturedStdout();
  logstdout = 0;
  thread_loglevel = saved;
  EXPECT_EQ(std::string::npos, out.find("s3cret")) << out;
  EXPECT_EQ(std::string::npos, out.find("hunter2")) << out;
  EXPECT_EQ(std::string::npos, out.find("qq7")) << out;
  EXPECT_EQ(std::string::npos, out.find("zz9")) << out;
  EXPECT_NE(std::string::npos, out.find("eve:***@h/")) << out;
  EXPECT_NE(std::string::npos, out.find("password `***'")) << out;
  EXPECT_NE(std::string::npos, out.find("is not working correctly, paused for 20 seconds")) << out;
  url_free(u);
  url_free(alts);
  url_free(bare);
  periodic_clear();
  logserver_free();
}

struct Calls {
  std::vector<std::string> hosts;
  std::vector<std::string> failing;
};

int op(url_t *u, void *arg) {
  Calls *c = static_cast<Calls *>(arg);
  std::string h = str(u->host);
  c->hosts.push_back(h);
  for (const std::string &f : c->failing)
    if (f == h) return -1;
  return 0;
}

TEST(UrlPerform, RoundRobinAlternatesAndFailoverPrefersTheFirst) {
  url_t *rr = url_create("|a:1|b:2|RR");
  url_t *fo = url_create("|a:1|b:2");
  Calls c;
  EXPECT_EQ("a", str(url_perform(rr, op, &c)->host));
  EXPECT_EQ("b", str(url_perform(rr, op, &c)->host));
  EXPECT_EQ("a", str(url_perform(rr, op, &c)->host));
  EXPECT_EQ("a", str(url_perform(fo, op, &c)->host));
  EXPECT_EQ("a", str(url_perform(fo, op, &c)->host));
  c.failing = {"a"};
  EXPECT_EQ("b", str(url_perform(fo, op, &c)->host));
  EXPECT_EQ(nullptr, url_perform(nullptr, op, &c));
  EXPECT_EQ(nullptr, url_perform(fo, nullptr, &c));
  url_free(rr);
  url_free(fo);
}

TEST(UrlPerform, PausedAddressesAreSkippedWithoutACall) {
  url_t *u = url_create("|a:1|b:2");
  Calls c;
  c.failing = {"a", "b"};
  EXPECT_EQ(nullptr, url_perform(u, op, &c));
  EXPECT_EQ(2u, c.hosts.size());
  c.hosts.clear();
  c.failing.clear();
  EXPECT_EQ(nullptr, url_perform(u, op, &c));  // both paused now
  EXPECT_TRUE(c.hosts.empty());
  url_free(u);
}

TEST(UrlPerform, PauseDoublesToItsCapAndSuccessHalvesIt) {
  url_t *u = url_create("h:1");
  Calls c;
  c.failing = {"h"};
  const int want[] = {20, 40, 80, 160, 300, 300};
  for (int w : want) {
    u->blocked_until = 0;  // the pause is over
    EXPECT_EQ(nullptr, url_perform(u, op, &c));
    EXPECT_EQ(w, u->blocked_for);
    EXPECT_EQ(URL_CIRCUIT_OPEN, u->circuit_state);
  }
  c.failing.clear();
  const int halves[] = {150, 75, 37, 18, 9, 9};
  for (int w : halves) {
    u->blocked_until = 0;
    EXPECT_EQ(u, url_perform(u, op, &c));
    EXPECT_EQ(w, u->blocked_for);
    EXPECT_EQ(URL_CIRCUIT_CLOSED, u->circuit_state);
  }
  url_free(u);
}

}  // namespace
