// seqno: message ids unique per node and across restarts.
//
// An id number is NODEID * 10^15 + a counter from 1 to 999999999999999 that wraps to 0; the text id
// is that number in decimal, or a random UUID when UUID is on. The counter survives restarts
// through the state file "seqno2" in the spool directory, which holds the end of a window of
// IDWINDOW ids reserved ahead: it is written to a temporary file, synced, renamed over the old one
// and the directory synced, before any id of the new window is handed out, so a crash at any point
// never reuses an id (at most IDWINDOW - 1 are skipped). When the state file cannot be replaced no
// id is handed out: xgetseqno logs at ERROR and fails, and the next call tries again. Older stores
// of the counter (a LevelDB database "seqno", a Tokyo Cabinet file "seqno", text files "seqno")
// are read when nothing newer exists.
//
// The module lock guards the counter, the window end and every write of the stores; it is held
// across the sync, which therefore bounds the id rate when IDWINDOW is 1.
#ifndef KIV_MESSAGE_SEQNO_H
#define KIV_MESSAGE_SEQNO_H

#include <stdint.h>

#include "message/backend.h"

typedef struct dynconf3_s dynconf3_t;

// Set by the daemon at start, before qe_seqno_init (daemon/daemon.h declares them too):
// the schema version of the global database profile (-1: not known yet or no database)
extern int globalprofile_schema;
// and the --seqno start value of the counter (negative: not given).
extern int64_t seqno_start;

#define SEQNO_NODE_FACTOR 1000000000000000LL
#define SEQNO_COUNTER_MAX 999999999999999LL
#define SEQNO_NODEID_MAX 8999

// Opens the stores and restores the counter; -1 when an older Tokyo Cabinet file exists but cannot
// be opened. backend is the BACKEND_SEQNO choice. The daemon's seqno_start (the command line's
// start value, negative: none) and globalprofile_schema (negative: not known yet or no database,
// which puts no limit on UUID ids) are read here.
int qe_seqno_init(const dynconf3_t *config, int backend);
// Writes the current id to the older stores still open, closes every store.
void qe_seqno_shutdown(void);
// The next id into *number and its text into text (at least 40 bytes); 0, or -1 (logged, nothing
// written to the outputs) when the window end that covers the id could not be put on disk.
int xgetseqno(int64_t *number, char *text);

// NODEID of config, or 0 (logged) when it is above 8999.
int get_nodeid(const dynconf3_t *config);
int qe_seqno_get_nodeid(const dynconf3_t *config);

int64_t seqno_nodemask(int node);
int seqno_nodeno(int64_t id);
// (id + 1) mod 10^15 plus the node part of this node.
int64_t seqno_get_next(int64_t id);

#endif  // KIV_MESSAGE_SEQNO_H
