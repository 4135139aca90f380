// kivd's peer checks on an incoming SMPP connector, from loopback source addresses (127.0.0.x
// and ::1): IP_DENY closes a peer before any PDU and logs the refusal, IP_ALLOW admits past the
// connector's ACCESS list, PERMIT_LOCALHOST opens ACCESS to 127.0.0.1 and ::1 but not IP_DENY,
// and an ACCESS entry with a bad width is dropped rather than read as a width that admits all.
// On a connector whose users are in a database (private MariaDB), a peer is admitted only from an
// address of a `kivuseraccess` row, or from IP_ALLOW, and a new row takes effect within
// IP_ACCESS_TIMEOUT.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "policy/access.h"
#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"
#include "tests/support/mariadb_fixture.h"

using namespace kivdtest;
using smpppeer::EsmeClient;
using smpppeer::Got;
using smpppeer::kEnquireLink;
using smpppeer::kResp;

namespace {

// An incoming connector `in` on both loopback addresses, without users, with these keys.
std::string Config(int port, const std::string &globals, const std::string &in_keys) {
  return globals + "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nLOGLEVEL=DEBUG\n"
                   "ADDRESS=localhost:" + std::to_string(port) + "\n" + in_keys + ">\n";
}

struct PeerCase {
  const char *source;
  bool admitted;
  const char *level;  // of the refusal line
};

// Each source connects and sends an enquire_link: an admitted peer gets its answer
// (enquire_link_resp), a refused one is closed with nothing written, and the connector log holds
// the refusal at the level given and the failed CONNECT event with error 10.
void CheckPeers(const Product &p, int port, const PeerCase *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const PeerCase &k = cases[i];
    SCOPED_TRACE(k.source);
    EsmeClient peer(k.source, port);
    ASSERT_TRUE(peer.ok());
    const bool sent = peer.Send(Pdu(kEnquireLink, 1).bytes());
    if (k.admitted) {
      Got answer;
      ASSERT_TRUE(sent);
      ASSERT_TRUE(peer.Read(&answer, 3000));
      EXPECT_EQ(answer.id, kEnquireLink | kResp);
      continue;
    }
    EXPECT_TRUE(peer.ClosedSilently(3000));
    const std::string rejected = std::string("Connection from ") + k.source + " rejected.\n";
    const std::string file = p.path("log/connector.in");
    EXPECT_TRUE(eventually([&] { return count_of(read_file(file), rejected) >= 1; }, 10))
        << read_file(file);
    const std::string log = read_file(file);
    const size_t line = log.rfind('\n', log.find(rejected));
    EXPECT_NE(log.substr(line + 1, 60).find(k.level), std::string::npos) << log;
    EXPECT_GE(count_of(log, std::string("CONNECT ERR (info=\"10 ") + k.source + "\")"), 1) << log;
  }
}

}  // namespace

TEST(SmppIpAccess, DenyAllowAccessAndPermitLocalhost) {
  const int port = free_port();
  Product p(Config(port, "PERMIT_LOCALHOST=1\nIP_DENY=127.0.0.3\nIP_ALLOW=127.0.0.4\n",
                   "ACCESS=10.0.0.0/8 127.0.0.5/x\n"));
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  const PeerCase cases[] = {
      {"127.0.0.1", true, ""},           // PERMIT_LOCALHOST passes ACCESS
      {"::1", true, ""},                 // so it does for IPv6
      {"127.0.0.2", false, "WARNING"},   // outside ACCESS
      {"127.0.0.3", false, "DEBUG"},     // IP_DENY: quiet
      {"127.0.0.4", true, ""},           // IP_ALLOW skips ACCESS
      {"127.0.0.5", false, "WARNING"},   // its entry had a bad width and was dropped
  };
  CheckPeers(p, port, cases, sizeof cases / sizeof cases[0]);
  EXPECT_EQ(count_of(read_file(p.path("log/general")) + read_file(p.path("log/connector.in")),
                     "Invalid format: 10.0.0.0/8 127.0.0.5/x.\n"),
            1);
  EXPECT_TRUE(gateway.Stop());
}

// PERMIT_LOCALHOST does not open IP_DENY: 127.0.0.1 is refused by 127.0.0.0/8, ::1 is not in it.
TEST(SmppIpAccess, DenyHoldsOverPermitLocalhost) {
  const int port = free_port();
  Product p(Config(port, "PERMIT_LOCALHOST=1\nIP_DENY=127.0.0.0/8\n", "ACCESS=10.0.0.0/8\n"));
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  const PeerCase cases[] = {
      {"127.0.0.1", false, "DEBUG"},
      {"::1", true, ""},
  };
  CheckPeers(p, port, cases, sizeof cases / sizeof cases[0]);
  EXPECT_TRUE(gateway.Stop());
}

// No row admits 127.0.0.6: refused with the INFO line; IP_ALLOW's 127.0.0.4 passes anyway. A row
// for 127.0.0.6 admits it at the latest IP_ACCESS_TIMEOUT (2 s) after it was added.
TEST(SmppIpAccess, UserDatabaseRowsAdmitWithinTheTimeOut) {
  MARIADB_REQUIRE();
  ASSERT_TRUE(testdb_exec("DROP TABLE IF EXISTS kivuseraccess"));
  vbuf_t table;
  vbuf_init0(&table);
  ASSERT_EQ(accessuser_table_sql(1, &table), 0);  // kivuseraccess
  const std::string create = vbuf_notnull(&table);
  vbuf_freeptr(&table);
  ASSERT_TRUE(testdb_exec(create));
  const int port = free_port();
  Product p(Config(port, testdb_section() + "IP_ACCESS_TIMEOUT=2\nIP_ALLOW=127.0.0.4\n",
                   "USERDB=kiv\n"));
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  const PeerCase before[] = {
      {"127.0.0.6", false, "WARNING"},
      {"127.0.0.4", true, ""},
  };
  CheckPeers(p, port, before, sizeof before / sizeof before[0]);
  EXPECT_GE(count_of(p.log(),
                     "INFO     ipaccess_ok_for_anybody: cannot find any user who is allowed to "
                     "connect to connector in from 127.0.0.6\n"),
            1)
      << p.log();

  ASSERT_TRUE(testdb_exec("INSERT INTO kivuseraccess (userid, ipwidth, ipstr, connector)"
                          " VALUES (1, 32, '127.0.0.6', 'in')"));
  const auto added = std::chrono::steady_clock::now();
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - added < std::chrono::seconds(5)) {
    EsmeClient peer("127.0.0.6", port);
    Got answer;
    admitted = peer.ok() && peer.Send(Pdu(kEnquireLink, 1).bytes()) && peer.Read(&answer, 3000);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted);
  EXPECT_LE(std::chrono::steady_clock::now() - added, std::chrono::milliseconds(2600));
  EXPECT_TRUE(gateway.Stop());
}
