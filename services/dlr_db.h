// The delivery-report store's backends: the slots filled once at start by dlr_db_setbackend, and
// the Tokyo Cabinet and LevelDB backends behind them.
//
// Both keep every record under its id (no terminator), the value being the packed record
// (storage_pack_dlr). The Tokyo Cabinet backend is the hash file "dlr" in the spool directory;
// the LevelDB backend the database "dlr" under the spool directory's LevelDB folder, which also
// drains an old "dlr" hash file: its records load, leave the file at their first save or removal,
// and the emptied file is deleted.
//
// Saves and removals are called with the record held busy and the store lock released; they read
// the record and change only its storage flags (DLR_FLAG_TC, DLR_FLAG_LEVELDB), through
// dlr_change_flags. A save is on disk when it returns 0: saves in flight together share one sync.
// An unsynced save (a later update of a record, or any save with PERSISTDLRS off) is written at
// once and synced by nobody in particular: the next synced write of the store takes it along.
// Loading runs on the main thread at start, before connector threads run.
#ifndef KIV_SERVICES_DLR_DB_H
#define KIV_SERVICES_DLR_DB_H

#include "services/dlrtype.h"

// ---- the slots ----

// BACKEND_TC or BACKEND_LEVELDB fill the slots; any other value empties them (records then live
// in memory only, and every call below does nothing and succeeds).
void dlr_db_setbackend(int backend);
// The backend's start: 0, or its error.
int dlr_db_init(void);
void dlr_db_shutdown(void);
// Store a copy of the record: 0 saved, -1 failed (logged; the record stays dirty).
int dlr_db_save(dlr_t *dlr);
// Store a copy without waiting for a sync: 0 written, -1 failed (logged). On LevelDB a record's
// first write into the store, with PERSISTDLRS on, is owed a sync, made by the next synced write
// or, within a moment, by the removals' flusher; a later update owes none.
int dlr_db_save_unsynced(dlr_t *dlr);
// One packed record of a batch: its id and packed value.
typedef struct dlr_db_write_s {
  const char *id;
  int idlen;
  const char *value;
  int valuelen;
} dlr_db_write_t;
// True when the backend writes batches (dlr_db_save_batch); false with empty slots.
int dlr_db_can_batch(void);
// Writes the n packed records and makes one sync for them all: 0 when every one is on disk, -1
// (logged) otherwise. Counted in dlr_db_batches.
int dlr_db_save_batch(const dlr_db_write_t *writes, int n);
// The storage flags of a record held busy whose packed copy a batch just wrote.
void dlr_db_saved(dlr_t *dlr);
// Batches written since start (a test seam: how many syncs the asynchronous saves cost).
long dlr_db_batches(void);
// Remove the record's stored copy; called only for a record that has one (DLR_FLAG_STORED, read
// by the caller under the store's lock). The caller does not wait for a sync: on LevelDB the
// delete is written at once and synced by the next synced write (a save's, or the flusher's
// within a moment).
void dlr_db_remove(dlr_t *dlr);
// Load every stored record into the store (dlr_cache_from_load); readonly: refused and damaged
// records stay in the files. 0, or the backend's error.
int dlr_db_loadall(int readonly);

// ---- Tokyo Cabinet ----

// Open the "dlr" hash file; with flags 1 (TC_INIT_EXISTING) a file that is absent is no error and
// nothing is opened. 0 or -1.
int dlr_tc_init2(int flags);
int dlr_tc_init(void);
void dlr_tc_shutdown(void);
// Pack and put under the id, synced. 0, or -1 (logged) when the record is not on disk.
int dlr_tc_save(dlr_t *dlr);
// Pack and put under the id; the next synced save's sync covers it. 0, or -1 (logged).
int dlr_tc_save_unsynced(dlr_t *dlr);
// Puts the packed records and syncs the file once. 0, or -1 (logged).
int dlr_tc_save_batch(const dlr_db_write_t *writes, int n);
// For a record with DLR_FLAG_TC while the file is open: delete its key (an absent key is silent).
void dlr_tc_remove(dlr_t *dlr);
// Close and delete the hash file when it holds no records.
void dlr_tc_remove_if_empty(void);
// Load the hash file; unless readonly it is rebuilt without the refused and damaged records.
// 0, 1 when damaged records were dropped, or -1.
int dlr_tc_loadall(int readonly);
// True while the hash file is open; the records it holds (0 when not open).
int dlr_tc_isopen(void);
long dlr_tc_count(void);

// ---- LevelDB ----

// Counters of one LevelDB load.
typedef struct dlr_loadall_s {
  int readonly;
  int nskipped;
  int nloaded;
} dlr_loadall_t;

// Open an old hash file for draining (when there is one), then LevelDB "dlr". 0 or -1.
int dlr_leveldb_init(void);
// Stops the removals' flusher (which syncs what is still owed), then closes both stores.
void dlr_leveldb_shutdown(void);
// Pack and put, synced; then DLR_FLAG_LEVELDB and the record leaves the old file. 0 or -1.
int dlr_leveldb_save(dlr_t *dlr);
// dlr_leveldb_save written without a sync (dlr_db_save_unsynced). 0 or -1.
int dlr_leveldb_save_unsynced(dlr_t *dlr);
// One synced write batch of the packed records. 0, or -1 (logged).
int dlr_leveldb_save_batch(const dlr_db_write_t *writes, int n);
// A record with DLR_FLAG_TC leaves the old file, which is deleted once empty.
void dlr_leveldb_tc_remove(dlr_t *dlr);
// dlr_leveldb_tc_remove; for a record with DLR_FLAG_LEVELDB its key is deleted, at once without a
// sync and, with PERSISTDLRS on, again in the next synced write batch (the flusher writes one
// when no save comes within a moment). 0 or -1.
int dlr_leveldb_remove(dlr_t *dlr);
// The old file's records, then every LevelDB record (dlr_leveldb_loadone). Always 0.
int dlr_leveldb_loadall(int readonly);
// One stored LevelDB record: indexed (counted loaded) when dlr_allow_load accepts it; refused
// ones are counted skipped and, unless read-only, deleted; a value that does not unpack is logged
// with its key, counted skipped and left in the store.
void dlr_leveldb_loadone(const char *key, int keylen, const char *value, int valuelen, time_t now,
                         dlr_loadall_t *counters);

#endif  // KIV_SERVICES_DLR_DB_H
