// The services' readers of the files left in the spool tree by an earlier run: delivery reports,
// SAT entries and keyword sessions, each handed one file by the start-up walk over the spool
// directory (main thread, before connector threads run).
#ifndef KIV_SERVICES_SPOOLFILES_H
#define KIV_SERVICES_SPOOLFILES_H

#include <time.h>

typedef struct dirinfo_s dirinfo_t;  // a node of the daemon's spool-tree index
typedef struct satpool_s satpool_t;

// Note a delivery-report file (counted in node) for the delivery-report import, which stores it
// and removes it.
void dlr_load(const char *path, dirinfo_t *node);
// How a converted delivery-report file leaves the spool tree (the daemon installs the tree's
// dirinfo_unlink, which also counts it out of node); without one the file is only deleted.
typedef int (*dlr_spool_unlink_t)(dirinfo_t *node, const char *path);
void dlr_set_spool_unlink(dlr_spool_unlink_t fn);
// Read a SAT entry file, take the pool named inside it when pool is null or differs, add the entry
// and delete the file.
void satentry_load(satpool_t *pool, const char *path, time_t now);
// Read a keyword-session file (counted in node), add the session and delete the file.
void kwsession_load(const char *path, dirinfo_t *node);

// The longest expiry of the configured SAT pools, in seconds.
extern int satpool_maxexpire;

#endif  // KIV_SERVICES_SPOOLFILES_H
