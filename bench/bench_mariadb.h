// The private MariaDB server of the database benchmarks: started once per process with the tests'
// script (tests/support/mariadb-server, from KIV_TEST_SRCDIR or the source tree), with log flushes
// relaxed so that every road to it waits alike; the benchmark's own tables made over a raw
// connection as kivtest; a database profile `bench` on it through a server.cfg of its own
// (KIVDIR). Everything made is stopped and removed at exit. One server per process: each
// benchmark is its own program.
#ifndef KIV_BENCH_BENCH_MARIADB_H
#define KIV_BENCH_BENCH_MARIADB_H

#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/mysql.h"

struct bench_mariadb_t {
  std::string dir;     // the server's data directory (port, mysql.sock)
  std::string kivdir;  // KIVDIR of the profile's server.cfg
  int port = 0;
  dbprofile_t *profile = nullptr;  // the profile `bench`
  MYSQL *raw = nullptr;            // kivtest over TCP, beside the profile
};

namespace bench_mariadb_detail {

inline bench_mariadb_t *server = nullptr;

inline int run_script(const char *command, const std::string &dir) {
  const char *srcdir = getenv("KIV_TEST_SRCDIR");
  const std::string script = std::string(srcdir && *srcdir ? srcdir : KIV_SOURCE_DIR) +
                             "/tests/support/mariadb-server";
  const std::string cmd = "bash '" + script + "' " + command + " '" + dir + "' >/dev/null 2>&1";
  return system(cmd.c_str());
}

inline void stop() {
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

inline bench_mariadb_t *start(const char *who, const char *const *setup, size_t nsetup) {
  char tmpl[] = "/tmp/kivbenchdb.XXXXXX";
  char ktmpl[] = "/tmp/kivbenchcfg.XXXXXX";
  if (!mkdtemp(tmpl) || !mkdtemp(ktmpl)) return nullptr;
  server = new bench_mariadb_t;
  server->dir = tmpl;
  server->kivdir = ktmpl;
  atexit(stop);
  if (run_script("start", server->dir) != 0) {
    fprintf(stderr, "%s: the MariaDB server did not start\n", who);
    return nullptr;
  }
  std::ifstream(server->dir + "/port") >> server->port;
  // Both roads wait on the same log flush otherwise, which hides what the profile adds.
  MYSQL *root = mysql_init(nullptr);
  const std::string socket = server->dir + "/mysql.sock";
  if (mysql_real_connect(root, "localhost", "root", nullptr, "kivtest", 0, socket.c_str(), 0)) {
    const char kFlush[] = "SET GLOBAL innodb_flush_log_at_trx_commit=2";
    mysql_real_query(root, kFlush, sizeof kFlush - 1);
  }
  mysql_close(root);
  server->raw = mysql_init(nullptr);
  mysql_optionsv(server->raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(server->raw, "127.0.0.1", "kivtest", "kivtest", "kivtest",
                          static_cast<unsigned>(server->port), nullptr, 0)) {
    fprintf(stderr, "%s: connect failed: %s\n", who, mysql_error(server->raw));
    return nullptr;
  }
  for (size_t i = 0; i < nsetup; i++) {
    if (mysql_real_query(server->raw, setup[i], strlen(setup[i])) != 0) {
      fprintf(stderr, "%s: %s: %s\n", who, setup[i], mysql_error(server->raw));
      return nullptr;
    }
  }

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
  return server->profile ? server : nullptr;
}

}  // namespace bench_mariadb_detail

// The server with the nsetup statements of setup run on it, its profile and its raw connection,
// made at the first call; null then, and at every later call, when one of them could not be made
// (said on stderr after who).
inline bench_mariadb_t *bench_mariadb_get(const char *who, const char *const *setup,
                                          size_t nsetup) {
  static bool tried = false;
  static bench_mariadb_t *made = nullptr;
  if (!tried) {
    tried = true;
    made = bench_mariadb_detail::start(who, setup, nsetup);
  }
  return made;
}

#endif  // KIV_BENCH_BENCH_MARIADB_H
