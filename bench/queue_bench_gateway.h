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

#include "bench/bench_product.h"
#include "base/list.h"
#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/store/seqno.h"

// PERSISTFILES as asked; IDWINDOW 100000 so that handing out ids rarely writes the id state.
inline std::string gateway_config(bool persist) {
  return std::string("PERSISTFILES=") + (persist ? "1" : "0") +
         "\nIDWINDOW=100000\n"
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=64\nADDRESS=127.0.0.1:17300\n"
         "ROUTE=out\n>\n";
}

class Gateway {
 public:
  explicit Gateway(bool persist)
      : product_("/var/tmp/kivbenchqueueXXXXXX", gateway_config(persist), true) {  // on the disk
    connector_queue_install_hooks();
    product_.OpenStore();
    out_ = connector_find(slice_from_str("out"));
    in_ = connector_find(slice_from_str("in"));
    if (out_ == nullptr || in_ == nullptr) abort();
  }
  ~Gateway() { Drain(); }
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
  static QE *Typical(connectorchild_t *cc) { return bench_typical_message(cc); }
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
  const std::string &dir() const { return product_.dir(); }

 private:
  BenchProduct product_;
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
