// INTERIM versions of the delivery-report, session and message services that the lower layers
// call: the received-status record's lifetime and the least behaviour that lets the base,
// configuration, message and connector code build and be tested (the stored records' lifetimes
// are in message/recordtypes.cc). The services' own code replaces this file; nothing here keeps
// state, stores records or talks to a backend.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/xmalloc.h"
#include "message/db.h"
#include "services/dlr.h"
#include "services/dlrtype.h"
#include "services/orphans.h"
#include "services/proxy.h"
#include "services/services.h"

// ---- received delivery statuses ----

void dlrinfo_init(dlrinfo_t *info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof(*info));
  info->bufferedstatus = -1;
  info->network_error = -1;
  info->npdus = -1;
  vbuf_init0(&info->keyword);
  vbuf_init0(&info->sourceaddr);
  vbuf_init0(&info->destaddr);
}

dlrinfo_t *dlrinfo_create(void) {
  dlrinfo_t *info = static_cast<dlrinfo_t *>(log_malloc(sizeof(dlrinfo_t), "dlrinfo_create"));
  dlrinfo_init(info);
  return info;
}

void dlrinfo_destroy(dlrinfo_t *info) {
  if (info == nullptr) return;
  vbuf_freeptr(&info->keyword);
  vbuf_freeptr(&info->sourceaddr);
  vbuf_freeptr(&info->destaddr);
  free(info->proxydata);
  info->proxydata = nullptr;
}

void dlrinfo_free(dlrinfo_t *info) {
  if (info == nullptr) return;
  dlrinfo_destroy(info);
  free(info);
}

void dlrinfo_free_ptr(dlrinfo_t **infop) {
  if (infop == nullptr) return;
  dlrinfo_free(*infop);
  *infop = nullptr;
}

// ---- services used by the message store and the queue entry ----

service_t *service_find(slice_t /*name*/) { return nullptr; }  // no service is configured

namespace {

// The profiles' credit services are found through the hook the profiles offer.
struct db_service_hook {
  db_service_hook() { db_set_service_find(service_find); }
} db_service_hook_registered;

}  // namespace

namespace {

mutex_t orphans_lock = MUTEX_INITIALIZER;  // guards the (always empty) orphan list

}  // namespace

void orphans_foreach(orphans_func_t /*func*/, void * /*arg*/, int do_unlock) {
  mutex_lock(&orphans_lock);
  if (do_unlock) mutex_unlock(&orphans_lock);
}

void orphans_unlock(void) { mutex_unlock(&orphans_lock); }

void orphans_flush(int /*flush*/) {}

int dlr_allow_new(void) { return 1; }

void proxyentryinfo_free(void *entryinfo) {
  if (entryinfo == nullptr) return;
  xlog(XLOG_DEBUG2, "%s: entryinfo at %p\n", "proxyentryinfo_free", entryinfo);
  free(entryinfo);
}
