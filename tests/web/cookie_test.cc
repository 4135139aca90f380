// Cookie jar: parsing Set-Cookie and Cookie field values (the state table, skipped attributes,
// several pairs per field), the domain rules, updates and expiry, and the Cookie and Set-Cookie
// lines written from a jar.
#include <string>

#include <gtest/gtest.h>

#include "base/thread/deadline.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httptype.h"
#include "web/rfc822.h"

namespace {

slice_t sl(const char *s) { return slice_from_str(s); }

// Copies by length and does not rely on a terminating zero.
std::string str(const vbuf_t &v) { return std::string(v.ptr, v.len); }

struct Jar {
  Jar() : jar(cookiejar_create()) {}
  ~Jar() { cookiejar_free(jar); }
  // The destructor frees the jar, so a copied wrapper would free it a second time.
  Jar(const Jar &) = delete;
  Jar &operator=(const Jar &) = delete;
  // The cookie still belongs to the jar. A caller may free it only after cookiejar_remove has
  // taken it out.
  cookie_t *at(int i) const { return static_cast<cookie_t *>(pbuf_getat(jar->cookies, i)); }
  int size() const { return pbuf_size(jar->cookies); }
  // Every cookie as "name=value domain path v<version> f<flags>", " | " between them.
  std::string dump() const {
    std::string s;
    for (int i = 0; i < size(); ++i) {
      const cookie_t *c = at(i);
      if (!s.empty()) s += " | ";
      s += str(c->name) + "=" + str(c->value) + " " + str(c->domain) + " " + str(c->path) + " v" +
           std::to_string(c->version) + " f" + std::to_string(c->flags);
    }
    return s;
  }
  cookiejar_t *jar;
};

struct ParseCase {
  const char *name;
  // A comma starts a new cookie. After a semicolon comes either an attribute or, if the name is
  // unknown and has a value, another pair. $Path and $Domain apply to the pair before them, a
  // leading $Version to all pairs that follow.
  const char *text;
  const char *host;
  // Without a Path attribute the cookie takes this path up to its last slash, after the query is
  // cut off: /x/send?to=/y/z gives /x/. A path with no slash is kept whole.
  const char *path;
  // The flags add up: 1 for Discard, 2 for Secure, 4 for an accepted Domain, 8 for Max-Age.
  // Discard with Secure thus shows f3. An empty string means that nothing was stored.
  const char *jar;  // dump() afterwards
};

const ParseCase kParseCases[] = {
    {"path and max-age", "sid=abc; Path=/; Max-Age=60", "api.example.com", "/api/v1/send",
     "sid=abc api.example.com / v0 f8"},
    {"default path is the request directory", "sid=abc", "api.example.com", "/api/v1/send",
     "sid=abc api.example.com /api/v1/ v0 f0"},
    {"default path ignores the query", "sid=abc", "h", "/x/send?to=/y/z", "sid=abc h /x/ v0 f0"},
    {"default path without a slash", "sid=abc", "h", "send", "sid=abc h send v0 f0"},
    {"domain with a leading dot and two labels", "sid=abc; Domain=.example.com", "www.example.com",
     "/", "sid=abc .example.com / v0 f4"},
    {"domain without a leading dot", "sid=abc; Domain=example.com", "www.example.com", "/", ""},
    {"domain without a second dot", "sid=abc; Domain=.com", "www.example.com", "/", ""},
    {"domain two labels above the host", "sid=abc; Domain=.example.com", "a.b.example.com", "/",
     ""},
    {"refused domain keeps the cookies before", "a=1, b=2; Domain=.com", "www.example.com", "/",
     "a=1 www.example.com / v0 f0"},
    {"ends with Secure", "a=1; Secure", "h", "/", "a=1 h / v0 f2"},
    {"ends with HttpOnly", "a=1; Secure; HttpOnly", "h", "/", "a=1 h / v0 f2"},
    {"Discard and Secure before more attributes", "a=1; Discard; Secure; Path=/p", "h", "/",
     "a=1 h /p v0 f3"},
    {"Expires date with its comma is skipped", "sid=abc; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
     "h", "/", "sid=abc h / v0 f0"},
    {"skipped attributes before known ones",
     "sid=abc; SameSite=Lax; Comment=\"x, y\"; Port=\"80,8080\"; Path=/s", "h", "/",
     "sid=abc h /s v0 f0"},
    {"two cookies split by a comma", "a=1; Path=/, b=2", "h", "/", "a=1 h / v0 f0 | b=2 h / v0 f0"},
    {"two pairs of a Cookie field", "a=1; b=2", "h", "/", "a=1 h / v0 f0 | b=2 h / v0 f0"},
    {"$Version, one pair and $Path", "$Version=\"1\"; sess=\"x\"; $Path=\"/app\"", "h", "/",
     "sess=x h /app v1 f0"},
    {"two pairs after $Version keep the version",
     "$Version=1; a=1; $Path=/; b=2; $Domain=.example.com", "www.example.com", "/",
     "a=1 www.example.com / v1 f0 | b=2 .example.com / v1 f4"},
    {"quoted value", "a=\"x y;z\"; Path=/", "h", "/", "a=x y;z h / v0 f0"},
    {"unterminated quoted value", "a=\"x y", "h", "/", ""},
    {"no value before the semicolon", "a=; b=2", "h", "/", ""},
    {"garbage after a name", "a b", "h", "/", ""},
    {"garbage after a quoted value", "a=\"1\"x, b=2", "h", "/", ""},
    {"name without value", "a", "h", "/", ""},
    {"huge max-age", "a=1; Max-Age=999999999999999999999999", "h", "/", "a=1 h / v0 f8"},
    {"blanks around the equals sign", "a = 1 ; Path = /q", "h", "/", "a=1 h /q v0 f0"},
};

TEST(CookieParse, Table) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.name);
    Jar jar;
    // A malformed pair ends the parse. In "a=; b=2" and in the case with garbage after a quoted
    // value, the well-formed b=2 behind it is not stored either.
    cookieparse(jar.jar, sl(c.text), sl(c.host), sl(c.path));
    EXPECT_EQ(c.jar, jar.dump()) << c.text;
  }
  cookieparse(nullptr, sl("a=1"), sl("h"), sl("/"));  // no jar: nothing
}

