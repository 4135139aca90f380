// The per-connector queues: the hand-off of a routed message into its connector's per-user lists,
// the selection of the next entry an instance may send, retries and the instance's current
// entry, the flush of an instance's in-flight entries, and the operations on waiting entries
// (expiry, re-route, move, lookup, query, delete, reschedule, listing).
//
// Ownership: a QE in a list belongs to the list; taking it out (selection, extraction) hands it
// to the taker, who must terminate it, retry it or put it back. An entry is in one place at a
// time: one list, one reassembly slot, or one instance (current, pending, sent).
//
// Lock order: instance condition (held across a selection), the connector's queuelock, a list's
// lock; expire_at_lock, queuesizelock, retry_offset_lock, reroutelock, the instance's userlock
// and a mail domain's lock are taken alone or innermost. Nothing called during a selection locks
// the selecting instance's condition again.
//
// Persistence: with PERSISTFILES on, an entry acknowledged to a sender is in the message store
// before the acknowledgement, every re-queue saves it again under its new connector, and only
// termination removes the stored copy.
#ifndef KIV_CONNECTOR_QUEUE_H
#define KIV_CONNECTOR_QUEUE_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/net/dnstype.h"
#include "base/list.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "message/queuetype.h"

// ---- selection and search context ----

// Selection flags (connector_getqeorwait and qe_match_t.flags).
#define QE_MATCH_WAIT 0x1          // wait when nothing is ready
#define QE_MATCH_IGNORE_HOLD 0x2   // ignore hold times and the connector's hold
#define QE_MATCH_NO_SERVICE 0x10   // do not ask the queue service
#define QE_MATCH_DELTIME 0x20      // honour delivery times (USEDELTIME)
#define QE_MATCH_PROXY 0x40        // the instance has a proxy state other than FREE
#define QE_MATCH_ONLY_WAIT 0x80    // take nothing, only wait
#define QE_MATCH_COND_LOCKED 0x100 // the caller holds the instance condition's lock
// Search flags of connector_find_qe (qe_match_t.flags).
#define QE_MATCH_NEED_ID 0x4       // an entry without MESSAGEIDIN fails
#define QE_MATCH_NEED_SOURCE 0x8   // an entry without SOURCEADDR fails

// Mail-domain outcome of a selection.
typedef struct qe_match_out_s {
  QE *anotherdomain;          // an entry for another domain with a free session (not taken)
  domaininfo_t *domaininfo;   // that domain (one session counted for it)
} qe_match_out_t;

typedef void (*qe_match_foreach_t)(QE *qe, void *arg);

typedef struct qe_match_s qe_match_t;
struct qe_match_s {
  int aclen;
  int flags;
  int isadmin;  // bit 0: may see every user's entries
  int maxsize;  // listing: the largest number of entries kept
  int nbusy;
  int size;     // listing: matching entries seen
  time_t deltime;
  struct timeval newest, now, oldest;
  connectorchild_t *cc;
  connector_t *target;
  slice_t dest, id, source;
  const vbuf_t *requser;
  list_t *list;
  ozm_oh_t *oh;
  QE *qe;
  vbuf_t username;
  qe_match_out_t *result;
  struct timeval *next;  // earliest future hold time seen (may be null)
  vbuf_t my_ip;
  pbuf_t other_ips;
  qe_match_foreach_t foreach_func;
  void *foreach_arg;
  vbuf_t client;
};

// Zero the context and fill it for a selection by cc at now with flags.
void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags);
void qe_match_clear(qe_match_t *match);
// Non-zero when the entry may be sent by the match's instance now (match passed as const void *
// so that it serves as a list predicate).
int qe_oktosend(void *qe, const void *match);

// ---- hand-off and enqueue ----

// Completion of a hand-off: result is the hand-off's code (0 queued, 1 not saved, 7 no id, 11
// partner instance free or leaving, 20 no route); id is the id given (null when none was).
typedef void (*connector_addqe_done_t)(void *arg, int result, const qeid_t *id);

