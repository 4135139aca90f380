// The per-connector address lists read from `kivuseraccess` on a private MariaDB: which rows admit
// which peers (the connector's own rows and the "*" rows, numeric and text addresses, NULL
// columns, quotes in names), the refusal's log line, the cache time-out, a missing table, and a
// slow host-name lookup for one connector that does not hold up the check of another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "policy/access.h"
#include "policy/ipaccess.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/ipaddr_fixture.h"
#include "tests/support/mariadb_fixture.h"
#include "tests/support/testdb_profile.h"

namespace {

// The address table as the user tables' statements create it.
std::string AccessTable() {
  vbuf_t sql;
  vbuf_init0(&sql);
  accessuser_table_sql(1, &sql);
  std::string text = vbuf_notnull(&sql);
  vbuf_freeptr(&sql);
  return text;
}

// slow.example resolves to 198.51.100.77 once `g_release` is set; every other name is unknown.
std::atomic<bool> g_release{false};
std::atomic<bool> g_in_lookup{false};
int SlowResolver(const char *host, struct addrinfo **res) {
  if (strcmp(host, "slow.example") != 0) return EAI_NONAME;
  g_in_lookup = true;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  return getaddrinfo("198.51.100.77", nullptr, &hints, res);
}

struct Peer {
  explicit Peer(const char *text, const char *name = "") {
    ipaddr_init(&rec);
    EXPECT_TRUE(test_ipaddr_set(&rec, text)) << text;
    vbuf_append(&rec.name, name);
  }
  ~Peer() { ipaddr_free(&rec); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  kiv_ipaddr_t rec;
};

class UserLists : public testing::Test {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    ASSERT_TRUE(testdb_exec("DROP TABLE IF EXISTS kivuseraccess"));
    ASSERT_TRUE(testdb_exec(AccessTable()));
    dynconf3_init();
    db_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
  }
  void TearDown() override {
    ipaccess_cleanup();
    ipaccess_set_resolver(nullptr);
    db_destroy();
    dynconf3_discard(conf_);
    dynconf3_destroy();
  }
  // The configuration with the test database as profile "kiv" and these general keys.
  void Configure(const std::string &general) {
    profile_ = testdb_profile(dir_, general, &conf_);
    ASSERT_NE(profile_, nullptr);
    ipaccess_refresh(conf_);
  }
  bool Ok(const char *connector, const Peer &peer) {
    vbuf_t name;
    vbuf_init0(&name);
    vbuf_append(&name, connector);
    const bool ok = ipaccess_ok_for_anybody(profile_, &peer.rec, &name);
    vbuf_freeptr(&name);
    return ok;
  }

  KivDir dir_;
  dynconf3_t *conf_ = nullptr;
  dbprofile_t *profile_ = nullptr;
};

TEST_F(UserLists, RowsOfTheConnectorAndOfStarAdmit) {
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector) VALUES"
      " (1, INET_ATON('10.1.0.0'), 16, NULL, 'smsc'),"
      " (1, NULL, 32, '192.0.2.7', 'smsc'),"
      " (1, INET_ATON('203.0.113.1'), 8, '', 'smsc'),"          // empty text: the number
      " (2, NULL, NULL, '2001:db8::1', 'smsc'),"                 // no width: all of IPv6
      " (3, INET_ATON('198.51.100.1'), 32, NULL, 'other'),"
      " (4, NULL, 32, 'localhost', '*'),"
      " (5, INET_ATON('192.0.2.200'), 32, NULL, 'o''brien'),"
      " (6, NULL, 32, 'no-such-host', 'smsc')"));
  Configure("IP_ACCESS_TIMEOUT=60\n");
  ipaccess_set_resolver(SlowResolver);  // names other than localhost are unknown
  struct Case {
    const char *connector, *addr;
    bool ok;
  } const cases[] = {
      {"smsc", "10.1.200.3", true},     {"smsc", "10.2.0.1", false},
      {"smsc", "192.0.2.7", true},      {"smsc", "192.0.2.8", false},
      {"smsc", "203.99.0.1", true},     {"smsc", "2001:db8:ffff::5", true},
      {"smsc", "198.51.100.1", false},  {"other", "198.51.100.1", true},
      {"other", "10.1.200.3", false},   {"smsc", "127.0.0.1", true},
      {"smsc", "::1", true},            {"other", "127.0.0.1", true},
      {"smsc", "127.0.0.2", false},     {"o'brien", "192.0.2.200", true},
      {"o'brien", "192.0.2.7", false},
      // A name that would widen the statement if it were pasted into it finds no row.
      {"x' OR connector<>'", "198.51.100.1", false},
  };
  for (const Case &k : cases) {
    Peer peer(k.addr);
    EXPECT_EQ(Ok(k.connector, peer), k.ok) << k.connector << " / " << k.addr;
  }
}

