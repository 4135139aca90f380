// kivd with its configuration in SQL tables (DBCONFIG) on a private MariaDB server: a start on
// good tables applies them and remembers their export as the last good one; a later start on
// tables that break a connector falls back to that export and runs on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/base/loopback.h"
#include "tests/daemon/kivd_fixture.h"
#include "tests/support/dbconfig_tables.h"
#include "tests/support/mariadb_fixture.h"

namespace fs = std::filesystem;
using namespace kivdtest;

namespace {

std::string lastok(const Product &p) {
  std::error_code ec;
  return fs::read_symlink(p.path("dbconfig/lastok"), ec).string();
}

// --stop, then the foreground daemon's own end: exit status 0, the segment gone.
void stop(const Product &p, pid_t pid) {
  KivdRun run = kivd(p, {"--stop"}, 90);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(wait_for(pid, 30), 0);
  EXPECT_EQ(p.attached(), -1);
}

}  // namespace

TEST(KivdDbconfig, TablesThatBreakAConnectorStartOnTheLastGoodExport) {
  MARIADB_REQUIRE();
  ASSERT_TRUE(dbconfig_create_tables());
  const int good_port = loopback_free_port(), moved_port = loopback_free_port();
  ASSERT_GT(good_port, 0);
  ASSERT_GT(moved_port, 0);
  ASSERT_NE(good_port, moved_port);
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO cfg_connectors (id, name, connector_order, updated) VALUES "
      "(1, 'in1', 1, '2024-03-01 12:00:00')"));
  ASSERT_TRUE(testdb_exec(
      "INSERT INTO cfg_connectoroptions (connectorid, keyname, value, keyorder) VALUES "
      "(1, 'PROTOCOL', 'SMPP', 1), (1, 'TYPE', 'INCOMING', 2), (1, 'INSTANCES', '1', 3), "
      "(1, 'ADDRESS', '127.0.0.1:" + std::to_string(good_port) + "', 4), "
      "(1, 'ACCESS', '127.0.0.1', 5)"));

  Product p(testdb_section("kiv") + "DBPROFILE=kiv\nDBCONFIG=1\n");
  pid_t pid;
  int status;
  ASSERT_TRUE(start_fg(p, &pid, &status)) << "status " << status << "\n" << p.log();
  EXPECT_TRUE(eventually([&] { return listening(good_port); }, 30)) << p.log();
  const std::string good = lastok(p);
  EXPECT_FALSE(good.empty());
  stop(p, pid);
  ASSERT_FALSE(listening(good_port));

  // The connector moves to another port and gets a number of instances it cannot have.
  ASSERT_TRUE(testdb_exec("UPDATE cfg_connectoroptions SET value='127.0.0.1:" +
                          std::to_string(moved_port) + "' WHERE keyname='ADDRESS'"));
  ASSERT_TRUE(testdb_exec("UPDATE cfg_connectoroptions SET value='-1' WHERE keyname='INSTANCES'"));
  ASSERT_TRUE(testdb_exec("UPDATE cfg_connectors SET updated='2024-03-02 00:00:00'"));

  ASSERT_TRUE(start_fg(p, &pid, &status)) << "status " << status << "\n" << p.log();
  EXPECT_TRUE(eventually([&] { return listening(good_port); }, 30)) << p.log();
  EXPECT_FALSE(listening(moved_port));
  EXPECT_EQ(lastok(p), good);
  stop(p, pid);
}
