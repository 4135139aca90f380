// Stand-in until the message services land: their refresh, expiry pass and shutdown do nothing.
//
// These are what the daemon's refresh, expiry pass and shutdown call of the message services (the
// delivery-report store's refresh, expiry pass and shutdown are its own; the keyword sessions are
// services/interim_kwsession.cc): refresh and expiry do nothing, shutdown has nothing to close,
// and the failure back-off reports itself off (0).
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/kwsession.h"
#include "services/kwstore.h"
#include "services/merge_in.h"
#include "services/orphans.h"
#include "services/sat.h"
#include "services/services.h"

__attribute__((weak)) void orphans_refresh(dynconf3_t *) {}
__attribute__((weak)) void orphans_expire(void) {}
__attribute__((weak)) void orphans_cleanup(void) {}
__attribute__((weak)) void cmr_expire(void) {}
__attribute__((weak)) void cmr_destroy(void) {}
__attribute__((weak)) int failure_init(dynconf3_t *) { return 0; }
__attribute__((weak)) void kwstore_refresh(dynconf3_t *) {}
__attribute__((weak)) void kwstore_shutdown(void) {}
__attribute__((weak)) void satpools_expire(void) {}
__attribute__((weak)) void satpools_shutdown(void) {}
__attribute__((weak)) void satpools_free(void) {}
__attribute__((weak)) void services_stop_all(void) {}
__attribute__((weak)) void merge_in_shutdown(void) {}
__attribute__((weak)) void merge_in_cleanup(void) {}