TEST_F(UserLists, RefusalIsLoggedWithTheHostNameWhenItDiffers) {
  Configure("IP_ACCESS_TIMEOUT=60\n");
  LogLines log;
  Peer plain("203.0.113.9"), named("203.0.113.10", "gw.example"), dot("203.0.113.11", ".");
  EXPECT_FALSE(Ok("smsc", plain));
  EXPECT_FALSE(Ok("smsc", named));
  EXPECT_FALSE(Ok("smsc", dot));
  const std::string head =
      "INFO     ipaccess_ok_for_anybody: cannot find any user who is allowed to connect to "
      "connector smsc from ";
  EXPECT_EQ(log.count(head + "203.0.113.9\n"), 1) << log.text();
  EXPECT_EQ(log.count(head + "203.0.113.10 (gw.example)\n"), 1);
  EXPECT_EQ(log.count(head + "203.0.113.11\n"), 1);
}

// A list is read once per time-out: a new row is not seen at once, then within the time-out.
// IP_ACCESS_TIMEOUT 0 answers yes without a database.
TEST_F(UserLists, NewRowTakesEffectAfterTheTimeOut) {
  Configure("IP_ACCESS_TIMEOUT=2\n");
  Peer peer("10.9.8.7");
  EXPECT_FALSE(Ok("smsc", peer));
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, connector)"
                          " VALUES (1, INET_ATON('10.9.8.7'), 32, 'smsc')"));
  const auto added = std::chrono::steady_clock::now();
  EXPECT_FALSE(Ok("smsc", peer));  // the list read before still holds
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - added < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    admitted = Ok("smsc", peer);
  }
  EXPECT_TRUE(admitted);
  EXPECT_LE(std::chrono::steady_clock::now() - added, std::chrono::milliseconds(3100));

  dynconf3_discard(conf_);
  dir_.write("server.cfg", "IP_ACCESS_TIMEOUT=0\n");
  conf_ = dynconf3_new();
  ASSERT_NE(conf_, nullptr);
  ipaccess_refresh(conf_);
  EXPECT_TRUE(ipaccess_ok_for_anybody(nullptr, &peer.rec, nullptr));
}

// A failing SELECT leaves the lists empty: refused, logged, no crash.
TEST_F(UserLists, MissingTableRefuses) {
  ASSERT_TRUE(testdb_exec("DROP TABLE kivuseraccess"));
  Configure("IP_ACCESS_TIMEOUT=60\n");
  LogLines log;
  Peer peer("10.9.8.7");
  EXPECT_FALSE(Ok("smsc", peer));
  EXPECT_EQ(log.count("cannot read the addresses of connector smsc\n"), 1);
  EXPECT_EQ(log.count("cannot read the addresses of connector *\n"), 1);
}

// While one connector's rows wait on a slow host-name lookup, another connector's check runs.
TEST_F(UserLists, SlowLookupForOneConnectorDoesNotBlockAnother) {
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO kivuseraccess (userid, ipwidth, ipstr, connector) VALUES"
      " (1, 32, 'slow.example', 'slow'), (2, 32, '10.0.0.1', 'fast')"));
  Configure("IP_ACCESS_TIMEOUT=60\n");
  ipaccess_set_resolver(SlowResolver);
  g_release = false;
  g_in_lookup = false;
  std::atomic<int> slow_result{-1};
  std::thread slow([&] {
    Peer peer("198.51.100.77");
    slow_result = Ok("slow", peer) ? 1 : 0;
  });
  const auto start = std::chrono::steady_clock::now();
  while (!g_in_lookup && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(g_in_lookup.load());
  Peer fast("10.0.0.1");
  EXPECT_TRUE(Ok("fast", fast));
  EXPECT_EQ(slow_result.load(), -1);  // still in its lookup
  g_release = true;
  slow.join();
  EXPECT_EQ(slow_result.load(), 1);
}

}  // namespace
