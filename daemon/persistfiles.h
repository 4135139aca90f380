// Whether the stores keep their records as spool files as well (PERSISTFILES, default 1).
//
// Read from the configuration by the entry at start-up and switched on by the XML import, both on
// the main thread before any worker runs; only read afterwards.
#ifndef KIV_DAEMON_PERSISTFILES_H
#define KIV_DAEMON_PERSISTFILES_H

extern int persistfiles;

#endif  // KIV_DAEMON_PERSISTFILES_H