TEST(CookieParse, MaxAgeSetsTheExpiryAhead) {
  Jar jar;
  time_t before = get_timing_secs(nullptr);
  cookieparse(jar.jar, sl("sid=abc; Path=/; Max-Age=60"), sl("h"), sl("/"));
  ASSERT_EQ(1, jar.size());
  // The clock is read on both sides of the parse, so the expiry must lie between the two readings
  // plus 60. A second that turns over in between does not break the test.
  EXPECT_GE(jar.at(0)->vp, before + 60);
  EXPECT_LE(jar.at(0)->vp, get_timing_secs(nullptr) + 60);
}

TEST(CookieDomain, MatchRules) {
  struct {
    const char *domain, *host;
    // A dotted domain matches itself or a host with one more label, not the bare example.com. An
    // undotted domain matches only the equal host, so badexample.com is no suffix hit. An empty
    // domain matches nothing.
    int match;
  } cases[] = {
      {".example.com", "www.example.com", 1}, {".example.com", "a.b.example.com", 0},
      {".example.com", ".example.com", 1},    {"example.com", "example.com", 1},
      {"example.com", "badexample.com", 0},   {"example.com", "www.example.com", 0},
      {"", "example.com", 0},                 {".example.com", "example.com", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.match, cookie_domain_match(sl(c.domain), sl(c.host))) << c.domain << " " << c.host;
}

TEST(CookieJar, SameNameDomainAndPathUpdatesInPlace) {
  Jar jar;
  cookieparse(jar.jar, sl("a=1; Path=/, b=1"), sl("h"), sl("/"));
  // The explicit Path=/ makes the key equal to that of the first cookie although the request path
  // is now /x. The cookie keeps its place in the list and takes the new value and the Max-Age
  // flag.
  cookieparse(jar.jar, sl("a=2; Path=/; Max-Age=60"), sl("h"), sl("/x"));
  EXPECT_EQ("a=2 h / v0 f8 | b=1 h / v0 f0", jar.dump());
  // Another path means another key, so this one is added beside the first a.
  cookieparse(jar.jar, sl("a=3; Path=/other"), sl("h"), sl("/"));
  EXPECT_EQ(3, jar.size());
}

// Past a few cookies the jar finds duplicates through its key set: updates, expiry and removal
// must keep that set in step with the list.
TEST(CookieJar, LargeJarUpdatesExpiresAndRemovesInStep) {
  Jar jar;
  std::string field;
  for (int i = 0; i < 20; ++i) field += "c" + std::to_string(i) + "=1; ";
  cookieparse(jar.jar, sl(field.c_str()), sl("h"), sl("/"));
  ASSERT_EQ(20, jar.size());
  // The comma limits Max-Age=0 to c19. Both cookies are updated in place, and the passed one still
  // counts until cookiejar_expire runs, hence 20.
  cookieparse(jar.jar, sl("c3=2, c19=2; Max-Age=0"), sl("h"), sl("/"));
  ASSERT_EQ(20, jar.size());
  EXPECT_EQ("2", str(jar.at(3)->value));
  EXPECT_EQ("2", str(jar.at(19)->value));

  cookiejar_expire(jar.jar);  // c19 goes
  EXPECT_EQ(19, jar.size());
  // If the key of the expired c19 were still in the set, this would be taken for an update.
  // Instead a new cookie is added at the end, at index 19, and flags 0 shows that nothing of the
  // old Max-Age is left.
  cookieparse(jar.jar, sl("c19=3"), sl("h"), sl("/"));
  ASSERT_EQ(20, jar.size());
  EXPECT_EQ("c19", str(jar.at(19)->name));
  EXPECT_EQ("3", str(jar.at(19)->value));
  EXPECT_EQ(0, jar.at(19)->flags);

  cookie_t *c0 = jar.at(0);
  // Removal only unlinks the cookie; freeing it is then up to the caller. The others move up by
  // one, so the new c0 lands at index 19.
  cookiejar_remove(jar.jar, c0);
  cookie_free(c0);
  cookieparse(jar.jar, sl("c0=4"), sl("h"), sl("/"));
  EXPECT_EQ(20, jar.size());
  EXPECT_EQ("4", str(jar.at(19)->value));
}

TEST(CookieJar, ExpiryPassRemovesPassedCookies) {
  Jar jar;
  cookieparse(jar.jar, sl("gone=1; Max-Age=0, kept=1; Max-Age=60, plain=1"), sl("h"), sl("/"));
  ASSERT_EQ(3, jar.size());
  // Max-Age=0 counts as passed at once, within the same second.
  EXPECT_EQ(1, cookie_isexpired(jar.at(0)));
  cookiejar_expire(jar.jar);
  EXPECT_EQ("kept=1 h / v0 f8 | plain=1 h / v0 f0", jar.dump());

  cookie_t *taken = jar.at(0);
  cookiejar_remove(jar.jar, taken);
  EXPECT_EQ(1, jar.size());
  cookie_free(taken);
  cookiejar_expire(nullptr);
}

class CookieFormat : public ::testing::Test {
 protected:
  CookieFormat() {
    http_request_init(&req_);
    vbuf_init0(&out_);
  }
  ~CookieFormat() override {
    http_request_destroy(&req_);
    vbuf_freeptr(&out_);
  }
  std::string request(const char *host, const char *url) {
    vbuf_set_slice(&req_.host, sl(host));
    vbuf_set_slice(&req_.url, sl(url));
    // Each call starts from empty output, so the result holds only the lines of that request.
    vbuf_init(&out_);
    cookie_appendformatted(jar_.jar, &req_, &out_);
    return str(out_);
  }
  std::string reply(const char *hostfield, const char *url) {
    // Clearing the fields lets a null hostfield mean a request without any Host field, which is a
    // different case from an empty one.
    pbuf_clear(req_.headers);
    if (hostfield != nullptr) rfc822_addfield(req_.headers, sl("host"), sl(hostfield));
    vbuf_set_slice(&req_.url, sl(url));
    vbuf_init(&out_);
    cookie_appendformattedreply(jar_.jar, &req_, &out_);
    return str(out_);
  }
  Jar jar_;
  http_request_t req_;
  vbuf_t out_;
};

TEST_F(CookieFormat, RequestCarriesMatchingCookiesQuoted) {
  cookieparse(jar_.jar, sl("sid=abc; Path=/api; Max-Age=60"), sl("gw.example.com"),
              sl("/api/login"));
  cookieparse(jar_.jar, sl("lang=en; Domain=.example.com; Path=/"), sl("gw.example.com"),
              sl("/"));
  EXPECT_EQ("Cookie: sid=\"abc\";lang=\"en\";$Domain=\".example.com\"\r\n",
            request("gw.example.com", "/api/v1/send"));
  EXPECT_EQ("Cookie: lang=\"en\";$Domain=\".example.com\"\r\n",
            request("gw.example.com", "/other"));
  EXPECT_EQ("Cookie: lang=\"en\";$Domain=\".example.com\"\r\n",
            request("www.example.com", "/api/v1/send"));
  EXPECT_EQ("", request("gw.example.org", "/api/v1/send"));
}

TEST_F(CookieFormat, HigherVersionsGoFirstInTheirOwnLine) {
  cookieparse(jar_.jar, sl("old=0; Path=/"), sl("h"), sl("/"));
  cookieparse(jar_.jar, sl("$Version=\"1\"; new=\"1\"; $Path=\"/\""), sl("h"), sl("/"));
  // The version 1 cookie was stored last but comes first, and only its line opens with $Version.
  EXPECT_EQ("Cookie: $Version=\"1\";new=\"1\"\r\nCookie: old=\"0\"\r\n", request("h", "/x"));
}

TEST_F(CookieFormat, ReplyRepeatsClientCookiesForTheHostField) {
  cookieparse(jar_.jar, sl("$Version=\"1\"; sess=\"x\"; $Path=\"/\""), sl("gw.example.com"),
              sl("/bin/send"));
  cookieparse(jar_.jar, sl("t=1; Max-Age=0"), sl("gw.example.com"), sl("/"));
  // The port in the Host field is ignored for the match. Values go out unquoted, and t is written
  // with Version=1 although it was stored without a version. Its passed expiry goes out as
  // Max-Age=0, since no expiry pass has removed it.
  EXPECT_EQ("Set-Cookie: sess=x;Version=1\r\nSet-Cookie: t=1;Version=1;Max-Age=0\r\n",
            reply("gw.example.com:8080", "/bin/send"));
  EXPECT_EQ("", reply("other.example.com", "/bin/send"));
  EXPECT_EQ("", reply(nullptr, "/bin/send"));
  EXPECT_EQ("", reply("", "/bin/send"));
}

}  // namespace
