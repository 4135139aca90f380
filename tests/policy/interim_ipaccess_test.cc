// The numeric IP access checks: ranges with whole and partial prefix bytes, list texts split at
// blanks or commas, both families, PERMIT_LOCALHOST and the general IP_DENY / IP_ALLOW lists read
// from a configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "policy/ipaccess.h"
#include "tests/config/conf_fixture.h"

namespace {

// A socket address from numeric text (IPv4 or IPv6).
struct Addr {
  explicit Addr(const char *text) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
      sin6->sin6_family = AF_INET6;
    }
  }
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
  sockaddr_storage ss = {};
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

TEST(IpAccessList, RangesAndListTexts) {
  struct Case {
    const char *list, *addr;
    int ok;
  } const cases[] = {
      {"10.1.0.0/16 192.168.1.1", "10.1.255.7", 1},
      {"10.1.0.0/16 192.168.1.1", "192.168.1.1", 1},
      {"10.1.0.0/16 192.168.1.1", "10.2.0.1", 0},
      {"10.1.0.0/16 192.168.1.1", "192.168.1.2", 0},
      // A width that ends inside a byte compares the top bits of that byte.
      {"10.0.0.0/12", "10.15.255.255", 1},
      {"10.0.0.0/12", "10.16.0.0", 0},
      // Without a blank the commas split; with one, only the blanks do, and "10.0.0.1," is no
      // address at all.
      {"::1/128,10.0.0.1", "10.0.0.1", 1},
      {"::1/128,10.0.0.1", "::1", 1},
      {"10.0.0.1, 10.0.0.2", "10.0.0.1", 0},
      {"10.0.0.1, 10.0.0.2", "10.0.0.2", 1},
      // After the last blank the rest is split at its commas.
      {"10.0.0.1 10.0.0.2,10.0.0.3", "10.0.0.3", 1},
      {"10.0.0.1 10.0.0.2,10.0.0.3", "10.0.0.1", 1},
      // A malformed width is no width, never 0 (which would take the whole family): neither a
      // sign nor a number that does not fit an int.
      {"10.0.0.0/-0", "10.200.0.1", 0},
      {"10.0.0.0/+0", "10.200.0.1", 0},
      {"10.0.0.0/4294967296", "10.200.0.1", 0},
      {"::/4294967296", "2001:db8::1", 0},
      {"10.0.0.1/32", "10.0.0.1", 1},
      {"10.0.0.1/32", "10.0.0.0", 0},
      {"::1/128", "::1", 1},
      {"::1/128", "::2", 0},
      // Width 0 takes the whole family, and only it.
      {"0.0.0.0/0", "203.0.113.9", 1},
      {"0.0.0.0/0", "2001:db8::1", 0},
      {"::/0", "2001:db8::1", 1},
      {"2001:db8::/32", "2001:db8:ffff::7", 1},
      {"2001:db8::/32", "2001:db9::7", 0},
      {"127.0.0.2", "127.0.0.2", 1},
      {"127.0.0.2", "127.0.0.3", 0},
      // An IPv4 peer on an IPv6 socket is its IPv4 address.
      {"127.0.0.0/8", "::ffff:127.0.0.9", 1},
      {"not-an-address 127.0.0.2", "127.0.0.2", 1},
      {"", "127.0.0.1", 0},
  };
  for (const Case &k : cases) {
    List l(k.list);
    EXPECT_EQ(ipaccess_isok(l.list, Addr(k.addr).sa()), k.ok) << k.list << " / " << k.addr;
  }
  EXPECT_EQ(ipaccess_isok(nullptr, Addr("127.0.0.1").sa()), 0);
  EXPECT_EQ(ipaccess_isok(nullptr, nullptr), 0);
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
    EXPECT_EQ(ipaccess_isok(list, Addr(ok).sa()), 1) << ok;
  EXPECT_EQ(ipaccess_isok(list, Addr("127.0.0.1").sa()), 0);
  pbuf_free(list);
  pbuf_destroy(&values);
}

TEST_F(IpAccess, GeneralListsAndPermitLocalhost) {
  General("IP_DENY=127.0.0.0/8 10.9.9.9\nIP_DENY=192.0.2.0/24\nIP_ALLOW=198.51.100.7,::1\n"
          "PERMIT_LOCALHOST=1\n");
  List access("10.0.0.0/8");
  struct Case {
    const char *addr;
    int denied, allowed, access_ok;
  } const cases[] = {
      // PERMIT_LOCALHOST opens the connector's list to 127.0.0.1, but IP_DENY still holds it.
      {"127.0.0.1", 1, 0, 1},
      {"127.0.0.5", 1, 0, 0},
      {"::1", 0, 1, 1},
      {"10.9.9.9", 1, 0, 1},
      {"192.0.2.200", 1, 0, 0},
      {"198.51.100.7", 0, 1, 0},
      {"10.1.2.3", 0, 0, 1},
  };
  for (const Case &k : cases) {
    Addr a(k.addr);
    EXPECT_EQ(ipaccess_globally_denied(a.sa()), k.denied) << k.addr;
    EXPECT_EQ(ipaccess_globally_allowed(a.sa()), k.allowed) << k.addr;
    EXPECT_EQ(ipaccess_isok(access.list, a.sa()), k.access_ok) << k.addr;
  }

  // A refresh replaces the lists and the switch.
  General("IP_ALLOW=127.0.0.1\n");
  Addr local("127.0.0.1");
  EXPECT_EQ(ipaccess_globally_denied(local.sa()), 0);
  EXPECT_EQ(ipaccess_globally_allowed(local.sa()), 1);
  EXPECT_EQ(ipaccess_isok(access.list, local.sa()), 0);
  ipaccess_cleanup();
  EXPECT_EQ(ipaccess_globally_allowed(local.sa()), 0);
}

// A refresh without a configuration reads the current one, never an empty one.
TEST_F(IpAccess, RefreshWithoutAConfigurationReadsTheCurrentOne) {
  ASSERT_NE(build("IP_DENY=192.0.2.0/24\nIP_ALLOW=198.51.100.7\nPERMIT_LOCALHOST=1\n"), nullptr);
  dynconf3_use(conf_);
  conf_ = nullptr;  // current now: freed with the module
  ipaccess_refresh(nullptr);
  EXPECT_EQ(ipaccess_globally_denied(Addr("192.0.2.9").sa()), 1);
  EXPECT_EQ(ipaccess_globally_allowed(Addr("198.51.100.7").sa()), 1);
  List none("");
  EXPECT_EQ(ipaccess_isok(none.list, Addr("127.0.0.1").sa()), 1);
}

}  // namespace
