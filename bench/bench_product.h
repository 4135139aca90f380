// Benchmark helper: a fresh product and spool directory holding a server.cfg, with the
// configuration current, the id state open and every connector created from it (optionally the
// LevelDB message store too), all torn down again in reverse order with the directory; and a
// typical message as a driver fills it on receipt.
//
// Set-up and tear-down run on the benchmark's thread with nothing else running; no lock.
#ifndef KIV_BENCH_BENCH_PRODUCT_H
#define KIV_BENCH_BENCH_PRODUCT_H

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/store/seqno.h"

extern char **environ;

class BenchProduct {
 public:
  // templ: a mkdtemp template naming where the directory goes; buffered_logs: the loggers buffer
  // their lines, as in the daemon.
  BenchProduct(const char *templ, const std::string &config, bool buffered_logs) {
    std::string name = templ;
    dir_ = mkdtemp(name.data()) ? name : std::filesystem::path(templ).parent_path().string();
    std::filesystem::create_directory(dir_ + "/log");
    setenv("KIVDIR", dir_.c_str(), 1);
    setenv("KIVLOGDIR", (dir_ + "/log").c_str(), 1);
    saved_spool_ = spooldir;
    spooldir = strdup(dir_.c_str());
    logserver_alloc();
    if (buffered_logs) log_enable_flushlogs();
    std::ofstream(dir_ + "/server.cfg") << config;
    dynconf3_init();
    ozm_init_options();
    kiv_envp = environ;
    dynconf3_t *conf = dynconf3_new();
    if (conf == nullptr || qe_seqno_init(conf, BACKEND_LEVELDB) != 0 ||
        connector_createall(conf, 0, 0) != 0)
      abort();
    dynconf3_use(conf);
    connector_totalqueuesize_init();
  }
  ~BenchProduct() {
    connector_totalqueuesize_clear();
    connectors_free();
    if (store_) qe_db_shutdown();
    qe_seqno_shutdown();
    dynconf3_destroy();
    logserver_free();
    free(spooldir);
    spooldir = saved_spool_;
    std::filesystem::remove_all(dir_);
  }
  BenchProduct(const BenchProduct &) = delete;
  BenchProduct &operator=(const BenchProduct &) = delete;

  // Opens the LevelDB message store in the directory (shut down after the connectors are freed).
  void OpenStore() {
    qe_db_setbackend(BACKEND_LEVELDB);
    if (qe_db_init() != 0) abort();
    store_ = true;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  char *saved_spool_ = nullptr;
  bool store_ = false;
};

// A typical message as a driver fills it on receipt on the instance cc.
inline QE *bench_typical_message(connectorchild_t *cc) {
  QE *qe = connector_createqe(cc);
  qe_option_replace(qe, OZM_KEY_SOURCEADDR, "4711");
  qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
  qe_option_replace(qe, OZM_KEY_MESSAGE, "Hello, this is a typical short message of a user.");
  qe_option_replaceint(qe, OZM_KEY_DLR, 1);
  return qe;
}

#endif  // KIV_BENCH_BENCH_PRODUCT_H
