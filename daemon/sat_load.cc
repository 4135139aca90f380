// Loading the SAT entries and then the keyword sessions from their stores (start-up and the
// export mode), once the stores are open and before the spool files are read.
#include "base/log.h"
#include "daemon/control.h"
#include "daemon/startup.h"
#include "services/kwsession.h"
#include "services/sat.h"

int load_sat_and_kwsession(void) {
  const int rc = sat_db_loadall();
  if (rc != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
    return rc;
  }
  return kwsessions_load();
}
