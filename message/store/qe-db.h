// qe-db: the message store. Every queued message is persisted under its id text so that it
// survives a restart, saved again when its options change and removed when it leaves the daemon.
//
// The front selects a backend through a function table set once at start (qe_db_setbackend):
// a Tokyo Cabinet hash file "qe", a LevelDB database "qe" that drains an older Tokyo Cabinet file,
// or an external queue service that registered its table. The stored value is the connector's name,
// a 0x00 byte and record 1 of the binary record format.
//
// Invariants:
//   - a QE carries QE_FLAG_STORED_TC / QE_FLAG_STORED_LEVELDB exactly when a record of it may be in
//     that store; qe_db_remove touches a store only for a QE with one of the stored flags;
//   - under the LevelDB backend a QE saved again leaves the old Tokyo Cabinet file (its old record is
//     removed and the flag cleared), so no id is ever loaded twice;
//   - a load skips and reports records that cannot be read; the Tokyo Cabinet load moves them,
//     byte for byte, into the side file "qe-unreadable" after the walk (LevelDB leaves them where
//     they are); nothing is deleted that was not loaded; an export only reads and never changes a
//     store.
//
// Locks: the Tokyo Cabinet backend changes its file under its module lock; LevelDB handles are used
// without a lock of this module. A save that returns 0 is on disk on both backends: saves go
// through the group commit (qe_commit.h), which writes the saves in flight together as one batch
// with one sync.
// Loading and exporting run at start (or in the export mode) before connector threads run.
#ifndef KIV_MESSAGE_QE_DB_H
#define KIV_MESSAGE_QE_DB_H

#include <stdio.h>
#include <time.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/backend.h"
#include "message/queuetype.h"

typedef struct qe_match_s qe_match_t;

// One write of a batch: a save (the QE, its connector and the packed value: connector name,
// 0x00, record, as qe_db_pack_and_store builds it), or, without QE, the record keyed key: its
// value put when one is given (no QE flag is set then), else removed. rc is set by the batch
// write: 0 once it is on disk. The writes of a batch are made in order.
typedef struct qe_db_batch_item_s {
  connector_t *connector;
  QE *qe;
  const vbuf_t *value;
  int rc;
  const char *key;
} qe_db_batch_item_t;

// Hands a loaded QE over to its new owner (normally the connector queues); the loader takes the QE
// over whatever it returns.
typedef int (*qe_db_loader_t)(QE *qe, const char *connectorname, void *arg);
typedef int (*qe_db_store_t)(connector_t *connector, QE *qe, vbuf_t *value);
// For walks over queued messages: 0 to go on.
typedef int (*qe_db_queued_func_t)(connector_t *connector, QE *qe, void *arg);
typedef void (*qe_db_qe_func_t)(QE *qe, void *arg);

// What the store needs of the connector framework and the orphan queue, installed by them at start
// (every entry optional; until then connectors have no name, nothing is queued and no orphan
// exists).
typedef struct qe_db_hooks_s {
  slice_t (*connector_name)(const connector_t *connector);
  // The loader of qe_db_loadall: queues a loaded QE on its connector.
  qe_db_loader_t load_one;
  void *load_one_arg;
  // Calls func for every QE of every per-user queue of every connector not removed by a reload,
  // under the connector's queue lock and each list's lock; stops when func returns non-zero.
  void (*foreach_queued)(qe_db_queued_func_t func, void *arg);
  // The orphan queue's walk (orphans_foreach), for the exports; none: no orphans are written.
  void (*orphans_foreach)(qe_db_qe_func_t func, void *arg, int do_unlock);
} qe_db_hooks_t;

void qe_db_set_hooks(const qe_db_hooks_t *hooks);
const qe_db_hooks_t *qe_db_get_hooks(void);

// The backend table. Entries may be none.
typedef struct qe_db_backend_s {
  int (*init)(void);
  void (*shutdown)(void);
  int (*save)(connector_t *connector, QE *qe, vbuf_t *scratch);
  int (*remove)(QE *qe);
  void (*release)(QE *qe);
  int (*loadall)(void);
  void (*export_file)(FILE *file);
  QE *(*next)(qe_match_t *match);
  int (*queuesize)(connector_t *connector);
  int queue_internally;
  // Writes n packed saves with one sync, setting every item's rc and the QEs' stored flags;
  // 0 when all succeeded, else -1. None: the saves are made one by one through save.
  int (*save_batch)(qe_db_batch_item_t *items, int n);
  // True while the store can take writes. None: always.
  int (*isopen)(void);
} qe_db_backend_t;

// The external queue service registers its table here; BACKEND_SERVICE then selects it.
void qe_db_register_service(const qe_db_backend_t *service);

// ---- front ----

