// Stand-in until the keyword, SAT, orphan, service and merge modules land: start-up opens nothing.
//
// The start-up entry points of the keyword-session, SAT and keyword stores, the orphans, the
// services and the merge worker: a store's backend choice is recorded and logged at DEBUG, opening
// and loading succeed without a store, and no service or worker is created. Weak, so each module
// replaces its own by defining them.
#include "base/log.h"
#include "message/store/qe-db.h"
#include "services/kwsession.h"
#include "services/kwstore.h"
#include "services/merge_in.h"
#include "services/orphans.h"
#include "services/sat.h"
#include "services/services.h"

#define KIV_WEAK __attribute__((weak))

namespace {

struct {
  int kwsession, sat, kwstore;
} chosen = {};

void record(int *slot, const char *fn, int backend) {
  *slot = backend;
  xlog(XLOG_DEBUG, "%s: backend %d\n", fn, backend);
}

}  // namespace

KIV_WEAK void kwsession_db_setbackend(int backend) {
  record(&chosen.kwsession, __func__, backend);
}
KIV_WEAK int kwsessions_load(void) { return 0; }

KIV_WEAK void sat_db_setbackend(int backend) { record(&chosen.sat, __func__, backend); }
KIV_WEAK int satpool_createall(dynconf3_t * /*conf*/, int /*init_db*/) { return 0; }
KIV_WEAK int sat_db_loadall(void) { return 0; }

KIV_WEAK void kwstore_db_setbackend(int backend) { record(&chosen.kwstore, __func__, backend); }
KIV_WEAK int kwstore_init(void) { return 0; }

KIV_WEAK void orphans_init(void) {}

KIV_WEAK int services_create_all(dynconf3_t * /*conf*/) { return 0; }
// No service registers a queue table yet, so this only asks the store for the service backend.
KIV_WEAK int qe_db_use_service(service_t * /*service*/) {
  qe_db_setbackend(BACKEND_SERVICE);
  return 0;
}

KIV_WEAK void merge_in_init(void) {}
