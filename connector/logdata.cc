// Lifetimes of connector event records (see logdata.h).
#include <stdlib.h>

#include "base/xmalloc.h"
#include "connector/logdata.h"

// Every field but the inline text store is set: the store is only read up to notebuf's length,
// and a record is made for every event, so its kilobyte is not cleared.
logdata_t *logdata_create1(int flags, int errcode) {
  auto *ld = static_cast<logdata_t *>(log_malloc(sizeof(logdata_t), "logdata_create1"));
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
  free(logdata);
}
