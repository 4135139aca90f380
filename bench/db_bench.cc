// Benchmark: single-row inserts and selects through a database profile (pooled connection,
// statement log decision, result rows) beside the same statements through the raw Connector/C
// API, against a private MariaDB server that the benchmark starts itself (and stops at exit).
// Goal: the profile path costs at most 1.2 times the raw path.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/mysql.h"

namespace {

struct Server {
  std::string dir;
  std::string socket;
  int port = 0;
  dbprofile_t *profile = nullptr;
  MYSQL *raw = nullptr;
  std::string kivdir;
};

std::string script_path() {
  const char *srcdir = getenv("KIV_TEST_SRCDIR");
  if (srcdir && *srcdir) return std::string(srcdir) + "/tests/support/mariadb-server";
  return std::string(KIV_SOURCE_DIR) + "/tests/support/mariadb-server";
}

int run_script(const char *command, const std::string &dir) {
  std::string cmd = "bash '" + script_path() + "' " + command + " '" + dir + "' >/dev/null 2>&1";
  return system(cmd.c_str());
}

Server *server = nullptr;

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

MYSQL *raw_connect(const Server &s, bool root) {
  MYSQL *m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  bool ok = root ? mysql_real_connect(m, "localhost", "root", nullptr, "kivtest", 0, s.socket.c_str(), 0)
                 : mysql_real_connect(m, "127.0.0.1", "kivtest", "kivtest", "kivtest",
                                      static_cast<unsigned>(s.port), nullptr, 0);
  if (!ok) {
    fprintf(stderr, "db_bench: connect failed: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// The server, the profile and a raw connection, made at the first call; null then, and at every
// later call, when one of them could not be made.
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
    fprintf(stderr, "db_bench: the MariaDB server did not start\n");
    return nullptr;
  }
  std::ifstream(server->dir + "/port") >> server->port;
  server->socket = server->dir + "/mysql.sock";

  MYSQL *root = raw_connect(*server, true);
  if (!root) return nullptr;
  const char *setup[] = {
      "SET GLOBAL innodb_flush_log_at_trx_commit=2",
      "CREATE TABLE IF NOT EXISTS bench (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64))",
      "INSERT INTO bench (v) VALUES ('first row')",
  };
  for (const char *sql : setup) mysql_real_query(root, sql, strlen(sql));
  mysql_close(root);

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
  server->raw = raw_connect(*server, false);
  return server->profile && server->raw ? server : nullptr;
}

const char kInsert[] = "INSERT INTO bench (v) VALUES ('a single row')";
const char kSelect[] = "SELECT id, v FROM bench WHERE id=1";

void BM_ProfileInsert(benchmark::State &state) {
  Server *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    if (db_run_sql(s->profile, kInsert) != 0) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_ProfileInsert)->UseRealTime();

void BM_RawInsert(benchmark::State &state) {
  Server *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    if (mysql_real_query(s->raw, kInsert, sizeof kInsert - 1) != 0) state.SkipWithError("insert failed");
    benchmark::DoNotOptimize(mysql_insert_id(s->raw));
  }
}
BENCHMARK(BM_RawInsert)->UseRealTime();

void BM_ProfileSelect(benchmark::State &state) {
  Server *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    dbresult_t *r = db_fetch_sql(s->profile, kSelect);
    if (!r || r->nrows != 1) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(dbrow_field(dbresult_get_row(r, 0), 1));
    dbresult_free(r);
  }
}
BENCHMARK(BM_ProfileSelect)->UseRealTime();

void BM_RawSelect(benchmark::State &state) {
  Server *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    if (mysql_real_query(s->raw, kSelect, sizeof kSelect - 1) != 0) state.SkipWithError("select failed");
    MYSQL_RES *res = mysql_store_result(s->raw);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    if (!row) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(row);
    if (res) mysql_free_result(res);
  }
}
BENCHMARK(BM_RawSelect)->UseRealTime();

}  // namespace
