// Credits and charging through kivd: an SMPP server connector `in` whose users come from a
// private MariaDB (USERDB), an outgoing SMPP connector `out` to a loopback SMSC that the test
// starts when it wants the messages delivered, and an ESME that binds as a `kivuser` row. The
// tests read the user's credit columns after each run: the credit check refusing with 0x08, the
// reservation and the correction of each message, a message that outlives a restart, batched
// changes at a stop, and changes that wait while the database is away.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"
#include "tests/support/kivuser_tables.h"
#include "tests/support/mariadb_fixture.h"

using namespace kivdtest;
using smpppeer::EsmeClient;
using smpppeer::SmscPeer;

namespace {

// The user tables as the gateway creates them, and one user "esme" with password "secret"
// allowed from anywhere.
void MakeUser(const std::string &creditssend, const std::string &balance) {
  ASSERT_TRUE(testdb_user_tables());
  ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (userid, username, password, creditssend,"
                          " charge_balance) VALUES (1, 'esme', 'secret', " +
                          creditssend + ", " + balance + ")"));
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector)"
      " VALUES (1, 0, 32, '127.0.0.1', '*')"));
}

std::string Column(const std::string &col) {
  return testdb_value("SELECT " + col + " FROM kivuser WHERE userid=1");
}

// server.cfg: the database, the general keys, `out` to the SMSC's port and `in` on port.
std::string Config(int port, int smsc_port, const std::string &globals,
                   const std::string &db_keys = "", const std::string &out_keys = "") {
  return "DB kiv <\nTYPE=MYSQL\nADDRESS=" + testdb_address() + "\n" + db_keys + ">\n" +
         "DBPROFILE=kiv\n" + globals +
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(smsc_port) + "\n" + out_keys +
         ">\n"
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
         std::to_string(port) + "\nROUTE=out\nUSERDB=kiv\n>\n";
}

// SIGTERM and the daemon's own exit with status 0.
bool Terminate(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
  return wait_for(pid, 60) == 0;
}

// The ESME bound as "esme", its first two submits accepted.
void BindAndSubmitTwo(EsmeClient *esme, const Product &p) {
  ASSERT_EQ(esme->Bind("esme", "secret"), 0) << p.log();
  EXPECT_EQ(esme->Submit("4912345", "4915100001", "one"), 0);
  EXPECT_EQ(esme->Submit("4912345", "4915100002", "two"), 0);
}

class SmppCredits : public testing::Test {
 protected:
  void SetUp() override { MARIADB_REQUIRE(); }
};

}  // namespace

// A credits user with two credits: two submits pass, the third is refused 0x08 with the periodic
// entry naming the failed expression; two credits are reserved, and with a charge of 1 per PDU
// the delivery corrects nothing.
TEST_F(SmppCredits, ThirdSubmitOfTwoCreditsIsRefused) {
  MakeUser("2", "NULL");
  const int port = free_port(), smsc_port = free_port();
  Product p(Config(port, smsc_port, "DEFAULT_CHARGE=1\n"));
  SmscPeer smsc(smsc_port);
  ASSERT_TRUE(smsc.ok());
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  {
    EsmeClient esme(port);
    ASSERT_TRUE(esme.ok());
    ASSERT_NO_FATAL_FAILURE(BindAndSubmitTwo(&esme, p));
    EXPECT_EQ(esme.Submit("4912345", "4915100003", "three"), 8);
    EXPECT_EQ(Column("creditssend"), "0");
    EXPECT_TRUE(eventually([&] {
      return count_of(p.log(), "query `allowpostpaid or creditssend >= 1' returns `0'") > 0;
    })) << p.log();
    EXPECT_TRUE(eventually([&] { return smsc.submits() == 2; })) << p.log();
    esme.Unbind();
  }
  ASSERT_TRUE(gateway.Stop());
  EXPECT_EQ(Column("creditssend"), "0");
  EXPECT_EQ(Column("creditssenddec"), "0");
}

