// What the daemon does to all connectors at once: walking and waking every instance, the state
// shown for a connector, closing every connection, pausing every instance for a configuration
// refresh, ending the threads at shutdown, the queue sizes and limits, the connector's hold, and
// the operator's control.
//
// These run on the main thread while instance threads run (but for the queue limits, which the
// routing threads ask, and the refresh pause point, which each instance thread passes): a
// connector's instances are walked under its childlock, the removed bit and the hold bit are read
// and changed under its flaglock, instance flags under threadlock, the hold time under the
// connector's reroutelock, the queue sizes under queuelock and queuesizelock.
#ifndef KIV_CONNECTOR_GROUP_GROUP_H
#define KIV_CONNECTOR_GROUP_GROUP_H

#include <stdbool.h>
#include <time.h>

#include "base/pbuf.h"
#include "connector/connector.h"

// ---- walking every instance and the state shown (group/bulk.cc, group/bulk_state.cc) ----

// func(instance, arg) for every slot of `children` (empty slots too) of every connector not
// removed by a reload, under that connector's childlock; the registry is re-read at each step.
typedef void (*connector_foreach_func_t)(void *cc, void *arg);
void connector_foreach(connector_foreach_func_t func, void *arg);
// Post event to the instance's state machine; without one, signal its condition.
void cc_wakeup(connectorchild_t *cc, int event);
// cc_wakeup for every instance of a copy of `children`.
void connector_wakeup(connector_t *connector, int event);
// Verify the users of every connector not removed by a reload (once, at start).
void connector_verifyall(void);

// The state shown for a connector: DEAD (4) without instances, else BOUND (8) when any is bound,
// CONNECTED (1) when any is connected, IDLE (2) when all are idle, ERROR (3) when all failed, else
// DEAD. A forced-closed connector shows IDLE as DEAD and adds 0x1000; a held one adds 0x10. No
// connector: 4.
#define CONNECTOR_STATE_HELD 0x10
#define CONNECTOR_STATE_FORCED_CLOSED 0x1000
int connector_getstate(connector_t *connector);
// The instances' state alone, before the marks above (what connector_getstate & 0xF gives when the
// connector is not forced closed); read without a lock. No connector: 4.
int connector_instances_state(connector_t *connector);
// The counting step of connector_getstate: counts[0] + 1 and counts[state + 1] + 1 (counts has
// ZRTTHREADSTATE_LAST + 1 entries).
void connector_thread_getstate(connectorchild_t *cc, int counts[]);

// ---- closing every connection, refresh pause and shutdown (group/closeall.cc, group/lockall.cc,
// group/bulk_shutdown.cc, group/checkrefresh.cc) ----

// A close request handed to the per-instance close steps.
typedef struct connector_closeall_s {
  int type;       // the connector type being closed: 2 outgoing, 1 incoming
  int terminate;  // non-zero when the instances must end
  int count;      // instances not yet idle
  connectorchild_t *initiator;  // not waited for (usually the one that asked); may be null
} connector_closeall_t;

// Close every connection gracefully; returns after its last round whether or not all became idle.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
// Pause every instance and reader thread for a configuration refresh; every instance touched is
// appended to children. True when all paused, or only instances of incoming connectors and
// readers still run.
bool connector_lockall(connectorchild_t *initiator, pbuf_t *children);
// Release the instances paused by connector_lockall (the initiator is left alone).
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
// End the threads of every connector of that type whose proxy configuration matches isproxy;
// true when such a connector still had threads alive after the first pause. A connector whose
// threads outlive the attempts leaves `connectors` (logged) and is never freed.
bool connector_shutdownbytype(int type, int isproxy);

// The per-instance steps of the close (for connector_foreach; arg is a connector_closeall_t *,
// empty slots accepted).
void connectorchild_closeall0(void *cc, void *close);
void connectorchild_closeall1(void *cc, void *close);
void connectorchild_closeall2(void *cc, void *close);
// Drop written logouts; when any was dropped, post GOT_UNBIND_RESPONSE.
void cc_clear_logouts(connectorchild_t *cc);
// Drop written logins; the number of written operations left.
int cc_clear_logins(connectorchild_t *cc);
// Unless paused for a refresh: drop logouts and logins, add what remains to *total (an int *).
void cc_count_outstanding(void *cc, void *total);
// Shutdown helper: an instance (or its reader) still alive adds one to *counter (an int *) and is
// signalled.
void cc_countalive(void *cc, void *counter);

// The reload pause point: when the refresh bit of the caller's kind is set, mark the thread paused
// and block on the instance's refreshlock until the reload releases it; non-zero when it paused.
int connector_checkrefresh(connectorchild_t *cc, int is_reader);

// ---- queue sizes and limits (group/queuesize.cc) ----

// Entries waiting in the connector's lists, counted under queuelock. With plus_db_size also the
// queue service's count of the connector's entries, asked again at most once a second (now:
// monotonic seconds) and kept in queue_size under queuesizelock.
int connector_queuesize(connector_t *connector, time_t now, int plus_db_size);

// Results of connector_maxqueuesize_reached.
#define CONNECTOR_QUEUE_ROOM 0       // below both limits, or no limit set
#define CONNECTOR_QUEUE_FULL 1       // at MAXQUEUESIZE: target choice passes the connector over
#define CONNECTOR_QUEUE_SLOW_DOWN 2  // at MAXQUEUESIZE_SOFT: usable, but the caller must slow down
// Whether target choice may use the connector (the limits never refuse a direct hand-off).
// *nowp: monotonic seconds; 0 reads the clock and stores the reading back, so the members of one
// choice share it. Never sleeps: on CONNECTOR_QUEUE_SLOW_DOWN the caller calls
// connector_queue_pause once it holds no lock. Callers test for CONNECTOR_QUEUE_FULL by value.
int connector_maxqueuesize_reached(connector_t *connector, time_t *nowp);
// The soft limit's pause of the calling thread (100 ms).
void connector_queue_pause(void);
// Replace the pause (null restores the sleep). For tests.
void connector_set_queue_pause(void (*pause)(void));

// ---- the connector's hold (group/hold.cc) ----
//
// The hold bit changes under the connector's flaglock; the hold time is read under its
// reroutelock.

// Put a connector on hold (hold non-zero) or release it; connector null: the instance's. A
// release wakes every instance with ENTRY_IN_QUEUE; holding wakes nobody.
void connector_hold(connectorchild_t *cc, connector_t *connector, int hold);

// ---- operator control and shutdown (group/forceclose.cc, group/shutdown.cc) ----

// Modes of connector_force_close.
#define CONNECTOR_FORCE_OPEN 0
#define CONNECTOR_FORCE_CLOSE 1
#define CONNECTOR_FORCE_BOUNCE 2
// The operator's control: close (forced closed, queue re-routed, instances woken with UNBIND),
// open (cleared, instances woken with OK_TO_CONNECT), or bounce the sessions (every instance,
// those of username when given, or only the one numbered instance when >= 0), which leaves the
// forced-closed bit as it was. The state is saved after each. 0, or 5 for a null connector, an
// unknown mode or a missing instance.
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);
// End the threads of every connector at daemon shutdown (proxy sessions, outgoing, incoming).
void connector_shutdown(void);

#endif  // KIV_CONNECTOR_GROUP_GROUP_H
