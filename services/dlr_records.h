// The delivery-report store: every pending dlr_t in process memory, indexed by id and by SMSC
// message id (keyword), on three ordered lists, with the use count that makes one caller at a time
// the owner of a record, and the store-wide limits read from the configuration.
//
// Ownership: the id index owns the records; the keyword index and the lists only point to them.
// A record leaves memory only on the removal path (at the last release of a record marked
// DLR_FLAG_FREEIT), when a loaded duplicate is discarded, or at shutdown. A record nobody holds is
// kept in a compact form and expanded into a dlr_t when taken: a dlr_t * of the store is valid
// from the call that takes it to its last release (visitors: for the call only).
//
// Locking: one store lock guards the indexes, the lists, and every record's `flags` and `busy`.
// The other fields of a taken record (busy > 0) belong to its taker, who changes them without the
// lock and re-indexes with dlr_cache. Backend saves and removals run with the record held busy
// and the store lock released; the lock never covers I/O.
//
// Orders: the trimming list by `created`, the expiry list by `expires` (every record is on it;
// its size is the store size), the expired list by `expired` (records whose expiry report was
// made); each compares the times as time_t, then the ids.
#ifndef KIV_SERVICES_DLR_RECORDS_H
#define KIV_SERVICES_DLR_RECORDS_H

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#include "base/text/slice.h"
#include "services/dlrtype.h"

typedef struct qe_s QE;
typedef struct connector_s connector_t;
typedef struct dynconf3_s dynconf3_t;

// ---- creation ----

// Make and index a record for a message (null without DESTADDR or id); returned busy.
dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t value);

// ---- taking and giving back ----

// The idle record with this id, taken (busy raised); null when absent, busy or being removed.
dlr_t *dlr_extractbyid(const char *id, int len);
// dlr_extractbyid of the message's id; null for MSGTYPE DLR, QUERY_RESP and MODIFY and an empty id.
dlr_t *dlr_extractbyqe(const QE *qe);
// Re-request of a message: its idle record taken (DLR_FLAG_FREEIT cleared); for a busy one the
// update is left to its holder (FREEIT cleared, DIRTY set, *held 1) and null returned; null and
// *held 0 when no record has the id.
dlr_t *dlr_take_or_rerequest(slice_t id, int *held);
// The first idle record, in insertion order, among those under the keyword (leading '0's
// ignored) that accept takes (null accept: any), taken. accept runs under the store lock and
// must not call the store.
typedef int (*dlr_accept_t)(const dlr_t *dlr, void *arg);
dlr_t *dlr_extractbykeyword(slice_t keyword, dlr_accept_t accept, void *arg);
// Give a taken record back. At the last release a DLR_FLAG_DIRTY record is saved, a
// DLR_FLAG_FREEIT one removed. Null, or a record not taken, changes nothing. The save of a record
// not stored yet waits for its sync (shared with the saves in flight) when PERSISTDLRS is on; a
// stored record's save (a later update), and every save with PERSISTDLRS off, is written without
// one.
void dlr_release(dlr_t *dlr);
// dlr_release whose save never waits for a sync (the send and response paths): a record not
// stored yet is owed a sync that the store's next synced write makes.
void dlr_release_unsynced(dlr_t *dlr);
// For each of n taken records (nulls skipped), in order: the flags `set` raised, then
// dlr_release; under one take of the store lock, dropped only for a save or removal a release
// makes.
void dlr_release_all(dlr_t *const *dlrs, int n, int set);
// For a record held once whose release would save it (dirty, not to be freed): clears
// DLR_FLAG_DIRTY and answers 1, the caller then saving it before its release; else 0.
int dlr_claim_save(dlr_t *dlr);
// The record of a report request, made (dlr_add0) or taken and renewed, held busy and dirty;
// null when there is none to hold (no destination, no id, or held by another thread, whose
// release saves the renewal). dlr_add releases it at once.
dlr_t *dlr_add_take(connectorchild_t *cc, QE *qe, dlrvalue_t value);
// End of a report step on a taken record: a permanent status makes it final; a final record is
// given back to be removed (0), any other re-indexed, written (unsynced) when PERSISTDLRS is on,
// and given back (1). Null: 1.
int dlr_keepifneeded(dlr_t *dlr, int status);
// (Re)index a record: keyword view recomputed, id entry set, keyword entry moved to its current
// keyword, list positions following its times. -1 (logged, nothing indexed) for an empty id or
// when another record holds the id.
int dlr_cache(dlr_t *dlr);
// dlr_cache, and once indexed the flags `set` raised, under one take of the store lock.
int dlr_cache_and_flag(dlr_t *dlr, int set);
// A record read from a backend or file: freed when the id is already in memory; else marked
// stored, idle, and indexed. 0 when indexed, -1 when freed.
int dlr_cache_from_load(dlr_t *dlr);
// Remove: a busy record is only marked (its last release removes it); an idle one leaves every
// index, its old spool file and (unless DLR_FLAG_KEEP) its stored copy, and is freed. A record
// with an empty id is never indexed and only freed.
void dlr_remove(dlr_t *dlr);
// Change a record's flags (under the store lock: other threads mark records too); the flags
// before the change (0 for null).
int dlr_change_flags(dlr_t *dlr, int set, int clear);
int dlr_get_flags(const dlr_t *dlr);
// Put a record on the expired list at its `expired` time (taker's call, after setting it).
void dlr_mark_expired(dlr_t *dlr);

