// Concurrent senders against the last credits through kivd: sixteen clients of one database user
// (a private MariaDB, USERDB) are bound or connected first and then send one message each at the
// same moment, over SMPP and over the HTTP API. Exactly as many are accepted as the credits pay
// for, the rest are refused as out of credit, and the column ends at 0: directly written, and
// with BATCH_USER_UPDATES and CACHE_USER_READS on the database profile. A message that routing
// refuses gives its reservation back, so the next one is accepted.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_http.h"
#include "tests/protocol/smpp/smpp_peers.h"
#include "tests/support/kivuser_tables.h"
#include "tests/support/mariadb_fixture.h"

using namespace kivdtest;
using smpppeer::EsmeClient;

namespace {

constexpr int kSenders = 16;

void MakeUser(const std::string &creditssend, const std::string &balance) {
  ASSERT_TRUE(testdb_user_tables());
  ASSERT_TRUE(
      testdb_exec("INSERT INTO kivuser (userid, username, password, creditssend,"
                  " charge_balance) VALUES (1, 'esme', 'secret', " +
                  creditssend + ", " + balance + ")"));
  ASSERT_TRUE(
      testdb_exec("INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector)"
                  " VALUES (1, 0, 32, '127.0.0.1', '*')"));
}

std::string Column(const std::string &col) {
  return testdb_value("SELECT " + col + " FROM kivuser WHERE userid=1");
}

// `out` toward a port nobody listens on (the messages stay queued), `in` of protocol on port with
// enough instances for every sender.
std::string Config(const std::string &protocol, int port, const std::string &globals,
                   const std::string &db_keys, const std::string &in_keys = "ROUTE=out\n") {
  return "DB kiv <\nTYPE=MYSQL\nADDRESS=" + testdb_address() + "\n" + db_keys + ">\n" +
         "DBPROFILE=kiv\n" + globals +
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(free_port()) + "\n>\nCONNECTOR in <\nPROTOCOL=" + protocol +
         "\nTYPE=INCOMING\nINSTANCES=" + std::to_string(kSenders + 2) +
         "\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERDB=kiv\n" + in_keys + ">\n";
}

// Every sender bound as "esme" first, then one submit each at once: the number accepted (status
// 0); every other answer must be the refusal for no credit (0x08).
int SmppRace(int port, const Product &p) {
  std::vector<long> status(kSenders, -2);
  std::latch ready(kSenders);
  std::vector<std::thread> senders;
  for (int n = 0; n < kSenders; n++) {
    senders.emplace_back([&, n] {
      EsmeClient esme(port);
      const long bound = esme.Bind("esme", "secret");
      ready.arrive_and_wait();
      if (bound == 0) status[n] = esme.Submit("4912345", "49151" + std::to_string(n), "race");
      esme.Unbind();
    });
  }
  for (std::thread &t : senders) t.join();
  int accepted = 0;
  for (long s : status) {
    accepted += s == 0;
    EXPECT_TRUE(s == 0 || s == 8) << "status " << s << p.log();
  }
  return accepted;
}

// Every sender connected first, then one GET of /bin/send each at once: the number answered 200;
// every other answer must be 402.
int HttpRace(int port, const Product &p) {
  std::vector<int> status(kSenders, -2);
  std::latch ready(kSenders);
  std::vector<std::thread> senders;
  for (int n = 0; n < kSenders; n++) {
    senders.emplace_back([&, n] {
      e2e::RawHttp http(port);
      ready.arrive_and_wait();
      const std::string query = "/bin/send?USERNAME=esme&PASSWORD=secret&MESSAGE=race&DESTADDR=" +
                                std::string("467000000") + std::to_string(10 + n);
      if (http.ok() && http.Send(e2e::GetRequest(query))) status[n] = http.Read().status;
    });
  }
  for (std::thread &t : senders) t.join();
  int accepted = 0;
  for (int s : status) {
    accepted += s == 200;
    EXPECT_TRUE(s == 200 || s == 402) << "status " << s << p.log();
  }
  return accepted;
}

class CreditRace : public testing::Test {
 protected:
  void SetUp() override { MARIADB_REQUIRE(); }
};

}  // namespace

TEST_F(CreditRace, SixteenSendersGetExactlyWhatTheCreditsPayFor) {
  const struct {
    const char *what;
    const char *creditssend, *balance, *charge, *db_keys;
    int accepted;
    const char *column, *end;
  } cases[] = {
      {"one credit", "1", "NULL", "1", "", 1, "creditssend", "0"},
      {"five credits", "5", "NULL", "1", "", 5, "creditssend", "0"},
      {"balance of three default charges", "0", "0.0003", "0.0001", "", 3, "charge_balance",
       "0.000000000"},
      {"five credits, batched and cached", "5", "NULL", "1",
       "BATCH_USER_UPDATES=1\nCACHE_USER_READS=1\n", 5, "creditssend", "0"},
      {"balance, batched and cached", "0", "0.0003", "0.0001",
       "BATCH_USER_UPDATES=1\nCACHE_USER_READS=1\n", 3, "charge_balance", "0.000000000"},
  };
  for (const char *protocol : {"SMPP", "HTTP"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(protocol) + ", " + c.what);
      MakeUser(c.creditssend, c.balance);
      const int port = free_port();
      Product p(
          Config(protocol, port, std::string("DEFAULT_CHARGE=") + c.charge + "\n", c.db_keys));
      e2e::Gateway gateway(p, port);
      ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
      const int accepted = std::string(protocol) == "SMPP" ? SmppRace(port, p) : HttpRace(port, p);
      EXPECT_EQ(accepted, c.accepted) << p.log();
      ASSERT_TRUE(gateway.Stop());
      EXPECT_EQ(Column(c.column), c.end);
    }
  }
}

// The routing file routes only destinations starting 49 and no orphan is kept: a message to 4670
// is refused by routing after its credit check reserved the only credit, which goes back, so the
// next message to 4912 is accepted; the credit is then spent.
TEST_F(CreditRace, MessageThatRoutingRefusesGivesItsReservationBack) {
  MakeUser("1", "NULL");
  const int port = free_port();
  Product p(
      Config("SMPP", port, "DEFAULT_CHARGE=1\nROUTING=routing.txt\nORPHANSSIZE=-1\n", "", ""));
  std::ofstream(p.path("routing.txt")) << ">49 out\n";
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  {
    EsmeClient esme(port);
    ASSERT_EQ(esme.Bind("esme", "secret"), 0) << p.log();
    EXPECT_NE(esme.Submit("4912345", "4670123", "no route"), 0);
    EXPECT_EQ(esme.Submit("4912345", "4912345", "routed"), 0) << p.log();
    EXPECT_EQ(Column("creditssend"), "0");
    EXPECT_EQ(esme.Submit("4912345", "4912346", "no credit"), 8);
    esme.Unbind();
  }
  ASSERT_TRUE(gateway.Stop());
  EXPECT_EQ(Column("creditssend"), "0");
}