// BACKEND_TC, BACKEND_LEVELDB or BACKEND_SERVICE (when registered); other values change nothing.
// Selecting a local backend leaves `next` as it was.
void qe_db_setbackend(int backend);
int qe_db_init(void);
void qe_db_shutdown(void);
int qe_db_queue_internally(void);
// Gives the QE a new id when its id text is empty; 0, or -1 when no id could be handed out (the
// id text then stays empty, so the QE cannot be saved).
int qe_db_getid(QE *qe);
// 0 on success (and for a QE that must not be persisted), else the backend's error; returns once
// the record is on disk. With a backend that writes batches the save goes through the group
// commit (qe_commit.h) and shares its sync with the saves in flight; it never waits for a
// completion, so a caller may hold any lock. scratch (may be none) is the buffer for the packed
// value where the save is written on the calling thread.
int qe_db_save(connector_t *connector, QE *qe, vbuf_t *scratch);
// qe_db_save written on the calling thread, past the group commit.
int qe_db_save_here(connector_t *connector, QE *qe, vbuf_t *scratch);
// True when the backend writes several saves with one sync (qe_db_save_batch).
int qe_db_has_save_batch(void);
// The backend's batch save (see qe_db_backend_t.save_batch); -1 for every item when it has none.
int qe_db_save_batch(qe_db_batch_item_t *items, int n);
// True while the backend's store can take writes (always for a backend that does not say).
int qe_db_isopen(void);
// Removes the stored copy of a QE that carries a stored flag; 0 otherwise.
int qe_db_remove(QE *qe);
void qe_db_release(QE *qe);
QE *qe_db_next(qe_match_t *match);
int qe_db_queuesize(connector_t *connector);
int qe_db_loadall(void);
void qe_export(FILE *file);
// Saves every queued QE again; 0, or the result of the last failing save.
int qe_db_save_all(void);

// ---- record helpers ----

// -1 without id text; else builds the value (connector name, 0x00, record) in buf and returns
// store(connector, qe, buf).
int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *buf, qe_db_store_t store);
// A new QE created at now from a stored value, or none (no 0x00, fewer than 4 bytes after it, or
// options that do not read). The connector name goes to connectorname (may be none).
QE *qe_db_unpack_qe(const char *value, int length, time_t now, vbuf_t *connectorname);
// Unpacks a record, sets its id from the key, ORs flags into it and hands it to loader. 0, or -1
// when the record was rejected (bad value, empty key or a key of QE_ID_SIZE bytes or more).
int qe_db_add_from_data(const char *key, int keylen, const char *value, int length, time_t now,
                        qe_db_loader_t loader, void *arg, int flags);

// ---- Tokyo Cabinet backend ----

int qe_tc_init2(int flags);
int qe_tc_init(void);
void qe_tc_shutdown(void);
int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *scratch);
int qe_tc_store(connector_t *connector, QE *qe, vbuf_t *scratch);
int qe_tc_remove(QE *qe);
// Puts the n packed saves and syncs the file once for all of them (under the module lock).
int qe_tc_save_batch(qe_db_batch_item_t *items, int n);
void qe_tc_remove_if_empty(void);
// True while the Tokyo Cabinet file is open.
int qe_tc_isopen(void);
// Number of records in the file (0 when not open).
long qe_tc_count(void);
// Syncs of the file run so far by saves (saves in flight together share one).
long qe_tc_sync_count(void);
int qe_tc_loadall(void);
// Every record to loader, flagged QE_FLAG_STORED_TC; unreadable records are reported and moved
// into "qe-unreadable" after the walk. 0, or -1 when the walk itself failed.
int qe_tc_loadall_with(qe_db_loader_t loader, void *arg);
void qe_tc_export(FILE *file);
// qe_tc_export without the records that skip accepts (read only: nothing is removed).
void qe_tc_export_skipping(FILE *file, bool (*skip)(const char *key, int keylen, void *arg),
                           void *skiparg);
// qe_tc_loadall_with without the records that skip accepts, which are removed from the file.
int qe_tc_loadall_skipping(qe_db_loader_t loader, void *arg,
                           bool (*skip)(const char *key, int keylen, void *arg), void *skiparg);

// ---- LevelDB backend ----

// -1 when LevelDB does not open, or when the old Tokyo Cabinet file exists but cannot be opened
// for a reason other than damage (a damaged one is moved aside by the open).
int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *scratch);
// Removes the QE's copy from the old Tokyo Cabinet file at once and hands the removal of its
// LevelDB record to the group commit (written with the next batch; the caller does not wait for
// its sync). -1 without database or id text, else the old file's result.
int qe_leveldb_remove(QE *qe);
// Writes the n packed saves (and removals) as one synced LevelDB write batch; on success every
// saved QE is flagged QE_FLAG_STORED_LEVELDB and leaves the old Tokyo Cabinet file, as a single
// save does. A failed write refuses every item (-1).
int qe_leveldb_save_batch(qe_db_batch_item_t *items, int n);
int qe_leveldb_isopen(void);
int qe_leveldb_loadall(void);
// The old Tokyo Cabinet file's records (those whose id LevelDB also holds are dropped from the old
// file, the LevelDB copy being newer), then every LevelDB record in key order except the ids the
// first walk loaded (a loader that saves them again writes them into LevelDB meanwhile).
int qe_leveldb_loadall_with(qe_db_loader_t loader, void *arg);
// The LevelDB records, then the old file's records that LevelDB does not hold, then the orphans.
void qe_leveldb_export(FILE *file);
// Number of message records in LevelDB (0 when not open). Like the load and the export it first
// waits for the writes handed to the group commit before the call.
long qe_leveldb_count(void);

#endif  // KIV_MESSAGE_QE_DB_H