// Visit a list's records in its order until visit returns non-zero (that value is returned).
// visit runs under the store lock, must not call the store, and keeps no pointer unless the record
// is taken later by id.
typedef enum { DLR_LIST_TRIM, DLR_LIST_EXPIRES, DLR_LIST_EXPIRED } dlr_list_t;
typedef int (*dlr_visit_t)(const dlr_t *dlr, void *arg);
int dlr_list_foreach(dlr_list_t list, dlr_visit_t visit, void *arg);

// ---- field helpers ----

void dlr_setsubmitted2(dlr_t *dlr, time_t when);
void dlr_setdone2(dlr_t *dlr, time_t when);
// Recompute keyword_without_0 (keyword past its leading '0's) and keywordint (base 10, 0 absent).
void dlr_set_keyword_without_0(dlr_t *dlr);
// The connector's DLR_EXPIRES_STATUS when non-zero, else the global one.
int dlr_get_expires_status(const connector_t *connector);
// The originator's id of a message: PART_ID, else MESSAGEIDIN, else the message's id.
slice_t dlr_get_kiv_id(const QE *qe);
// True for DELIVERED, FAILED, DELETED, EXPIRED, REJECTED, CANCELED and ORPHANED.
int dlr_permanentstatus(int status);

// ---- store size and settings ----

// Records in the store (the expiry list's size).
int dlr_count(void);
// False for a record that expired more than a day before now; else true while the store holds
// fewer than DLRSSIZE records (or DLRSSIZE is negative).
int dlr_allow_load(const dlr_t *dlr, time_t now);

typedef struct dlr_settings_s {
  int maxsize;           // DLRSSIZE; negative: no limit
  int reject;            // DLRSSIZE_REJECT; negative: never refuse
  int vp;                // DLRVP, seconds
  struct timeval delay;  // DLR_DELAY
  int expires_status;    // DLR_EXPIRES_STATUS
  int expires_error;     // DLR_EXPIRES_ERROR; negative: none
  int persist;           // PERSISTDLRS
} dlr_settings_t;
// A copy of the current settings (as the last refresh read them).
dlr_settings_t dlr_get_settings(void);
// PERSISTDLRS as the last refresh read it, without the settings' lock (read for every save).
int dlr_get_persist(void);

// ---- expiry and trimming ----

// What a list walk does with one record, decided under the store lock.
typedef enum {
  DLR_WALK_END = 0,         // stop the walk; this record stays
  DLR_WALK_SKIP,            // leave this record where it is and go on
  DLR_WALK_TAKE,            // take it (use count raised) and go on
  DLR_WALK_TAKE_UNLIST,     // take it and take it off the expiry list (it no longer counts)
} dlr_walk_t;
// counted: the record is on the expiry list; size: that list's size now. Runs under the store
// lock and must not call the store.
typedef dlr_walk_t (*dlr_walk_step_t)(const dlr_t *dlr, int counted, int size, void *arg);
// Walk a list from its front. Each record taken is handed to taken (in list order) once the lock
// is dropped; taken ends its use. The number taken.
int dlr_list_take(dlr_list_t list, dlr_walk_step_t step, void (*taken)(dlr_t *dlr, void *arg),
                  void *arg);
// Take a taken record off one ordered list: the trimming list (it is no longer trimmed) or the
// expiry list (it no longer counts in the store size). dlr_cache lists it again.
void dlr_unlist(dlr_t *dlr, dlr_list_t list);
// The number of records on a list.
int dlr_list_size(dlr_list_t list);
// One more use of a record the caller has taken (its release is another's).
void dlr_retain(dlr_t *dlr);

// ---- keyword searches ----

// One step of a keyword search over a keyword array (its records in the order they were
// indexed): it sets *found to the record it picks so far (one of the records it was given, or
// null) and returns 1 to end the walk, else 0. It runs under the store lock, reads only the
// records' fields (flags and busy included) and must not call the store.
typedef int (*dlr_kwsearch_t)(dlr_t *const *records, size_t n, void *arg, dlr_t **found);
// Walk the keyword index: with a keyword (leading '0's ignored; only zeros: nothing) its one
// array, else every array in the index's own order until search returns 1. The record *found
// names at the end is taken (busy raised) and returned; it stays indexed. Null when none, or
// when the record named is busy or being removed.
dlr_t *dlr_takebykeyword(slice_t keyword, dlr_kwsearch_t search, void *arg);

// The heap the store holds for its records, in malloc chunks: the compact nodes (and the expanded
// records of those taken), and the slots of the id and keyword tables.
typedef struct dlr_store_bytes_s {
  size_t nodes;
  size_t expanded;
  size_t tables;
} dlr_store_bytes_t;
dlr_store_bytes_t dlr_store_bytes(void);

// Free every record and empty the indexes (shutdown; tests). The backend is not touched.
void dlr_store_clear(void);

// ---- start and shutdown ----

// Empty the indexes and hand every record to fn, which then owns it (null fn: freed).
typedef void (*dlr_drain_t)(dlr_t *dlr, void *arg);
void dlr_store_drain(dlr_drain_t fn, void *arg);
// Empty the store (shutdown): each record is saved through the backend when forced or when
// PERSISTDLRS is off (so its changes were not stored as they happened), then freed.
void dlr_flush(int forced);
// dlr_cache, then, when PERSISTDLRS is on, the backend save. A record nobody holds (one read
// from a file) is held while it is saved, and taken over by the store: a record that cannot be
// indexed (empty id, or an id another record holds) is logged and freed. 0, or -1.
int dlr_save(dlr_t *dlr);
// dlr_save telling apart a record refused and freed (*dropped 1) from a failed backend save.
int dlr_save2(dlr_t *dlr, int *dropped);

#endif  // KIV_SERVICES_DLR_RECORDS_H
