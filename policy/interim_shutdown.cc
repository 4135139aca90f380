// Stand-in until the route log and throttling rules land: their refresh and shutdown do nothing.
//
// These are what the daemon's refresh, main loop and shutdown call of the policy layer; each does
// nothing (throttling_init succeeds).
#include "policy/routelist.h"
#include "policy/throttling.h"

__attribute__((weak)) void routelog_refresh(dynconf3_t *) {}
__attribute__((weak)) void routelog_destroy(void) {}
__attribute__((weak)) int throttling_init(dynconf3_t *) { return 0; }
__attribute__((weak)) void throttling_trim(void) {}
