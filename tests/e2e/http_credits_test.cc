// The credit check of /bin/send through kivd: the incoming HTTP connector's users come from a
// private MariaDB (USERDB), a credits user with one credit sends one message; the next request is
// refused as a whole with 402 and (16, "Out of credits"), and the SMSC sees only the first.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"
#include "tests/support/kivuser_tables.h"
#include "tests/support/mariadb_fixture.h"

using namespace kivdtest;
using e2e::Curl;
using e2e::Field;
using e2e::HttpReply;
using e2e::Logs;
using e2e::OneEntry;

namespace {

class HttpCredits : public e2e::HttpRoads {
 protected:
  void SetUp() override {
    // The database requirement comes ahead of the base set-up, which supplies port_ and smsc_port_
    // to the test.
    MARIADB_REQUIRE();
    e2e::HttpRoads::SetUp();
  }
};

}  // namespace

TEST_P(HttpCredits, RequestBeyondTheCreditsIsRefusedWith402) {
  ASSERT_TRUE(testdb_user_tables());
  // The balance covers exactly one message at DEFAULT_CHARGE=1: the first request takes
  // creditssend from 1 to 0, so the second finds nothing left.
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (userid, username, password, creditssend,"
                          " charge_balance) VALUES (1, 'u', 'p', 1, NULL)"));
  // Tied to the user by userid 1; the address matches the loopback address the requests below are
  // sent from.
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector)"
                          " VALUES (1, 0, 32, '127.0.0.1', '*')"));
  // The name kiv must agree in the DB block, DBPROFILE and USERDB, since `in` takes its users from
  // that database and not from a users file.
  Product p(OnRoad("DB kiv <\nTYPE=MYSQL\nADDRESS=" + testdb_address() + "\n>\nDBPROFILE=kiv\n" +
            "DEFAULT_CHARGE=1\n" +
            "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
            std::to_string(smsc_port_) + "\n" + e2e::kHttpOut +
            ">\nCONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
            std::to_string(port_) + "\nROUTE=out\nUSERDB=kiv\n>\n"));
  // The SMSC listens before the gateway starts, and the bind is awaited before any request, so an
  // accepted message has a live connection to leave on.
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                          "/bin/send?USERNAME=u&PASSWORD=p&MESSAGE=hello&DESTADDR=";
  const HttpReply first = Curl(p, {url + "46700000001"});
  ASSERT_EQ(first.status, 200) << first.head << first.body << Logs(p);
  EXPECT_TRUE(OneEntry(first.body, 0, "OK", true)) << first.body;
  // Read straight after the reply, without waiting: the credit must be gone by the time the caller
  // is answered.
  EXPECT_EQ(testdb_value("SELECT creditssend FROM kivuser WHERE userid=1"), "0");

  // A different recipient, so that the final check can tell which request reached the SMSC.
  const HttpReply second = Curl(p, {url + "46700000002"});
  ASSERT_EQ(second.status, 402) << second.head << second.body << Logs(p);
  EXPECT_TRUE(OneEntry(second.body, 16, "Out of credits", false)) << second.body;
  EXPECT_EQ(second.Header("Connection"), "close") << second.head;

  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());
  // Counted only after the gateway has stopped, because WaitFor is satisfied by the first submit
  // and a second one could still follow it.
  ASSERT_EQ(smsc.Of("submit").size(), 1u) << smsc.Text();
  EXPECT_EQ(Field(smsc.Of("submit")[0], "destination_addr"), "46700000001");
}

KIV_HTTP_ROADS(HttpCredits);
