// INTERIM delivery-report backend until the Tokyo Cabinet and LevelDB backends land: no copy is
// kept, a save succeeds without storing and a removal has nothing to remove. Weak, so the
// backends and test programs replace them by defining them.
#include "services/dlr_db.h"

__attribute__((weak)) int dlr_db_save(dlr_t * /*dlr*/) { return 0; }
__attribute__((weak)) void dlr_db_remove(dlr_t * /*dlr*/) {}
