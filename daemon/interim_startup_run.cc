// INTERIM run sequence: nothing is started. The normal mode marks itself running,
// reports success to a waiting parent and then only flushes the logs and answers the control byte
// once a second (the main loop). The XML modes run their export or import; the other maintenance
// modes return their final status at once.
#include <time.h>

#include "base/log.h"
#include "base/version.h"
#include "config/dynconf3.h"
#include "daemon/control.h"
#include "daemon/options.h"
#include "daemon/refresh.h"
#include "daemon/run.h"
#include "daemon/xmlmode.h"
#include "message/db.h"

int run(dynconf3_t *conf) {
  if (kivdrunmode == KIVD_MODE_EXPORTXML || kivdrunmode == KIVD_MODE_IMPORTXML)
    return xml_mode_run(conf, kivdrunmode == KIVD_MODE_IMPORTXML);
  if (kivdrunmode != KIVD_MODE_NORMAL) {
    dynconf3_discard(conf);
    return kivdrunmode == KIVD_MODE_UPGRADEDB || kivdrunmode == KIVD_MODE_UPGRADESQL ||
                   kivdrunmode == KIVD_MODE_INITDBCONFIG
               ? 1
               : 0;
  }
  kivd_status_cas(shmptr, KIVD_STATUS_STARTING, KIVD_STATUS_RUNNING);
  char version[256];
  slice_t v = version_get(version, KIVD_RELEASE);
  slice_t os = version_getos();
  xlog(XLOG_CRITICAL, "kivd will start (version %.*s, %.*s)\n", static_cast<int>(v.len), v.ptr,
       static_cast<int>(os.len), os.ptr);
  setup_signals();
  dynconf3_use(conf);
  pipe_report_success();
  log_enable_flushlogs();
  xlog(XLOG_CRITICAL, "kivd started\n");
  kivd_mainloop();
  xlog(XLOG_CRITICAL, "kivd will shut down\n");
  return 0;
}