// After delivery each message has cost its charge once (reserved when accepted, given back and
// charged per PDU when delivered): balance users at DEFAULT_CHARGE 0.05, credits users at 0.5 and
// at 0; with NOCHARGEFAILED a message the SMSC refuses costs nothing.
TEST_F(SmppCredits, ColumnsEndAtStartLessTheChargesOfDeliveredMessages) {
  const struct {
    const char *what;
    const char *creditssend, *balance, *globals, *out_keys;
    uint32_t smsc_status;  // the SMSC's answer to every submit
    const char *column, *value;
  } cases[] = {
      {"balance, two delivered at 0.05", "0", "10", "DEFAULT_CHARGE=0.05\n", "", 0,
       "charge_balance", "9.900000000"},
      {"balance, two refused with NOCHARGEFAILED", "0", "10", "DEFAULT_CHARGE=0.05\n",
       "NOCHARGEFAILED=1\n", 0x0B, "charge_balance", "10.000000000"},
      {"credits, two delivered at 0.5", "10", "NULL", "DEFAULT_CHARGE=0.5\n", "", 0,
       "concat(creditssend, '/', creditssenddec)", "9/0"},
      {"credits, two delivered at 0", "10", "NULL", "DEFAULT_CHARGE=0\n", "", 0,
       "concat(creditssend, '/', creditssenddec)", "10/0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MakeUser(c.creditssend, c.balance);
    const int port = free_port(), smsc_port = free_port();
    Product p(Config(port, smsc_port, c.globals, "", c.out_keys));
    SmscPeer smsc(smsc_port);
    for (int n = 0; n < 2; n++) smsc.QueueSubmitStatus(c.smsc_status);
    e2e::Gateway gateway(p, port);
    ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
    {
      EsmeClient esme(port);
      ASSERT_NO_FATAL_FAILURE(BindAndSubmitTwo(&esme, p));
      EXPECT_TRUE(eventually([&] { return smsc.submits() >= 2; })) << p.log();
      EXPECT_TRUE(eventually([&] { return Column(c.column) == c.value; }))
          << Column(c.column) << p.log();
      esme.Unbind();
    }
    ASSERT_TRUE(gateway.Stop());
    EXPECT_EQ(Column(c.column), c.value);
  }
}

// A CHARGES file on the outgoing connector prices each PDU by condition: its line "0.5", TAB,
// "DESTADDR^46" charges the balance user 0.5 for a message to 4670, and a message to 3570, which
// no line holds for, DEFAULT_CHARGE (0.05); after the file changed and a reload, 0.2 for 3570.
// Each reservation of 0.05 is given back.
TEST_F(SmppCredits, ChargesFilePricesEachPduByDestination) {
  MakeUser("0", "10");
  const int port = free_port(), smsc_port = free_port();
  Product p(Config(port, smsc_port, "DEFAULT_CHARGE=0.05\n", "", "CHARGES=charges.txt\n"));
  std::ofstream(p.path("charges.txt")) << "0.5\tDESTADDR^46\n";
  SmscPeer smsc(smsc_port);
  ASSERT_TRUE(smsc.ok());
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  {
    EsmeClient esme(port);
    ASSERT_EQ(esme.Bind("esme", "secret"), 0) << p.log();
    EXPECT_EQ(esme.Submit("4912345", "4670123", "to 46"), 0);
    EXPECT_TRUE(eventually([&] { return smsc.submits() == 1; })) << p.log();
    EXPECT_TRUE(eventually([&] { return Column("charge_balance") == "9.500000000"; }))
        << Column("charge_balance") << p.log();
    EXPECT_EQ(esme.Submit("4912345", "3570123", "to 35"), 0);
    EXPECT_TRUE(eventually([&] { return smsc.submits() == 2; })) << p.log();
    EXPECT_TRUE(eventually([&] { return Column("charge_balance") == "9.450000000"; }))
        << Column("charge_balance") << p.log();
    // The daemon's reload reads the changed file before its next use; the session stays bound
    // across it and keeps its account.
    std::ofstream(p.path("charges.txt")) << "0.2\tDESTADDR^35\n";
    EXPECT_EQ(kivd(p, {"--reload"}).status, 0);
    EXPECT_EQ(esme.Submit("4912345", "3570124", "to 35 again"), 0);
    EXPECT_TRUE(eventually([&] { return smsc.submits() == 3; })) << p.log();
    EXPECT_TRUE(eventually([&] { return Column("charge_balance") == "9.250000000"; }))
        << Column("charge_balance") << p.log();
    esme.Unbind();
  }
  ASSERT_TRUE(gateway.Stop());
  EXPECT_EQ(Column("charge_balance"), "9.250000000");
  EXPECT_EQ(count_of(p.log(), "cannot read conditional results"), 0) << p.log();
}

// A message accepted while the SMSC is down survives a SIGTERM and a restart and is delivered by
// the second daemon: one credit is reserved once, and the delivery gives back what the charge of
// 0.5 per PDU leaves of it, so the credits end at their start less that charge.
TEST_F(SmppCredits, MessageAcrossARestartIsChargedOnce) {
  MakeUser("10", "NULL");
  const int port = free_port(), smsc_port = free_port();
  Product p(Config(port, smsc_port, "DEFAULT_CHARGE=0.5\n"));
  pid_t pid = e2e::StartGateway(p, port);
  ASSERT_GT(pid, 0) << p.log() << read_file(p.path("stderr"));
  {
    EsmeClient esme(port);
    ASSERT_EQ(esme.Bind("esme", "secret"), 0) << p.log();
    EXPECT_EQ(esme.Submit("4912345", "4915100001", "across"), 0);
  }
  EXPECT_EQ(Column("creditssend"), "9");
  ASSERT_TRUE(Terminate(pid)) << p.log();

  SmscPeer smsc(smsc_port);
  ASSERT_TRUE(smsc.ok());
  e2e::Gateway again(p, port, 2);
  ASSERT_TRUE(again.up()) << p.log();
  EXPECT_TRUE(eventually([&] { return smsc.submits() == 1; })) << p.log();
  EXPECT_TRUE(eventually([&] { return Column("creditssenddec") == "500000000"; })) << p.log();
  ASSERT_TRUE(again.Stop());
  EXPECT_EQ(Column("creditssend"), "9") << "reserved again";
  EXPECT_EQ(Column("creditssenddec"), "500000000") << "corrected twice or never";
  EXPECT_EQ(smsc.submits(), 1);
}

// With BATCH_USER_UPDATES the reservations wait for the main loop's flush; a SIGTERM right after
// the submits still leaves every one of them in the table.
TEST_F(SmppCredits, BatchedChangesAreWrittenAtTheStop) {
  MakeUser("0", "10");
  const int port = free_port(), smsc_port = free_port();
  Product p(Config(port, smsc_port, "DEFAULT_CHARGE=0.05\n", "BATCH_USER_UPDATES=1\n"));
  pid_t pid = e2e::StartGateway(p, port);
  ASSERT_GT(pid, 0) << p.log() << read_file(p.path("stderr"));
  {
    EsmeClient esme(port);
    ASSERT_EQ(esme.Bind("esme", "secret"), 0) << p.log();
    for (int n = 0; n < 5; n++)
      EXPECT_EQ(esme.Submit("4912345", "491510000" + std::to_string(n), "b"), 0);
    ASSERT_TRUE(Terminate(pid)) << p.log();
  }
  EXPECT_EQ(Column("charge_balance"), "9.750000000") << p.log();
}

// The database stops for a few seconds while delivered messages are corrected: the corrections
// are kept (logged) and reach the table once it is back. A credits user at 0.5 per PDU: the two
// reservations take 2 credits, the two corrections give 1 back. The SMSC holds its answers until
// the database is down, so the corrections come while it is away (the daemon gives up on a
// database that stays away much longer).
TEST_F(SmppCredits, ChangesWaitForTheDatabaseToComeBack) {
  MakeUser("10", "NULL");
  const int port = free_port(), smsc_port = free_port();
  Product p(Config(port, smsc_port, "DEFAULT_CHARGE=0.5\n"));
  SmscPeer smsc(smsc_port);
  ASSERT_TRUE(smsc.ok());
  smsc.HoldSubmits(true);
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  EsmeClient esme(port);
  ASSERT_NO_FATAL_FAILURE(BindAndSubmitTwo(&esme, p));
  EXPECT_EQ(Column("creditssend"), "8");
  ASSERT_TRUE(eventually([&] { return smsc.submits() >= 1; })) << p.log();

  MariadbServer &s = mariadb_state();
  ASSERT_EQ(mariadb_run_script("stop", s.dir, nullptr), 0);
  smsc.HoldSubmits(false);
  smsc.Release();
  sleep(3);
  setenv("MARIADB_PORT", std::to_string(s.port).c_str(), 1);
  std::string out;
  const int rc = mariadb_run_script("start", s.dir, &out);
  unsetenv("MARIADB_PORT");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(eventually([&] { return Column("creditssend") == "9"; }))
      << Column("creditssend") << " " << Column("creditssenddec") << p.log();
  EXPECT_EQ(Column("creditssenddec"), "0");
  EXPECT_GE(count_of(p.log(), "queued for the next flush"), 1) << p.log();
  esme.Unbind();
  ASSERT_TRUE(gateway.Stop());
}
