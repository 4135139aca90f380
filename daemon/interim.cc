// INTERIM versions of the daemon's process-wide state and services that the libraries use: the
// message-counter start value, the store backend choice and the spool-tree file count. They let
// the lower layers build and be tested before the daemon exists; the daemon's own code
// replaces this file.
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "daemon/spooltree.h"
#include "message/backend.h"
#include "services/services.h"

// seqno_start: defined with the command line (daemon/options.cc).

// daemon_set_hide_passwords lives with the refresh settings (daemon/settings.cc).

// kiv_backend_set lives with the backend choice (daemon/backend.cc).

// dirinfo_addchild lives with the spool tree (daemon/spooltree.cc).
