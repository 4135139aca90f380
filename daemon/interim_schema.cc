// INTERIM schema check and upgrade, until the schema module lands: every schema is taken as
// current, and an upgrade is refused. Weak, so the module replaces them by defining them.
#include "daemon/schema.h"

__attribute__((weak)) int kiv_versioncheck(void) { return 0; }

__attribute__((weak)) int kiv_upgradeschema(int /*forreal*/, int * /*any*/) { return -1; }
