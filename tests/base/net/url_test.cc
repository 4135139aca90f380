// URLs: parsing (schemes, user and password, IPv6, alternatives) and failover with the circuit
// breaker.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/log/repeat.h"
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
    {"http://dave:pa@ss:w@h:82/a?to=x@y", true, "h", "82", "/a?to=x@y", "dave", "pa@ss:w", 0},
    {"http://h:82/a?to=x@y", true, "h", "82", "/a?to=x@y", "", "", 0},
    {"h/users/@me", true, "h", "", "/users/@me", "", "", 0},
    {"frank@h/x@y", true, "h", "", "/x@y", "frank", "", 0},
    {"a@b.example:pw@h", true, "h", "", "/", "a@b.example", "pw", 0},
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

// A copy stands on its own: every field and alternative, usable after the original is gone.
TEST(UrlParse, CopyKeepsFieldsAndAlternatives) {
  EXPECT_EQ(nullptr, url_dup(nullptr));
  url_t *u = url_create("https://bob:pw@|a.example:1|b.example:2|RR");
  ASSERT_NE(nullptr, u);
  url_t *copy = url_dup(u);
  url_free(u);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(1, copy->ssl);
  EXPECT_TRUE(copy->flags & URL_FLAG_ROUNDROBIN);
  EXPECT_EQ("bob", str(copy->username));
  EXPECT_EQ("pw", str(copy->password));
  EXPECT_EQ("a.example", str(copy->host));
  ASSERT_EQ(2, pbuf_size(&copy->alternatives));
  EXPECT_EQ("b.example", str(static_cast<url_t *>(pbuf_getat(&copy->alternatives, 1))->host));
  EXPECT_EQ("2", str(static_cast<url_t *>(pbuf_getat(&copy->alternatives, 1))->port));
  url_free(copy);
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

// Every log line of parsing, printing and failing addresses, with the masking of address texts,
// for passwords holding each character that could end a password early.
struct SecretCase {
  const char *written;  // the password as written in the address
  const char *stored;   // as parsed (percent-decoded)
};

const SecretCase kSecrets[] = {
    {"Alpha7/Bravo8", "Alpha7/Bravo8"},
    {"Alpha7|Bravo8", "Alpha7|Bravo8"},
    {"Alpha7@Bravo8", "Alpha7@Bravo8"},
    {"Alpha7:Bravo8", "Alpha7:Bravo8"},
    {"Alpha7/|@:Bravo8", "Alpha7/|@:Bravo8"},
    {"Alpha7%2FBravo8%7C%40", "Alpha7/Bravo8|@"},
    {"Alpha7/Bravo8%3F", "Alpha7/Bravo8?"},
};

struct AddressForm {
  const char *before, *after;  // the address is before + "u:" + password + after
  const char *host, *path;
  bool alternatives;           // the password sits in an alternative
};

const AddressForm kForms[] = {
    {"http://", "@gw.example/x", "gw.example", "/x", false},
    {"", "@gw.example:2775", "gw.example", "/", false},
    {"https://", "@[::1]:8443/x", "::1", "/x", false},
    {"mysql://", "@db/kiv?opt=a@b", "db", "/kiv?opt=a@b", false},
    {"|http://", "@a.example:1|b.example:2", "a.example", "/", true},
};

TEST(UrlParse, NoLogLineShowsThePassword) {
  logserver_alloc();
  periodic_init();
  int saved = thread_loglevel;
  thread_loglevel = XLOG_DEBUG2;
  logstdout = 1;
  for (const SecretCase &c : kSecrets) {
    for (const AddressForm &f : kForms) {
      // Within a list of alternatives a bare "|" ends the alternative: it must be written %7C.
      if (f.alternatives && strchr(c.written, '|')) continue;
      std::string text = std::string(f.before) + "u:" + c.written + f.after;
      SCOPED_TRACE(text);
      periodic_clear();  // each case logs its own first failure
      periodic_init();
      testing::internal::CaptureStdout();
      url_t *u = url_create(text.c_str());
      ASSERT_NE(nullptr, u);
      url_t *one = f.alternatives ? static_cast<url_t *>(pbuf_getat(&u->alternatives, 0)) : u;
      ASSERT_NE(nullptr, one);
      EXPECT_EQ(c.stored, str(one->password));
      EXPECT_EQ("u", str(one->username));
      EXPECT_EQ(f.host, str(one->host));
      EXPECT_EQ(f.path, str(one->path));
      vbuf_t shown;
      vbuf_init0(&shown);
      url_mask_userinfo(slice_from_str(text.c_str()), &shown);
      xlog(XLOG_WARNING, "masked `%s'\n", vbuf_notnull(&shown));
      EXPECT_NE(nullptr, strstr(vbuf_notnull(&shown), "***@")) << vbuf_notnull(&shown);
      vbuf_freeptr(&shown);
      url_perform(u, failing_op, nullptr);
      url_free(u);
      logserver_flush();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(std::string::npos, out.find("password `***'")) << out;
      EXPECT_NE(std::string::npos, out.find("is not working correctly")) << out;
      EXPECT_NE(std::string::npos, out.find("masked `")) << out;
      EXPECT_EQ(std::string::npos, out.find("Alpha7")) << out;
      EXPECT_EQ(std::string::npos, out.find("Bravo8")) << out;
    }
  }
  logstdout = 0;
  thread_loglevel = saved;
  periodic_clear();
  logserver_free();
}

// The masking of address texts hides what the parser takes as user information, and nothing
// else.
TEST(UrlParse, MaskingHidesTheUserInformationOnly) {
  struct {
    const char *text, *shown;
  } cases[] = {
      {"https://alice:s3cret@gw.example/x", "https://***@gw.example/x"},
      {"u:pa/ss@h/x", "***@h/x"},
      {"carol@h", "***@h"},
      {"h:82/a?to=x@y", "h:82/a?to=x@y"},
      {"h/users/@me", "h/users/@me"},
      {"[::1]:80/x@y", "[::1]:80/x@y"},
      {"|http://bob:hunter2@a:1|c:d@b:2|RR", "|http://***@a:1|***@b:2|RR"},
      {"", ""},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    url_mask_userinfo(slice_from_str(c.text), &v);
    EXPECT_EQ(c.shown, str(v)) << c.text;
    vbuf_freeptr(&v);
  }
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

// A paused address is skipped while another one can be tried; when every address is paused, the
// one whose pause ends first is tried (once), so a caller never fails without an attempt.
TEST(UrlPerform, PausedAddressesAreSkippedUnlessAllArePaused) {
  struct Case {
    const char *text;
    std::vector<std::string> paused;  // host -> paused, ending in list order (first ends first)
    std::vector<std::string> failing;
    std::vector<std::string> tried;
    const char *answered;             // null: none
  } const cases[] = {
      {"|a:1|b:2", {"a"}, {}, {"b"}, "b"},
      {"|a:1|b:2", {"a"}, {"b"}, {"b"}, nullptr},
      {"|a:1|b:2|c:3", {"c", "a", "b"}, {}, {"c"}, "c"},
      {"|a:1|b:2|c:3", {"b", "c", "a"}, {"b"}, {"b"}, nullptr},
      {"h:1", {"h"}, {}, {"h"}, "h"},
      {"h:1", {"h"}, {"h"}, {"h"}, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    url_t *u = url_create(k.text);
    ASSERT_NE(nullptr, u);
    const time_t now = get_timing_secs(nullptr);
    for (size_t i = 0; i < k.paused.size(); i++) {
      for (int a = -1; a < pbuf_size(&u->alternatives); a++) {
        url_t *one = a < 0 ? u : static_cast<url_t *>(pbuf_getat(&u->alternatives, a));
        if (str(one->host) != k.paused[i]) continue;
        one->circuit_state = URL_CIRCUIT_OPEN;
        one->blocked_until = now + 100 + static_cast<time_t>(i) * 10;
      }
    }
    Calls c;
    c.failing = k.failing;
    url_t *got = url_perform(u, op, &c);
    EXPECT_EQ(k.tried, c.hosts);
    if (k.answered == nullptr) {
      EXPECT_EQ(nullptr, got);
    } else {
      ASSERT_NE(nullptr, got);
      EXPECT_EQ(k.answered, str(got->host));
      EXPECT_EQ(URL_CIRCUIT_CLOSED, got->circuit_state);
    }
    url_free(u);
  }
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
