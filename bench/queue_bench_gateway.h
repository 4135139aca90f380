// Benchmark helper for the queue benchmarks: connectors made from a small server.cfg in a fresh
// product and spool directory on the disk (so that synced writes cost what they cost in the
// daemon), the LevelDB message store open there, an incoming connector whose instances hand
// typical messages to the outgoing connector "out", and the packed record of a typical message for
// the raw baselines.
#ifndef KIV_BENCH_QUEUE_BENCH_GATEWAY_H
#define KIV_BENCH_QUEUE_BENCH_GATEWAY_H

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/log.h"
#include "base/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/creation.h"
#include "connector/queue.h"
#include "connector/receive.h"
#include "connector/route.h"
#include "connector/seams.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/qe-db.h"
#include "message/qeops.h"
#include "message/seqno.h"

extern char **environ;

// PERSISTFILES as asked; IDWINDOW 100000 so that handing out ids rarely writes the id state.
inline std::string gateway_config(bool persist) {
  return std::string("PERSISTFILES=") + (persist ? "1" : "0") +
         "\nIDWINDOW=100000\n"
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
         "CONNECTOR in <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=64\nADDRESS=127.0.0.1:17300\n"
         "ROUTE=out\n>\n";
}

class Gateway {
 public:
  explicit Gateway(bool persist) {
    char templ[] = "/var/tmp/kivbenchqueueXXXXXX";  // on the disk, not a tmpfs
    dir_ = mkdtemp(templ) ? templ : "/var/tmp";
    std::filesystem::create_directory(dir_ + "/log");
    setenv("KIVDIR", dir_.c_str(), 1);
    setenv("KIVLOGDIR", (dir_ + "/log").c_str(), 1);
    saved_spool_ = spooldir;
    spooldir = strdup(dir_.c_str());
    logserver_alloc();
    log_enable_flushlogs();  // buffered, as in the daemon
    std::ofstream(dir_ + "/server.cfg") << gateway_config(persist);
    dynconf3_init();
    ozm_init_options();
    kiv_envp = environ;
    dynconf3_t *conf = dynconf3_new();
    if (conf == nullptr || qe_seqno_init(conf, BACKEND_LEVELDB) != 0 ||
        connector_createall(conf, 0, 0) != 0)
      abort();
    dynconf3_use(conf);
    connector_totalqueuesize_init();
    connector_queue_install_hooks();
    qe_db_setbackend(BACKEND_LEVELDB);
    if (qe_db_init() != 0) abort();
    out_ = connector_find(slice_from_str("out"));
    in_ = connector_find(slice_from_str("in"));
    if (out_ == nullptr || in_ == nullptr) abort();
  }
  ~Gateway() {
    Drain();
    connector_totalqueuesize_clear();
    connectors_free();
    qe_db_shutdown();
    qe_seqno_shutdown();
    dynconf3_destroy();
    logserver_free();
    free(spooldir);
    spooldir = saved_spool_;
    std::filesystem::remove_all(dir_);
  }
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  connector_t *out() const { return out_; }
  // A new receiving instance of "in" (one per producer thread, as every session has its own).
  connectorchild_t *Producer() {
    connectorchild_t *cc = connector_createchild(in_);
    if (cc == nullptr) abort();
    return cc;
  }
  // A typical message as a driver fills it on receipt.
  static QE *Typical(connectorchild_t *cc) {
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
    qe_option_replace(qe, OZM_KEY_MESSAGE, "Hello, this is a typical short message of a user.");
    qe_option_replaceint(qe, OZM_KEY_DLR, 1);
    return qe;
  }
  // Entries waiting on "out".
  int Queued() const { return connector_queuesize(out_, 0, 0); }
  // Takes every entry off "out" and frees it; with keep_stored the stored copies stay (the
  // benchmark of the hand-off does not time or pay the removals).
  int Drain(bool keep_stored = true) {
    int n = 0;
    list_t *list = connector_getqueue_for(out_, 0, nullptr, nullptr);
    if (list == nullptr) return 0;
    while (QE *qe = static_cast<QE *>(list_extractfirst(list))) {
      if (keep_stored) qe->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB);
      qe_free(qe);
      n++;
    }
    return n;
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  char *saved_spool_ = nullptr;
  connector_t *out_ = nullptr;
  connector_t *in_ = nullptr;
};

// The value the store writes for qe under connector (connector name, 0x00, record).
inline std::string gateway_packed(connector_t *connector, QE *qe) {
  vbuf_t buf;
  vbuf_init3(&buf, 4096, 0);
  qe_db_pack_and_store(connector, qe, &buf, [](connector_t *, QE *, vbuf_t *) { return 0; });
  std::string value(buf.ptr, buf.len);
  vbuf_freeptr(&buf);
  return value;
}

#endif  // KIV_BENCH_QUEUE_BENCH_GATEWAY_H
