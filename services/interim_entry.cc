// Stand-in until the services layer lands: its start and exit hooks do nothing.
//
// The daemon's entry calls them. They are weak, so the modules that own them replace them by
// defining them.
#include "services/entry_services.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void cmr_init(void) {}
KIV_WEAK void services_init(void) {}
KIV_WEAK void services_cleanup(void) {}
