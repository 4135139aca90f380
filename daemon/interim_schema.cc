// Stand-in until the schema module lands: the schema check passes and an upgrade is refused.
//
// The global profile's schema is taken as the current one (48), so the modules that read the
// database use every column. Weak, so the module replaces them by defining them.
#include "daemon/schema.h"
#include "message/db.h"

__attribute__((weak)) int kiv_versioncheck(void) {
  if (globalprofile != nullptr) globalprofile_schema = 48;
  return 0;
}

__attribute__((weak)) int kiv_upgradeschema(int /*forreal*/, int * /*any*/) { return -1; }
