// Benchmark: single-row inserts and selects through a database profile (pooled connection,
// statement log decision, result rows) beside the same statements through the raw Connector/C
// API, against a private MariaDB server that the benchmark starts itself (and stops at exit).
// Goal: the profile path costs at most 1.2 times the raw path.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include "bench/bench_mariadb.h"
#include "message/db.h"

namespace {

// The benchmark's table with one row to select.
bench_mariadb_t *get_server() {
  static const char *const setup[] = {
      "CREATE TABLE IF NOT EXISTS bench (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64))",
      "INSERT INTO bench (v) VALUES ('first row')",
  };
  return bench_mariadb_get("db_bench", setup, sizeof setup / sizeof setup[0]);
}

const char kInsert[] = "INSERT INTO bench (v) VALUES ('a single row')";
const char kSelect[] = "SELECT id, v FROM bench WHERE id=1";

void BM_ProfileInsert(benchmark::State &state) {
  bench_mariadb_t *s = get_server();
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
  bench_mariadb_t *s = get_server();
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
  bench_mariadb_t *s = get_server();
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
  bench_mariadb_t *s = get_server();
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