// Hand a routed QE received on cc to connector (null: no route). Consumes the QE. flags are
// event-log flags (CONNECTOR_ADDQE_NOLOG, CONNECTOR_ADDQE_NOROUTELOG); *id (may be null)
// receives the id given. Returns once the entry is saved and queued (declared in receive/seams.h).
//   int connector_addqe_and_log(cc, connector, qe, flags, id);
// The completion form: done(arg, result, id) is called exactly once, on this thread for a refusal
// or when nothing must be saved, else on the store's commit thread once the synced write holding
// the entry has completed and the entry is queued. Hand-offs in flight together share syncs.
void connector_addqe_and_log_async(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                                   connector_addqe_done_t done, void *arg);
// Put an entry into the connector's queue (or hand it to the queue service) and wake the right
// instances; saveit saves it first. 0, or -1 when it could not be queued (the QE is freed).
int connector_add_to_user(connector_t *connector, QE *qe, int saveit, int is_new);
// Insert into the list of cc's view of the queue; qebuf (may be null) is scratch for the store.
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *qebuf, int saveit, int is_new);
// connector_add_to_user(connector, qe, PERSISTFILES, 0); a null QE is ignored.
void connector_addqe(connector_t *connector, QE *qe);
// The start-up loader of the message store; arg points to the save flag (null: do not save).
int connector_load_one(QE *qe, const char *connectorname, void *arg);
// Re-queue a QE restored from the queue file or the XML import: 1 queued, 0 orphaned.
int queues_insert(QE *qe);
// Install the store hooks that need the queues (loader, walk over every queue).
void connector_queue_install_hooks(void);
// Queue order (queuecompare as a list compare function).
int connector_queue_compare(void *item, const void *arg);

// ---- lists and sizes ----

// The list for (cc, qe): the key is the QE's XUSERNAME (or, without QE, the instance's user)
// on an incoming connector for an unpinned entry, else " ". *list2p (may be null) gets the list
// " " too; *username (may be null) the key.
list_t *connector_getqueue(connectorchild_t *cc, const QE *qe, int createit, list_t **list2p,
                           vbuf_t *username);
list_t *connector_getqueue_for(connector_t *connector, int createit, const vbuf_t *username,
                               list_t **list2p);
int connectorchild_queuesize(connectorchild_t *cc);
// Free every list of the connector but its own `queue` (emptied), with the entries left in them
// (their stored copies stay). At connector release, before the locks go.
void connector_queues_free(connector_t *connector);
// connectors_totalqueuesize is declared in seams.h.

// ---- selection ----

// Whether the instance may send now (forced close, hold, RX user, ONE/ALL, proxy state).
int connectorchild_can_send(connectorchild_t *cc);
// The next entry for the thread's instance or null; *domaininfo (may be null) receives the mail
// domain the instance must switch to.
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo);
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const multitime_t *now, const int *cflags, struct timeval *next);
// Non-zero when the instance's mail session may take qe (notes another domain in match->result).
int connector_domainok(qe_match_t *match, QE *qe);
// True when the outbound throttle keeps the entry (rerouted, ended or held back).
int cc_throttle_out(connectorchild_t *cc, QE *qe, const multitime_t *now);

// ---- retry and the current entry ----

// After a failed attempt (consumes the QE): a joined message is split and each part retried on
// its own; the entry ends FAILED "maxtries reached" once MAXTRIES is used up (never for 0), or at
// once for a transaction, a login or proxied traffic; otherwise one try is counted and it is
// queued again (and stored) held for cc's holddelay, on FAILOVER when that names a connector,
// routed again when the target has REROUTE_ON_FAIL.
void connector_retryqe(connectorchild_t *cc, QE *qe);
// The connector's next retry number (from 1; 0 without connector).
int64_t connector_get_retry_offset(connector_t *connector);
// Install qe as cc's current entry; the previous one (the caller's now).
QE *cc_swap_qe(connectorchild_t *cc, QE *qe);
// connector_clearcurrent is declared in seams.h.
// Take the current entry and fail it with 501 "Domain Missing" (connector_retry_or_terminate).
void connector_failcurrent(connectorchild_t *cc);
// Give back the instance's in-flight entries: one with a refused or unanswered PDU is retried,
// one whose PDUs only waited for the writer is queued unchanged; proxied traffic is freed. In a
// proxy state the entries the instance could take are cleared too.
void connector_ccops_flush(connectorchild_t *cc);
// Take every entry the instance could take (hold times ignored): a stored one ends DELETED with
// its event and report, an unstored one is freed.
void connector_clear_queue(connectorchild_t *cc);
// After a failed connection attempt with the store queueing internally: forget a current login
// or raw message (it stays its owner's).
void connector_clear_connect_qe(connectorchild_t *cc);

