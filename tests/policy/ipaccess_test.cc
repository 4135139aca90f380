// IP ranges and access lists: whole and partial prefix bytes, both families, list texts split at
// blanks or commas, host names (loopback names and a scripted resolver), entries dropped for a
// bad width or an unknown name, PERMIT_LOCALHOST and the general IP_DENY / IP_ALLOW lists read
// from a configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netdb.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "policy/ipaccess.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/ipaddr_fixture.h"

namespace {

// A socket address record from numeric text (IPv4 or IPv6).
struct Addr {
  explicit Addr(const char *text) {
    ipaddr_init(&rec);
    EXPECT_TRUE(test_ipaddr_set(&rec, text)) << text;
  }
  ~Addr() { ipaddr_free(&rec); }
  Addr(const Addr &) = delete;
  Addr &operator=(const Addr &) = delete;
  const kiv_ipaddr_t *a() const { return &rec; }
  kiv_ipaddr_t rec;
};

struct List {
  explicit List(const char *text) { accessaddr_parse_to_pbuf(text, &list); }
  ~List() { pbuf_free(list); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  pbuf_t *list = nullptr;
};

class IpAccess : public ConfTest {
 protected:
  void TearDown() override {
    ipaccess_cleanup();
    ConfTest::TearDown();
  }
  void General(const std::string &text) {
    ASSERT_NE(build(text), nullptr);
    ipaccess_refresh(conf_);
  }
};

// The names this program resolves: gw.example has an IPv4 and an IPv6 address; every other name
// is unknown. No test asks the DNS ("localhost" is resolved without it).
int g_lookups = 0;
int ScriptedResolver(const char *host, struct addrinfo **res) {
  g_lookups++;
  if (strcmp(host, "gw.example") != 0) return EAI_NONAME;
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *v4 = nullptr, *v6 = nullptr;
  if (getaddrinfo("192.0.2.10", nullptr, &hints, &v4) != 0) return EAI_FAIL;
  if (getaddrinfo("2001:db8::10", nullptr, &hints, &v6) != 0) {
    freeaddrinfo(v4);
    return EAI_FAIL;
  }
  v4->ai_next = v6;
  *res = v4;
  return 0;
}

class ScriptedNames : public testing::Environment {
 public:
  void SetUp() override { ipaccess_set_resolver(ScriptedResolver); }
  void TearDown() override { ipaccess_set_resolver(nullptr); }
};
const testing::Environment *const g_names = testing::AddGlobalTestEnvironment(new ScriptedNames);

TEST(IpAccessList, RangesAndListTexts) {
  struct Case {
    const char *list, *addr;
    bool ok;
  } const cases[] = {
      {"10.1.0.0/16 192.168.1.1", "10.1.255.7", true},
      {"10.1.0.0/16 192.168.1.1", "192.168.1.1", true},
      {"10.1.0.0/16 192.168.1.1", "10.2.0.1", false},
      {"10.1.0.0/16 192.168.1.1", "192.168.1.2", false},
      // A width that ends inside a byte compares the top bits of that byte.
      {"10.0.0.0/12", "10.15.255.255", true},
      {"10.0.0.0/12", "10.16.0.0", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      // Without a blank the commas split; with one, only the blanks do, and "10.0.0.1," is no
      // address at all.
      {"::1/128,10.0.0.1", "10.0.0.1", true},
      {"::1/128,10.0.0.1", "::1", true},
      {"10.0.0.1, 10.0.0.2", "10.0.0.1", false},
      {"10.0.0.1, 10.0.0.2", "10.0.0.2", true},
      // After the last blank the rest is split at its commas; blanks in a row are one.
      {"10.0.0.1 10.0.0.2,10.0.0.3", "10.0.0.3", true},
      {"10.0.0.1 10.0.0.2,10.0.0.3", "10.0.0.1", true},
      {"10.0.0.1   10.0.0.2", "10.0.0.2", true},
      {"10.0.0.1\t10.0.0.2", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.0", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      // Width 0 takes the whole family, and only it.
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", false},
      {"2001:db8::/32", "2001:db8:ffff::7", true},
      {"2001:db8::/32", "2001:db9::7", false},
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      // An IPv4 peer on an IPv6 socket is its IPv4 address.
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},
      // An IPv4-mapped entry is the IPv4 range it names, for peers of either socket.
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.255.0.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:10.0.0.0/104", "2001:db8::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.8", false},
      {"::ffff:0.0.0.0/96", "203.0.113.9", true},
      {"::ffff:10.0.0.0/108", "10.15.0.1", true},
      {"::ffff:10.0.0.0/108", "10.16.0.1", false},
      {"::ffff:10.0.0.0/129", "10.0.0.0", false},
      {"", "127.0.0.1", false},
      // A host name stands for each of its addresses, with the entry's width.
      {"localhost", "127.0.0.1", true},
      {"localhost", "::1", true},
      {"localhost", "127.0.0.2", false},
      {"LOCALHOST/8", "127.200.0.1", true},
      {"gw.example/24", "192.0.2.99", true},
      {"gw.example/24", "2001:dbf::1", true},
      {"gw.example/24", "192.0.3.1", false},
      {"gw.example", "2001:db8::10", true},
      {"gw.example", "2001:db8::11", false},
      // An unknown name is dropped and the rest stands.
      {"no-such-host 127.0.0.2", "127.0.0.2", true},
      // A bad width drops its entry: neither a sign, nor nothing, nor a number larger than the
      // address (as 0 or unchecked it would take the whole family).
      {"10.0.0.0/-0", "10.200.0.1", false},
      {"10.0.0.0/+0", "10.200.0.1", false},
      {"10.0.0.0/x 10.0.0.1", "10.200.0.1", false},
      {"10.0.0.0/x 10.0.0.1", "10.0.0.1", true},
      {"10.0.0.0/", "10.0.0.0", false},
      {"10.0.0.0/8/8", "10.0.0.0", false},
      {"10.0.0.0/33", "10.0.0.0", false},
      {"::/129", "::", false},
      {"10.0.0.0/4294967296", "10.200.0.1", false},
      {"::/4294967296", "2001:db8::1", false},
      // A width too large for one address of a name drops the whole name.
      {"localhost/64", "::1", false},
      {"/8", "10.0.0.0", false},
      // Only the full dotted form is an IPv4 address.
      {"10.1", "10.0.0.1", false},
      {"167772161", "10.0.0.1", false},
  };
  for (const Case &k : cases) {
    List l(k.list);
    EXPECT_EQ(ipaccess_isok(l.list, Addr(k.addr).a()), k.ok) << k.list << " / " << k.addr;
  }
  EXPECT_FALSE(ipaccess_isok(nullptr, Addr("127.0.0.1").a()));
  EXPECT_FALSE(ipaccess_isok(nullptr, nullptr));
}

// A checked parse names the first entry it dropped, as written, and keeps the rest.
TEST(IpAccessList, ACheckedParseNamesTheFirstDroppedEntry) {
  struct Case {
    const char *text;
    int rc;
    const char *bad;
    const char *admitted;
  } const cases[] = {
      {"10.0.0.0/8 ::ffff:192.0.2.0/120", 0, "", "192.0.2.9"},
      {"10.0.0.0/8 10.0.0.0/z no-such-host", -1, "10.0.0.0/z", "10.1.1.1"},
      {"no-such-host,127.0.0.2", -1, "no-such-host", "127.0.0.2"},
      {"127.0.0.2 10.0.0.0/33", -1, "10.0.0.0/33", "127.0.0.2"},
      {"10.1 127.0.0.2", -1, "10.1", "127.0.0.2"},
      {"", 0, "", nullptr},
  };
  for (const Case &k : cases) {
    pbuf_t *list = nullptr;
    vbuf_t bad;
    vbuf_init0(&bad);
    EXPECT_EQ(accessaddr_parse_checked(k.text, &list, &bad), k.rc) << k.text;
    EXPECT_STREQ(vbuf_notnull(&bad), k.bad) << k.text;
    if (k.admitted != nullptr) {
      EXPECT_TRUE(ipaccess_isok(list, Addr(k.admitted).a())) << k.text;
    }
    vbuf_freeptr(&bad);
    pbuf_free(list);
  }
}

// An IP_DENY that cannot be read whole keeps what was denied before beside what it could read;
// one read whole replaces the list.
TEST_F(IpAccess, AnUnreadableDenyEntryKeepsTheDeniedAddresses) {
  General("IP_DENY=192.0.2.0/24\n");
  General("IP_DENY=192.0.2.0/24x 198.51.100.7\n");
  EXPECT_TRUE(ipaccess_globally_denied(Addr("192.0.2.9").a()));
  EXPECT_TRUE(ipaccess_globally_denied(Addr("198.51.100.7").a()));
  EXPECT_FALSE(ipaccess_globally_denied(Addr("203.0.113.1").a()));
  vbuf_t bad;
  vbuf_init0(&bad);
  EXPECT_EQ(ipaccess_deny_readable(conf_, &bad), -1);
  EXPECT_STREQ(vbuf_notnull(&bad), "192.0.2.0/24x");
  General("IP_DENY=198.51.100.7\n");
  EXPECT_FALSE(ipaccess_globally_denied(Addr("192.0.2.9").a()));
  EXPECT_EQ(ipaccess_deny_readable(conf_, &bad), 0);
  vbuf_freeptr(&bad);
}

// The drops are logged with the whole list text; texts that cannot be names never reach the
// resolver; a peer record too short for the width matches nothing.
TEST(IpAccessList, DroppedEntriesAreLoggedAndOddTextsAskNoResolver) {
  LogLines log;
  g_lookups = 0;
  {
    List l("10.0.0.1, 10.0.0.2");
    List w("10.0.0.0/x 10.0.0.1");
    List n("no-such-host,127.0.0.2");
  }
  EXPECT_EQ(g_lookups, 1);  // no-such-host only
  EXPECT_EQ(log.count("ERROR    accessaddr_parse_to_pbuf: Invalid format: 10.0.0.1, 10.0.0.2.\n"),
            1);
  EXPECT_EQ(log.count("ERROR    accessaddr_parse_to_pbuf: Invalid format: 10.0.0.0/x 10.0.0.1.\n"),
            1);
  EXPECT_EQ(log.count("ipaccess_add: getaddrinfo host `no-such-host' failed"), 1);
  EXPECT_EQ(log.count("Invalid format: no-such-host,127.0.0.2.\n"), 1);

  List l("10.0.0.0/16");
  Addr shortrec("10.0.0.1");
  shortrec.rec.addrlen = offsetof(struct sockaddr_in, sin_addr) + 1;  // one address byte
  EXPECT_FALSE(ipaccess_isok(l.list, shortrec.a()));
  shortrec.rec.addrlen = sizeof(struct sockaddr_in);
  EXPECT_TRUE(ipaccess_isok(l.list, shortrec.a()));
}

// A connector's ACCESS values: each one is a whole list text.
TEST(IpAccessList, EveryValueIsAListText) {
  pbuf_t values;
  pbuf_init(&values, 4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  for (const char *text : {"127.0.0.2 127.0.0.3", "10.0.0.1,10.0.0.2", "", "192.168.0.0/16"}) {
    vbuf_t *v = vbuf_create(16, 16);
    vbuf_append(v, text);
    pbuf_append(&values, v);
  }
  pbuf_t *list = nullptr;
  ipaccess_parse_vbufs(&values, &list);
  for (const char *ok : {"127.0.0.2", "127.0.0.3", "10.0.0.1", "10.0.0.2", "192.168.7.7"})
    EXPECT_EQ(ipaccess_isok(list, Addr(ok).a()), true) << ok;
  EXPECT_EQ(ipaccess_isok(list, Addr("127.0.0.1").a()), false);
  pbuf_free(list);
  pbuf_destroy(&values);
}

TEST_F(IpAccess, GeneralListsAndPermitLocalhost) {
  // The entries with a bad width or an unknown name are dropped, the rest of their text stands.
  General("IP_DENY=127.0.0.0/8 10.9.9.9 10.0.0.0/z\nIP_DENY=192.0.2.0/24\n"
          "IP_ALLOW=198.51.100.7,::1,gw.example,no-such-host\nIP_ALLOW=0.0.0.0/\n"
          "PERMIT_LOCALHOST=1\n");
  List access("10.0.0.0/8");
  struct Case {
    const char *addr;
    bool denied, allowed, access_ok;
  } const cases[] = {
      // PERMIT_LOCALHOST opens the connector's list to 127.0.0.1, but IP_DENY still holds it.
      {"127.0.0.1", true, false, true},
      {"127.0.0.5", true, false, false},
      {"::1", false, true, true},
      {"10.9.9.9", true, false, true},
      {"192.0.2.200", true, false, false},
      {"198.51.100.7", false, true, false},
      {"10.1.2.3", false, false, true},
      {"192.0.2.10", true, true, false},
      {"2001:db8::10", false, true, false},
      {"203.0.113.1", false, false, false},
  };
  for (const Case &k : cases) {
    Addr a(k.addr);
    EXPECT_EQ(ipaccess_globally_denied(a.a()), k.denied) << k.addr;
    EXPECT_EQ(ipaccess_globally_allowed(a.a()), k.allowed) << k.addr;
    EXPECT_EQ(ipaccess_isok(access.list, a.a()), k.access_ok) << k.addr;
  }

  // A refresh replaces the lists and the switch.
  General("IP_ALLOW=127.0.0.1\n");
  Addr local("127.0.0.1");
  EXPECT_EQ(ipaccess_globally_denied(local.a()), false);
  EXPECT_EQ(ipaccess_globally_allowed(local.a()), true);
  EXPECT_EQ(ipaccess_isok(access.list, local.a()), false);
  ipaccess_cleanup();
  EXPECT_EQ(ipaccess_globally_allowed(local.a()), false);
}

// A refresh without a configuration reads the current one, never an empty one.
TEST_F(IpAccess, RefreshWithoutAConfigurationReadsTheCurrentOne) {
  ASSERT_NE(build("IP_DENY=192.0.2.0/24\nIP_ALLOW=198.51.100.7\nPERMIT_LOCALHOST=1\n"), nullptr);
  dynconf3_use(conf_);
  conf_ = nullptr;  // current now: freed with the module
  ipaccess_refresh(nullptr);
  EXPECT_EQ(ipaccess_globally_denied(Addr("192.0.2.9").a()), true);
  EXPECT_EQ(ipaccess_globally_allowed(Addr("198.51.100.7").a()), true);
  List none("");
  EXPECT_EQ(ipaccess_isok(none.list, Addr("127.0.0.1").a()), true);
}

}  // namespace
