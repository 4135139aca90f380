// INTERIM start-up entry points of routing and the route log, until they land:
// each succeeds without opening anything (the routing registry is created on first use, the
// route log keeps no store). Weak, so the modules replace them by defining them.
#include "policy/routelist.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int routelist_init(int /*init_kwsessions*/) { return 0; }
KIV_WEAK int routelog_init(dynconf3_t * /*conf*/) { return 0; }
KIV_WEAK void routelog_load(void) {}
