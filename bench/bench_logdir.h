// Benchmark helper: the logger writing into a fresh directory under $TMPDIR (or /tmp) for the
// run, buffered as in the daemon, every file rotating at kBenchRotateSize so the disk use stays
// bounded. A tmpfs as $TMPDIR leaves the disk out and shows the logger's own cost.
#ifndef KIV_BENCH_BENCH_LOGDIR_H
#define KIV_BENCH_BENCH_LOGDIR_H

#include <stdlib.h>

#include <string>

#include "base/log.h"

constexpr int kBenchRotateSize = 64 << 20;

// Start the logger in a new directory named after prefix; returns the directory (the caller
// removes it after logserver_free). Aborts when no directory can be made.
inline std::string bench_logdir_start(const char *prefix) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (!mkdtemp(templ.data())) abort();
  setenv("KIVLOGDIR", templ.c_str(), 1);
  logserver_alloc();
  log_enable_flushlogs();  // buffered, flushed by the main loop in the daemon
  rotate_params_t p = {0, kBenchRotateSize, 1};
  log_set_rotate_params(&p, &p);
  return templ;
}

#endif  // KIV_BENCH_BENCH_LOGDIR_H
