// The steps of an instance's selection of its next queue entry (connector_getqeorwait in
// connector/queue/queue.h): one list at a time, idle and mail selection, the wait, the ONE/ALL update,
// and the record of the instance condition that the calling thread holds during a selection.
//
// Times: `now` of a selection is the wall clock with the time offset (hold times, delivery times
// and reassembly times are on it); `next` is on the same clock and only ever moved earlier, to
// the earliest future hold time seen.
//
// Locks: a selection holds its instance's condition from start to end (also while it waits);
// an entry is taken out of its list under that list's lock, so two instances never take the
// same entry. Nothing a selection calls locks that condition again: cc_wakeup leaves the
// selecting instance alone (it is awake), and wakes an instance without a state machine
// without its condition's lock (zrtcond_wake), so it never waits for a busy one.
//
// Waking: a selection that finds nothing parks the instance among the connector's waiters
// (queue/waiters.h), one that finds an entry unparks it; an entry put in wakes one parked
// instance. The wait of a selection ends at once on a wake-up given after the selection began.
#ifndef KIV_CONNECTOR_QUEUE_SELECT_H
#define KIV_CONNECTOR_QUEUE_SELECT_H

#include <sys/time.h>

#include "base/net/dnstype.h"
#include "base/list.h"
#include "connector/connector.h"
#include "connector/queue/queue.h"

// The next entry of one list for cc (reassembly, preferred routes and the outbound throttle
// applied), or null.
QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const multitime_t *now, const int *cflags, struct timeval *next);
// The first entry in list order that qe_oktosend accepts, else (without QE_MATCH_NO_SERVICE)
// one from the queue service; null when none.
QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next);
// The same for a mail connector: an entry for the session's current domain, else one for
// another domain with a free session (that domain in *domaininfo).
QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next);
// List predicate of mail selection: qe_oktosend and connector_domainok.
int checkmailqe(void *qe, const void *match);
// Wait on the instance condition (held by the caller) for 1000 ms, or until just after next when
// that is less than a second after now; _since ends at once when a wake-up was given after seen
// (zrtcond_wakes) was read. The plain form counts from the start of the last selection of cc on
// the calling thread (a wake-up for an entry that came in after that look is not lost), else
// from the call.
void connector_waitfornext(connectorchild_t *cc, const multitime_t *now,
                           const struct timeval *next);
void connector_waitfornext_since(connectorchild_t *cc, unsigned seen, const multitime_t *now,
                                 const struct timeval *next);
// The milliseconds connector_waitfornext waits.
int connector_waitmsecs(const multitime_t *now, const struct timeval *next);
// connectorchild_can_send; with QE_MATCH_IGNORE_HOLD in flags the connector's hold does not stop
// it.
int connectorchild_can_send2(connectorchild_t *cc, int flags);
// Clear ONE after an entry was found with it set, ALL after none was found with it set.
void connectorchild_found(connectorchild_t *cc, const QE *qe);
// The present moment of a selection: wall clock (with the time offset) and monotonic clock.
void connector_selection_now(multitime_t *now);

// ---- the calling thread's selection ----

// Mark cc as the instance whose condition the calling thread holds; returns the previous mark,
// which cc_selecting_leave restores when the selection ends.
connectorchild_t *cc_selecting_enter(connectorchild_t *cc);
void cc_selecting_leave(connectorchild_t *previous);
// The instance whose condition the calling thread holds, or null.
connectorchild_t *cc_selecting(void);

// ---- joined messages ----

// A joined message (reassembled parts) never goes back into a queue or the store itself: its
// parts do, each on its own (the next selection joins them again). Appends the parts of a joined
// qe to parts (which must free nothing), frees the joined record and returns their number; 0, and
// nothing done, for an entry that is not joined (or a null parts).
int connector_split_joined(QE *qe, pbuf_t *parts);
// connector_addqe of qe into connector, or of each of its parts when it is joined.
void connector_addqe_parts(connector_t *connector, QE *qe);

// ---- outbound throttle ----

#define CC_THROTTLE_SEND 0  // send it now
#define CC_THROTTLE_GONE 1  // rerouted to another connector or ended
#define CC_THROTTLE_HELD 2  // back in its list with a hold time
// cc_throttle_out with the way the entry was kept.
int cc_throttle_out_how(connectorchild_t *cc, QE *qe, const multitime_t *now);

#endif  // KIV_CONNECTOR_QUEUE_SELECT_H
