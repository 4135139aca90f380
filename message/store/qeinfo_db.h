// qeinfo_db: the message status store. The final status, start time and user of every message the
// daemon handled, under the message id, so that status queries are answered after the message left
// the queues. The store is bounded: after each new record the route log trims it to a maximum,
// oldest first, at most once per second.
//
// Backends (qeinfo_db_setbackend, once at start):
//   - Tokyo Cabinet: the B+ tree "qeinfo". Besides the records it holds one order key per record
//     (a 0x00 byte and an 8-byte big-endian insertion number, value the id), which sort before
//     every id; the trim follows them, so the oldest records go first whatever the ids look like
//     (decimal or UUID). Records of older files without order keys are trimmed in key order
//     (shorter ids first, then by bytes) once no order key is left.
//   - LevelDB: the database "qeinfo" with the insertion chain "first", "next-<id>" and "last"; it
//     drains an older Tokyo Cabinet file, whose records are found, updated and trimmed too.
//
// Locks: the Tokyo Cabinet backend serialises every access through its module lock; the LevelDB
// backend serialises saves and trims through its count lock (chain and count stay in step), finds
// run without it. A record with its link or order key, and every trim, is written atomically (a
// LevelDB write batch, a Tokyo Cabinet transaction), so a crash never leaves a record the trim
// cannot reach. Write failures are logged and otherwise ignored.
#ifndef KIV_MESSAGE_QEINFO_DB_H
#define KIV_MESSAGE_QEINFO_DB_H

#include <time.h>

#include "message/backend.h"
#include "message/store/qeinfo.h"
#include "message/queuetype.h"

// ---- front (each does nothing, or gives 0, when the backend has no such function) ----

// BACKEND_TC or BACKEND_LEVELDB; other values leave the table as it is.
void qeinfo_db_setbackend(int backend);
int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
// Stores or refreshes the record of qe with status.
void qeinfo_db_update(QE *qe, ozm_status_t status);
// Changes the status of an existing record; a missing record is not created.
void qeinfo_db_set_status(const char *id, ozm_status_t status);
// 1 when a record was found and decoded into info, else 0.
int qeinfo_db_find(const char *id, qeinfo_t *info);
// Trims to at most maxsize records, at most once per second of now.
void qeinfo_db_trim(int maxsize, time_t now);

// ---- Tokyo Cabinet backend ----

int qeinfo_tc_compare(const char *a, int alen, const char *b, int blen, void *op);
int qeinfo_tc_init2(int flags);
int qeinfo_tc_init(void);
void qeinfo_tc_shutdown(void);
int qeinfo_tc_find(const char *id, qeinfo_t *info);
void qeinfo_tc_update(QE *qe, ozm_status_t status);
void qeinfo_tc_set_status(const char *id, ozm_status_t status);
void qeinfo_tc_trim(int maxsize, time_t now);
void qeinfo_tc_remove_if_empty(void);
// Message records in the file (order keys not counted); 0 when not open.
long qeinfo_tc_count(void);
int qeinfo_tc_isopen(void);

// ---- LevelDB backend ----

int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
int qeinfo_leveldb_find(const char *id, qeinfo_t *info);
void qeinfo_leveldb_update(QE *qe, ozm_status_t status);
void qeinfo_leveldb_set_status(const char *id, ozm_status_t status);
void qeinfo_leveldb_trim(int maxsize, time_t now);
// The record count kept in memory.
int qeinfo_leveldb_count(void);

#endif  // KIV_MESSAGE_QEINFO_DB_H
