// Stand-in until the route log lands: its start-up succeeds without opening anything.
//
// The route log keeps no store. Weak, so the modules replace them by defining them.
#include "policy/routelist.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int routelog_init(dynconf3_t * /*conf*/) { return 0; }
KIV_WEAK void routelog_load(void) {}
