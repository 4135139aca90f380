// Stand-in until the SAT and keyword-session stores land: their spool files are left in place.
//
// Each file is logged and left where it is for a later start that can load it, and no SAT pool
// has an expiry.
#include "base/log.h"
#include "services/spoolfiles.h"

int satpool_maxexpire = 0;

void satentry_load(satpool_t * /*pool*/, const char *path, time_t /*now*/) {
  xlog(XLOG_DEBUG, "%s: SAT file `%s' left in place\n", "satentry_load", path);
}

void kwsession_load(const char *path, dirinfo_t * /*node*/) {
  xlog(XLOG_DEBUG, "%s: keyword-session file `%s' left in place\n", "kwsession_load", path);
}
