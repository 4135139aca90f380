// INTERIM start and exit hooks of the services layer that the daemon's entry calls: each does
// nothing. They are weak, so the modules that own them replace them by defining them.
#include "services/entry_services.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void cmr_init(void) {}
KIV_WEAK void services_init(void) {}
KIV_WEAK void services_cleanup(void) {}
