// Lifetimes of connector event records (see log/logdata.h).
//
// A record is made for every event and is larger than what the allocator keeps in its per-thread
// caches, so each thread keeps the last record it released and takes it again for its next event.
#include <stdlib.h>

#include "base/containers/xmalloc.h"
#include "connector/log/logdata.h"

namespace {

// The record a thread released last, freed when the thread ends.
struct spare_record {
  logdata_t *ld = nullptr;
  ~spare_record() { free(ld); }
};
thread_local spare_record t_spare;

}  // namespace

// Every field but the inline text store is set: the store is only read up to notebuf's length,
// and a record is made for every event, so its kilobyte is not cleared.
logdata_t *logdata_create1(int flags, int errcode) {
  logdata_t *ld = t_spare.ld;
  if (ld != nullptr)
    t_spare.ld = nullptr;
  else
    ld = static_cast<logdata_t *>(log_malloc(sizeof(logdata_t), "logdata_create1"));
  ld->errcode = errcode;
  ld->flags = flags;
  ld->reason = nullptr;
  ld->qe = nullptr;
  ld->qepdu = nullptr;
  ld->udhbuf = nullptr;
  vbuf_initbuf(&ld->notebuf, ld->notedata, sizeof ld->notedata);
  return ld;
}

logdata_t *logdata_create2(int flags, int errcode, const char *reason) {
  logdata_t *ld = logdata_create1(flags, errcode);
  ld->reason = reason != nullptr && reason[0] != 0 ? reason : nullptr;
  return ld;
}

void logdata_free(logdata_t *logdata) {
  if (logdata == nullptr) return;
  vbuf_destroy(logdata->udhbuf);
  vbuf_freeptr(&logdata->notebuf);
  if (t_spare.ld == nullptr) {
    t_spare.ld = logdata;
    return;
  }
  free(logdata);
}
