// Benchmark: the reservation of a message's credit (accessuser_reserve: what waits in memory for
// the user, the conditional UPDATE through the database profile, its changed-row count) beside
// the same UPDATE sent raw through Connector/C, against a private MariaDB server that the
// benchmark starts itself (and stops at exit). Prints both rates and their ratio; the user has
// credits for far more messages than a run sends.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fastest_reporter.h"
#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/mysql.h"
#include "policy/charging.h"

namespace {

struct Server {
  std::string dir, kivdir;
  int port = 0;
  dbprofile_t *profile = nullptr;
  MYSQL *raw = nullptr;
  std::string update;  // the reservation's statement
};

Server *server = nullptr;

std::string script_path() {
  const char *srcdir = getenv("KIV_TEST_SRCDIR");
  if (srcdir && *srcdir) return std::string(srcdir) + "/tests/support/mariadb-server";
  return std::string(KIV_SOURCE_DIR) + "/tests/support/mariadb-server";
}

int run_script(const char *command, const std::string &dir) {
  const std::string cmd =
      "bash '" + script_path() + "' " + command + " '" + dir + "' >/dev/null 2>&1";
  return system(cmd.c_str());
}

void stop_server() {
  if (!server) return;
  if (server->raw) mysql_close(server->raw);
  db_destroy();
  dynconf3_destroy();
  run_script("stop", server->dir);
  std::error_code ec;
  std::filesystem::remove_all(server->dir, ec);
  std::filesystem::remove_all(server->kivdir, ec);
  delete server;
  server = nullptr;
}

userinfo_t *user() {
  static userinfo_t *info = [] {
    auto *u = new userinfo_t;
    userinfo_init(u);
    u->userid = 1;
    u->flags = ACCESSUSER_FLAG_CREDITS;
    return u;
  }();
  return info;
}

// The server, the user's row, the profile and a raw connection, made at the first call; null
// then, and at every later call, when one of them could not be made.
Server *get_server() {
  static bool tried = false;
  if (tried) return server && server->profile && server->raw ? server : nullptr;
  tried = true;
  char tmpl[] = "/tmp/kivbenchdb.XXXXXX";
  char ktmpl[] = "/tmp/kivbenchcfg.XXXXXX";
  if (!mkdtemp(tmpl) || !mkdtemp(ktmpl)) return nullptr;
  server = new Server;
  server->dir = tmpl;
  server->kivdir = ktmpl;
  atexit(stop_server);
  if (run_script("start", server->dir) != 0) {
    fprintf(stderr, "credit_reserve_bench: the MariaDB server did not start\n");
    return nullptr;
  }
  std::ifstream(server->dir + "/port") >> server->port;
  // Both roads wait on the same log flush otherwise, which hides what the reservation adds.
  MYSQL *root = mysql_init(nullptr);
  const std::string socket = server->dir + "/mysql.sock";
  if (mysql_real_connect(root, "localhost", "root", nullptr, "kivtest", 0, socket.c_str(), 0)) {
    const char kFlush[] = "SET GLOBAL innodb_flush_log_at_trx_commit=2";
    mysql_real_query(root, kFlush, sizeof kFlush - 1);
  }
  mysql_close(root);
  server->raw = mysql_init(nullptr);
  if (!mysql_real_connect(server->raw, "127.0.0.1", "kivtest", "kivtest", "kivtest",
                          static_cast<unsigned>(server->port), nullptr, 0)) {
    fprintf(stderr, "credit_reserve_bench: connect failed: %s\n", mysql_error(server->raw));
    return nullptr;
  }
  const char *setup[] = {
      "DROP TABLE IF EXISTS kivuser",
      "CREATE TABLE kivuser (userid INT PRIMARY KEY, creditssend INT, charge_balance "
      "DECIMAL(20,9) NULL, allowpostpaid TINYINT(1) NOT NULL DEFAULT 0, "
      "charge_balance_postpaid_limit DECIMAL(20,9) NULL)",
      "INSERT INTO kivuser (userid, creditssend) VALUES (1, 2000000000)",
  };
  for (const char *sql : setup)
    if (mysql_real_query(server->raw, sql, strlen(sql)) != 0) return nullptr;

  std::ofstream(server->kivdir + "/server.cfg")
      << "DB bench <\nTYPE=MYSQL\nADDRESS=mysql://kivtest:kivtest@127.0.0.1:" << server->port
      << "/kivtest\n>\n";
  setenv("KIVDIR", server->kivdir.c_str(), 1);
  dynconf3_init();
  db_init();
  db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
  dynconf3_t *conf = dynconf3_new();
  if (!conf || db_createall(conf) != 0) return nullptr;
  dynconf3_use(conf);
  server->profile = db_findprofile(5, "bench");
  vbuf_t sql;
  vbuf_init0(&sql);
  accessuser_build_reserve_sql(user(), 1, nullptr, &sql);
  server->update = vbuf_tostring(&sql);
  vbuf_freeptr(&sql);
  return server->profile ? server : nullptr;
}

void BM_Reservation(benchmark::State &state) {
  Server *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state)
    if (accessuser_reserve(s->profile, user(), 1) != 1) state.SkipWithError("not reserved");
}

void BM_RawUpdate(benchmark::State &state) {
  Server *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    if (mysql_real_query(s->raw, s->update.data(), s->update.size()) != 0 ||
        mysql_affected_rows(s->raw) != 1)
      state.SkipWithError("not reserved");
  }
}

class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    const double *reserve = Fastest("Reservation/real_time");
    const double *raw = Fastest("RawUpdate/real_time");
    if (reserve == nullptr || raw == nullptr || *reserve <= 0 || *raw <= 0) return;
    printf("\n%-28s %14s\n", "statement", "per second");
    printf("%-28s %14.0f\n", "reservation (profile)", 1e9 / *reserve);
    printf("%-28s %14.0f\n", "same UPDATE raw", 1e9 / *raw);
    printf("ratio reservation/raw time: %.2f\n", *reserve / *raw);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Reservation", BM_Reservation)->UseRealTime();
  benchmark::RegisterBenchmark("RawUpdate", BM_RawUpdate)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
