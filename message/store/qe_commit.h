// qe_commit: the message store's group commit. Saves handed in while a synced write is under way
// gather for the next one, so one sync to disk serves every save that was in flight meanwhile
// (many instances, sessions, and the entries of one session's window), and each caller learns the
// outcome of its save once the sync that holds it has completed.
//
// The caller packs its record as qe_db_pack_and_store does and queues it. A commit thread, started
// on first use, takes every queued save (at most a batch's worth at a time) and writes them with
// one synced write through the backend's batch save (LevelDB: one write batch; Tokyo Cabinet: the
// puts and one sync); a backend without one (the queue service) gets each save in turn. Saves
// handed in during that write are packed and queued meanwhile and make up the next one, written
// as soon as this one is synced (only when fewer blocking savers are queued than the last write
// woke does it wait for them to come back, a write's length at most). Then it wakes the blocking savers of the batch (it wakes one,
// each woken saver wakes a few more) and posts the completions of the asynchronous saves to a
// few completion workers, keyed by their saver: the completions of one key (a receiving instance,
// a connector) run one at a time in commit order, those of different keys side by side, so a
// completion that blocks holds up only the later ones of its key ("the commit thread" below means
// the writer or a worker). A blocking saver therefore never waits for a completion and may hold
// any lock. qe_db_commit_stop (also run by qe_db_shutdown) writes what is still queued, runs the
// completions, then stops and joins the threads; a later save starts them again. A child made by
// fork starts with an empty queue and no threads (the parent's saves stay the parent's).
//
// Removals of LevelDB records (qe_leveldb_remove) go the same way, without anyone waiting: a
// sender does not pay a sync for each message it ends. Removals alone linger up to 2 ms for
// company and are written without a sync of their own (the next synced write takes them along).
//
// Ownership: between qe_db_save_async and its completion the QE and its connector belong to the
// commit (the thread packs the QE and sets its stored flags): nobody may change or free them.
// Locks: the commit's own mutex guards its queues and the threads' state; it is never held while
// the store writes or a completion runs. The writer takes no lock of its callers.
#ifndef KIV_MESSAGE_QE_COMMIT_H
#define KIV_MESSAGE_QE_COMMIT_H

#include "message/store/qe-db.h"

// Outcome of a save: rc is 0 once the record is on disk, else the backend's error (-1 from the
// local stores).
typedef void (*qe_db_save_done_t)(void *arg, int rc);

// Saves the QE for its connector; done(arg, rc) is called exactly once. With nothing to write it
// runs at once on the calling thread with the rc qe_db_save would give (0 for a QE that must not
// be persisted or a backend without save; -1 without id text or with the local store not open),
// and 1 is returned. Otherwise the save is queued and 0 returned; done then runs on the commit
// thread after the synced write holding the record completed (0), or with the backend's error
// for every save of a failed write. done may save again (a blocking save there is written on the
// spot) and queue new saves; it may wait for locks, which holds up the later completions of its
// key only. The key is the connector (see qe_db_save_async_keyed).
int qe_db_save_async(connector_t *connector, QE *qe, qe_db_save_done_t done, void *arg);

// The same with the key of the completion given: completions of saves with the same key run one
// at a time, in the order their writes completed (for saves of one thread: the order of the
// calls). A receiving instance keys its saves by itself, so its answers keep their order and wait
// for nobody else's. A null key is the connector.
int qe_db_save_async_keyed(connector_t *connector, QE *qe, const void *key, qe_db_save_done_t done,
                           void *arg);

// The blocking form (what qe_db_save does for a backend that writes batches): queues the save and
// returns the rc done would get, woken by the writer as soon as the write is done. On the commit
// threads themselves (a completion that saves), and while they stop, the save is written on the
// calling thread instead.
int qe_db_save_committed(connector_t *connector, QE *qe);

// Queues the removal of the record keyed key (an id text) for the next write, in order with the
// saves; the caller does not wait for it (0; -1 for no key). While the thread stops the removal
// is written at once. For a backend that writes batches.
int qe_db_remove_committed(const char *key);

// Returns once every save and removal handed in before the call is written (at once when none
// is queued, or on the commit thread). Readers of the store call it first.
void qe_db_commit_flush(void);

// Writes every queued save and runs its completion, then stops and joins the commit threads. Safe
// to call when they never ran.
void qe_db_commit_stop(void);

// Synced writes made by the commit thread, and the saves they held (entries per sync =
// entries / syncs). Counted since the process started.
long qe_db_commit_syncs(void);
long qe_db_commit_entries(void);

#endif  // KIV_MESSAGE_QE_COMMIT_H
