// INTERIM shutdown sequence: removes the control segment and frees the configuration registry,
// the database layer and the log server.
#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/control.h"
#include "daemon/run.h"
#include "message/db.h"

void cleanup(void) {
  shm_destroy();
  dynconf3_destroy();
  db_destroy();
  logserver_free();
}
