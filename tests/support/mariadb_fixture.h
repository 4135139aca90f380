// Test support: one private MariaDB server per test program, started on first use by
// tests/support/mariadb-server in a mkdtemp directory and stopped and removed when the program
// ends (a gtest Environment registered here).
//
// The server listens on DIR/mysql.sock and a free loopback port; root connects over the socket
// without a password, the account kivtest/kivtest has all rights on the database kivtest (and may
// KILL other connections). The script is found through KIV_TEST_SRCDIR (set by CTest), else next
// to this header.
#ifndef KIV_TESTS_SUPPORT_MARIADB_FIXTURE_H
#define KIV_TESTS_SUPPORT_MARIADB_FIXTURE_H

#include <gtest/gtest.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

struct MariadbServer {
  bool started = false;
  bool failed = false;
  std::string dir;     // the server's directory
  std::string socket;  // DIR/mysql.sock
  int port = 0;
  std::string error;   // why it could not be started
};

inline std::string mariadb_script_path() {
  const char *srcdir = getenv("KIV_TEST_SRCDIR");
  if (srcdir && *srcdir) return std::string(srcdir) + "/tests/support/mariadb-server";
  std::filesystem::path here(__FILE__);
  return (here.parent_path() / "mariadb-server").string();
}

inline MariadbServer &mariadb_state() {
  static MariadbServer server;
  return server;
}

inline int mariadb_run_script(const char *command, const std::string &dir, std::string *output) {
  std::string cmd = "bash '" + mariadb_script_path() + "' " + command + " '" + dir + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (fgets(buf, sizeof buf, p))
    if (output) *output += buf;
  return pclose(p);
}

// The running server, started at the first call. Check `started` (or use MARIADB_REQUIRE).
inline const MariadbServer &mariadb_server() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  MariadbServer &s = mariadb_state();
  if (s.started || s.failed) return s;
  char tmpl[] = "/tmp/kivmariadb.XXXXXX";
  if (!mkdtemp(tmpl)) {
    s.failed = true;
    s.error = "mkdtemp failed";
    return s;
  }
  s.dir = tmpl;
  std::string output;
  if (mariadb_run_script("start", s.dir, &output) != 0) {
    s.failed = true;
    s.error = "mariadb-server start failed: " + output;
    return s;
  }
  std::ifstream in(s.dir + "/port");
  in >> s.port;
  s.socket = s.dir + "/mysql.sock";
  s.started = s.port > 0;
  if (!s.started) {
    s.failed = true;
    s.error = "no port in " + s.dir + "/port";
  }
  return s;
}

#define MARIADB_REQUIRE()                                              \
  do {                                                                 \
    const MariadbServer &srv_ = mariadb_server();                      \
    ASSERT_TRUE(srv_.started) << srv_.error;                           \
  } while (0)

// The address of the private server's kivtest database, and a server.cfg DB section on it.
inline std::string testdb_address() {
  return "mysql://kivtest:kivtest@127.0.0.1:" + std::to_string(mariadb_server().port) + "/kivtest";
}
inline std::string testdb_section(const std::string &name = "kiv") {
  return "DB " + name + " <\nTYPE=MYSQL\nADDRESS=" + testdb_address() + "\n>\n";
}

// A raw client connection: as root over the socket, or as kivtest over TCP. Null on failure.
inline MYSQL *testdb_connect(bool as_root, const char *database = "kivtest") {
  const MariadbServer &s = mariadb_server();
  if (!s.started) return nullptr;
  MYSQL *m = mysql_init(nullptr);
  if (!m) return nullptr;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  MYSQL *ok = as_root ? mysql_real_connect(m, "localhost", "root", nullptr, database, 0,
                                           s.socket.c_str(), 0)
                      : mysql_real_connect(m, "127.0.0.1", "kivtest", "kivtest", database,
                                           static_cast<unsigned>(s.port), nullptr, 0);
  if (!ok) {
    ADD_FAILURE() << "connect: " << mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// Run statements as root on the database kivtest; false (with a test failure) on an error.
inline bool testdb_exec(const std::string &sql) {
  MYSQL *m = testdb_connect(true);
  if (!m) return false;
  bool ok = mysql_real_query(m, sql.data(), sql.size()) == 0;
  if (!ok) ADD_FAILURE() << "sql `" << sql << "': " << mysql_error(m);
  if (MYSQL_RES *res = mysql_store_result(m)) mysql_free_result(res);
  mysql_close(m);
  return ok;
}

// The first column of the first row of a query as text ("" for none or NULL).
inline std::string testdb_value(const std::string &sql) {
  MYSQL *m = testdb_connect(true);
  if (!m) return "";
  std::string value;
  if (mysql_real_query(m, sql.data(), sql.size()) == 0) {
    if (MYSQL_RES *res = mysql_store_result(m)) {
      MYSQL_ROW row = mysql_fetch_row(res);
      if (row && row[0]) value = row[0];
      mysql_free_result(res);
    }
  } else {
    ADD_FAILURE() << "sql `" << sql << "': " << mysql_error(m);
  }
  mysql_close(m);
  return value;
}

// Stops and removes the server at the end of the program, when it was started.
class MariadbEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    MariadbServer &s = mariadb_state();
    if (s.dir.empty()) return;
    mariadb_run_script("stop", s.dir, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
    s = MariadbServer();
  }
};

inline testing::Environment *const kMariadbEnvironment =
    testing::AddGlobalTestEnvironment(new MariadbEnvironment);

#endif  // KIV_TESTS_SUPPORT_MARIADB_FIXTURE_H
