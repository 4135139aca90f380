// Configuration from SQL tables (DBCONFIG): the cfg_ tables of the global database profile are
// exported as .cfg files in the server.cfg syntax into a directory under "dbconfig" in KIVDIR,
// named by the time of the latest change, and parsed into the configuration being built; the
// symbolic link "lastok" (and a kivsystem row) remember the export last applied successfully.
// The reverse direction copies CONNECTOR, PLUGIN and SATPOOL sections of server.cfg into the tables.
//
// Invariants: "dbconfig" and every export directory are 0750; an export is written into a
// temporary directory and renamed when complete, so an export directory is always whole; an
// unchanged export (same content as the newest directory of that time) creates nothing new, a
// changed one within the same second gets a numbered name ("<time>.1", ...); values holding CR, LF or NUL,
// names outside [A-Za-z0-9_.:@+-] and keywords unknown to the registry are refused (logged) and
// never written. A directory (or "dbconfig") that group or others may write, or that belongs to
// another user, is not read. Files are read in sorted name order.
//
// These run on the thread that builds and applies configurations, holding one connection of the
// global profile for the duration of one operation.
#ifndef KIV_MESSAGE_DBCONFIG_H
#define KIV_MESSAGE_DBCONFIG_H

#include "base/vbuftype.h"

typedef struct dynconf3_s dynconf3_t;

// Result of dynconf_load_from_db when there is no usable global profile or a table is missing.
#define DBCONFIG_NO_DATABASE 14

// Export the tables when they changed. name receives the new export directory's name (empty when
// nothing new was written). 0, -1 (export failed) or DBCONFIG_NO_DATABASE.
int dynconf_load_from_db(vbuf_t *name);
// Parse the export directory of that name (empty or null: "lastok") into dc3. 0 or the failing
// file's result (-1 when no directory could be read although one was expected).
int dynconf_read_dbconfig(dynconf3_t *dc3, const vbuf_t *name);
// Point "lastok" at the export directory of that name.
void dynconf_update_lastok(const vbuf_t *name);
// Remove the link "current" (never created here).
void dynconf_remove_current(void);
// Record the applied directory in kivsystem under "dbconfig_lastok" (+ "_" NODEID when above 0).
void dynconf3_update_dbconfig(const dynconf3_t *dc3, const vbuf_t *name);
// --initdbconfig: copy the CONNECTOR, PLUGIN and SATPOOL sections into the tables; each
// connector's options are replaced in one transaction. 0, or -1 without a global profile.
int dynconf_init_dbconfig(const dynconf3_t *dc3);

// The "dbconfig" directory under KIVDIR (for tests and the daemon's messages).
void dynconf_dbconfig_dir(vbuf_t *out);

#endif  // KIV_MESSAGE_DBCONFIG_H