// Remove from both pending lists every operation for which match(op, arg) answers true (match
// frees what it takes).
typedef int (*cc_pending_match_t)(connectorchild_t *cc, oppending_t *op, void *arg);
void cc_foreach_pending(connectorchild_t *cc, cc_pending_match_t match, void *arg);
// Remove, with their PDUs, the pending operations of the message with qe's id.
void cc_remove_qe_from_pending(connectorchild_t *cc, const QE *qe);

// ---- operations on waiting entries ----
// Codes of the requests by id: 0 done, 5 unknown connector name, 7 not found (also for another
// user's entry). Lookups by id and the listing find nothing with the external queue service.
// A non-administrator only ever reaches entries whose USERNAME or XUSERNAME is its own name.

// One expiry pass over every connector (main loop): entries past STARTSECS + VP end EXPIRED.
void connector_checkexpire(void);
// connector_reroute_queue is declared in connector_int.h.
// FAILOVER_ALL (or, with FAILOVER_ALL_TO_SELF, the connector itself) with its REDIRECT followed
// once; null when none or unknown.
connector_t *connector_failover_target(connector_t *connector);
// Move the requester's entries (ids: vbuf_t * id texts; empty or null for all) from fromconn to
// toconn, saved there; the number moved.
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids);
// Take the entry with that id (null: any) out of the connector's lists (null connector: the
// orphans); *status gets 0, or 10 when an entry was refused for the user.
QE *connector_queue_extractid(connector_t *connector, const vbuf_t *id, const vbuf_t *username,
                              int isadmin, int *status);
// The same on the named connector (5 in *status for an unknown name) or the first that has it;
// *targetp gets that connector.
QE *connector_queue_extractid_anywhere(const vbuf_t *id, const vbuf_t *username, int isadmin,
                                       int *status, connector_t **targetp,
                                       const vbuf_t *connector_name);
// Any queue, then the orphans: *status gets the entry's STATUS (ORPHANED for an orphan), *connp
// its connector (null for an orphan), *err 0 or 5.
QE *connector_extract(connector_t *connector, const vbuf_t *id, const vbuf_t *username,
                      int isadmin, int *err, int *status, connector_t **connp,
                      const vbuf_t *connector_name);
// STATUS and every option of the entry into oh; the entry goes back unchanged, not saved again.
int connector_query(connectorchild_t *cc, const vbuf_t *id, ozm_oh_t *oh, const vbuf_t *username,
                    int isadmin);
// End the entry with event DELETE, status DELETED.
int connector_delete_message(connectorchild_t *cc, const vbuf_t *id, const vbuf_t *username,
                             int isadmin);
// Every entry of the user on the connector, ended the same way; 0, or -1 without connector.
int connector_deletemessages(connector_t *connector, const vbuf_t *username, int isadmin);
// The entry with that id taken from the instance's connector, for the instance's user.
QE *connector_getqefromid(connectorchild_t *cc, const vbuf_t *id);
// Hold the entry for delay seconds from the thread's time (DELTIME follows, or goes when delay
// <= 0) and queue it again, saved.
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const vbuf_t *id, int delay,
                          const vbuf_t *connector_name);
// Replace / modify: take out the first entry of match->username (any user's with isadmin bit 0)
// that matches match->id (MESSAGEIDIN), dest and source (flags QE_MATCH_NEED_ID,
// QE_MATCH_NEED_SOURCE); raw messages never match. Sets match->qe and match->target.
void connector_find_qe(qe_match_t *match);
// Whether a listing shows the entry: an administrator sees every entry when match->requser is
// empty, else those of that USERNAME; anyone else needs a name and sees the entries of that
// USERNAME (for a delivery report: that XUSERNAME).
int qe_matchuser_forced(const QE *qe, const qe_match_t *match);
// The number of entries of the listed user; foreach_func(qe, arg) for the last maxsize of them
// in queue order while their lists stay locked (it must not queue into the same connector).
// connectorname empty: the orphans.
int connectorqueue_collect(connectorthread_t *ct, const vbuf_t *connectorname,
                           const vbuf_t *username, int maxsize, qe_match_foreach_t foreach_func,
                           void *foreach_arg);

#endif  // KIV_CONNECTOR_QUEUE_H
