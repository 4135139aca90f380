// Benchmark: the reservation of a message's credit (accessuser_reserve: what waits in memory for
// the user, the conditional UPDATE through the database profile, its changed-row count) beside
// the same UPDATE sent raw through Connector/C, against a private MariaDB server that the
// benchmark starts itself (and stops at exit). Prints both rates and their ratio; the user has
// credits for far more messages than a run sends.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdio.h>

#include <string>

#include "bench/bench_mariadb.h"
#include "bench/fastest_reporter.h"
#include "policy/charging.h"

namespace {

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

// The user's row, and the reservation's statement to send raw.
struct Bench {
  bench_mariadb_t *db = nullptr;
  std::string update;
};

// The server with the user's row, made at the first call; null then, and at every later call,
// when it could not be made.
Bench *get_server() {
  static Bench *bench = [] {
    static const char *const setup[] = {
        "DROP TABLE IF EXISTS kivuser",
        "CREATE TABLE kivuser (userid INT PRIMARY KEY, creditssend INT, charge_balance "
        "DECIMAL(20,9) NULL, allowpostpaid TINYINT(1) NOT NULL DEFAULT 0, "
        "charge_balance_postpaid_limit DECIMAL(20,9) NULL)",
        "INSERT INTO kivuser (userid, creditssend) VALUES (1, 2000000000)",
    };
    bench_mariadb_t *db =
        bench_mariadb_get("credit_reserve_bench", setup, sizeof setup / sizeof setup[0]);
    if (db == nullptr) return static_cast<Bench *>(nullptr);
    auto *b = new Bench;
    b->db = db;
    vbuf_t sql;
    vbuf_init0(&sql);
    accessuser_build_reserve_sql(user(), 1, nullptr, &sql);
    b->update = vbuf_tostring(&sql);
    vbuf_freeptr(&sql);
    return b;
  }();
  return bench;
}

void BM_Reservation(benchmark::State &state) {
  Bench *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state)
    if (accessuser_reserve(s->db->profile, user(), 1) != 1) state.SkipWithError("not reserved");
}

void BM_RawUpdate(benchmark::State &state) {
  Bench *s = get_server();
  if (!s) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    if (mysql_real_query(s->db->raw, s->update.data(), s->update.size()) != 0 ||
        mysql_affected_rows(s->db->raw) != 1)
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
  return bench_run_with<SideBySide>(argc, argv);
}
