// The delivery-report store's life with its backend: start (dlr_init: the backend, then the old
// list file), dlr_save (index, then store), and the flush at shutdown.
//
// `persist_override` replaces PERSISTDLRS while the old per-record files are converted (the
// conversion always stores); it and `started` are set on the main thread at start, before any
// connector thread runs, and only read afterwards.
#include <atomic>

#include "base/log.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_files.h"
#include "services/dlr_records.h"
#include "services/store_xml.h"

namespace {

constexpr int kStorageFlags =
    DLR_FLAG_STORED | DLR_FLAG_TC | DLR_FLAG_LEVELDB | DLR_FLAG_DIRTY | DLR_FLAG_FREEIT;

std::atomic<int> persist_override{-1};
bool started = false;

bool persist_now(void) {
  int o = persist_override.load();
  return o >= 0 ? o != 0 : dlr_get_settings().persist != 0;
}

void save1(dlr_t *dlr, void *arg) {
  const bool all = *static_cast<const bool *>(arg);
  // A record whose last save failed is tried once more whatever PERSISTDLRS says.
  const bool save = started && (all || (dlr->flags & DLR_FLAG_DIRTY) != 0);
  if (save && dlr_db_save(dlr) != 0)
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: dlr %s not saved at shutdown\n", "dlr_flush",
         vbuf_notnull(&dlr->id));
  dlr_free(dlr);
}

}  // namespace

void dlr_set_persist_override(int persist) { persist_override.store(persist < 0 ? -1 : persist); }

int dlr_init(void) {
  dlr_add_async_start();
  int rc = dlr_db_init();
  started = true;
  if (rc != 0) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: the backend did not start: %d\n", __func__, rc);
    return rc;
  }
  dlrs_load();
  return 0;
}

// Weak, so a test program scripts what the readers hand over.
__attribute__((weak)) int dlr_save(dlr_t *dlr) { return dlr_save2(dlr, nullptr); }

int dlr_save2(dlr_t *dlr, int *dropped) {
  if (dropped != nullptr) *dropped = 0;
  if (dlr == nullptr) return -1;
  // The caller's own record: a fresh one is known to nobody else, a taken one only to its taker.
  const bool fresh = dlr->busy == 0;
  if (fresh) {
    dlr->flags &= ~kStorageFlags;  // what an earlier process stored says nothing here
    dlr->busy = 1;
  }
  if (dlr_cache(dlr) != 0) {
    if (fresh) {
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: dlr `%s' not indexed, dropped\n", __func__,
           vbuf_notnull(&dlr->id));
      dlr_free(dlr);
      if (dropped != nullptr) *dropped = 1;
    }
    return -1;
  }
  int rc = 0;
  if (persist_now()) {
    rc = dlr_db_save(dlr);
    if (rc == 0)
      dlr_change_flags(dlr, DLR_FLAG_STORED, DLR_FLAG_DIRTY);
    else
      dlr_change_flags(dlr, DLR_FLAG_DIRTY, 0);  // the next last release tries again
  }
  if (fresh) dlr_release(dlr);
  return rc;
}

void dlr_flush(int forced) {
  bool all = forced != 0 || !persist_now();
  dlr_store_drain(save1, &all);
}
