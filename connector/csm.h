// The connection state machine of an instance: one thread per instance connects, logs in, sends,
// reads and disconnects, steered by events that other threads post.
//
// The machine's lock is the mutex of the instance's condition (`cond`): `state`, `flags`,
// `threadstate`, `disconnect_after`, `qe` and the posted-event record change only under it. Any
// thread may post an event (csm_handle_event); the instance thread alone runs passes (csm_run) and
// the event loop. `event_base`, `read_event` and `selfpipe_event` belong to the instance thread
// (created by csm_create, freed by csm_free, which run while no pass runs).
//
// A wake is a byte on the self-pipe while the thread reads through its event loop
// (RUN_EVENT_LOOP), else a signal of the condition. Both pipe ends are non-blocking: a full pipe
// already wakes the thread, so a post never blocks (EAGAIN is taken as woken). One byte wakes the
// loop as well as many: while one is on the pipe and not yet drained (`wake_written`) a wake writes
// nothing, and an event the instance thread posts from inside its own loop (a response it reads)
// ends that loop directly, without a byte.
//
// The actions a pass decides (connect, accept, log in and out, send, disconnect, re-queue ...) run
// through a hook table the owner fills (csm_set_hooks); unset hooks take the defaults of
// csm_hooks_default (the framework's own calls where they exist, else nothing) at the first pass.
#ifndef KIV_CONNECTOR_CSM_H
#define KIV_CONNECTOR_CSM_H

#include <time.h>

#include "base/mutex.h"
#include "base/thread/threadtype.h"
#include "base/vbuftype.h"

struct event_base;
struct event;
typedef struct qe_s QE;
typedef struct deadline_s deadline_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct connectorchild_s connectorchild_t;

typedef struct csm_s csm_t;

typedef enum csm_event_e {
  CSM_EVENT_NONE = 0,
  CSM_EVENT_ENTRY_IN_QUEUE = 1,
  CSM_EVENT_CONNECTED = 2,
  CSM_EVENT_GOT_BIND_REQUEST = 3,
  CSM_EVENT_GOT_BIND_RESPONSE = 4,
  CSM_EVENT_BIND_RESPONSE_SENT = 5,
  CSM_EVENT_GOT_MSG_RESPONSE = 6,
  CSM_EVENT_TIMEOUT_ETC = 7,
  CSM_EVENT_GOT_UNBIND_REQUEST = 8,
  CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
  CSM_EVENT_READ_FATAL = 10,
  CSM_EVENT_GOT_FAILED_RESPONSE = 11,
  CSM_EVENT_BIND = 12,
  CSM_EVENT_UNBIND = 13,
  CSM_EVENT_UNBIND_SENT = 14,
  CSM_EVENT_OK_TO_CONNECT = 15,
  CSM_EVENT_SLAVE_IS_BOUND = 16,
  CSM_EVENT_ALL_PROXIES_GONE = 17,
  CSM_EVENT_DATA_TO_SEND = 18,
  CSM_EVENT_WINDOW_IS_FULL = 19,
  CSM_EVENT_TERMINATE = 20,
  CSM_EVENT_CAN_RECEIVE = 21,
} csm_event_t;

typedef enum csm_state_e {
  CSM_STATE_IDLE = 0,
  CSM_STATE_LISTENING = 1,
  CSM_STATE_FAILED = 2,
  CSM_STATE_ERROR = 3,
  CSM_STATE_CONNECTING = 10,
  CSM_STATE_CONNECTED_OUT = 11,
  CSM_STATE_BIND_OUT = 12,
  CSM_STATE_BIND_SENT = 13,
  CSM_STATE_SET_BOUND = 14,
  CSM_STATE_CONNECTED_IN = 20,
  CSM_STATE_BOUND = 21,
  CSM_STATE_BOUND_SEND_REPLY = 22,
  CSM_STATE_ACTIVE = 30,
  CSM_STATE_SEND_PDUS = 31,
  CSM_STATE_WINDOW_FULL = 32,
  CSM_STATE_CLOSING_OUT = 40,
  CSM_STATE_UNBIND_SENT = 41,
  CSM_STATE_DISCONNECTED = 42,
  CSM_STATE_GET_PROXY_IN = 70,
  CSM_STATE_PROXY_SLAVE_BIND = 71,
  CSM_STATE_PROXY_SLAVE_BINDING = 72,
  CSM_STATE_PROXY_BEFORE_BIND = 73,
  CSM_STATE_PROXY_BIND_OUT = 74,
  CSM_STATE_PROXY_BIND_SENT = 75,
  CSM_STATE_PROXY_SLAVE_BOUND = 76,
  CSM_STATE_STOP_PROXY = 77,
  CSM_STATE_TERMINATED = 99,
} csm_state_t;

// Flag bits.
#define CSM_FLAG_TERMINATE 0x01           // the instance is to end
#define CSM_FLAG_PROXY 0x02               // half of a proxy pairing
#define CSM_FLAG_PROXY_CAN_BIND 0x04      // the proxy partner allows this side to log in
#define CSM_FLAG_BIND_RESPONSE_SENT 0x08  // the response to the peer's login is written
#define CSM_FLAG_ALL_PROXIES_GONE 0x10    // no proxy partner is left
#define CSM_FLAG_RUN_EVENT_LOOP 0x20      // read through the event loop; wakes go to the pipe
#define CSM_FLAG_UNBIND 0x40              // log out and close
#define CSM_FLAG_ADD_SESSION 0x80         // count a session for the logged-in user
#define CSM_FLAG_SESSION_OK 0x100         // a session has been counted
#define CSM_FLAG_MORE_TO_SEND 0x200       // data was queued outside ACTIVE: send (again)

// Actions of a pass, filled by the machine's owner; a null entry takes the default. `owner` is
// the pointer given to csm_set_hooks (the instance, by default the one of the pass's context).
typedef struct csm_hooks_s {
  // Open the connection for the machine's message (csm_get_qe): 0 connected, the message left
  // in the machine to be sent first; -1 not, the message handed back once (csm_take_qe and the
  // retry path); a message still held after -1 goes back through putback.
  int (*connect)(csm_t *csm, connectorthread_t *ct);
  // Wait up to a second for an incoming connection: 1 one was accepted, 0 none.
  int (*accept)(csm_t *csm, connectorthread_t *ct);
  // Log in: 0 sent (the success state follows), 1 nothing to log in (bound at once), else failed.
  int (*login)(connectorthread_t *ct);
  // Log out: 0 sent (the response is awaited), -1 nothing to await.
  int (*logout)(connectorthread_t *ct);
  // Read what the connection offers: 0 ok, -1 nothing more now, -2 lost.
  int (*read)(connectorthread_t *ct, deadline_t *deadline);
  // Close the connection of the instance.
  void (*disconnect)(connectorthread_t *ct);
  // Send the pending replies; send one message; send every pending message (-1 window full);
  // check expired operations (non-zero: some expired).
  void (*send_replies)(connectorthread_t *ct);
  void (*send_qe)(connectorthread_t *ct, QE *qe);
  int (*send_all)(connectorthread_t *ct);
  int (*ops_expired)(connectorthread_t *ct);
  // Send a keep-alive when due; non-zero when the connection has timed out.
  void (*keepalive)(connectorthread_t *ct);
  int (*timedout)(connectorthread_t *ct);
  // Fetch the next sendable entry (null: none).
  QE *(*fetch)(connectorthread_t *ct);
  // A failed connect: retry or terminate the message. A lost connection: fail it.
  void (*connect_failed)(connectorthread_t *ct, QE *qe);
  void (*fail)(connectorthread_t *ct, QE *qe);
  // Hand an untouched message back to its queue (terminate before connecting, csm_free).
  void (*putback)(void *owner, QE *qe);
  // Count and uncount a session of the logged-in user.
  void (*add_session)(connectorthread_t *ct);
  void (*remove_session)(connectorthread_t *ct);
  // Tell the proxy partners an event; answer the partner's logout; find a partner (0 found).
  void (*proxy_event)(connectorthread_t *ct, int event);
  void (*proxy_logout)(connectorthread_t *ct);
  int (*proxy_find)(connectorthread_t *ct);
  // Show the instance state threadstate (the instance's notification included).
  void (*setstate)(connectorthread_t *ct, thread_state_t state);
  void (*notify)(connectorthread_t *ct);
} csm_hooks_t;

#define CSM_POSTED_KEEP 256

// Fields in declaration order; read and written under cond's mutex unless said.
struct csm_s {
  int flags;
  csm_state_t state;
  thread_state_t threadstate;     // the instance state the machine wants shown
  time_t disconnect_after;        // monotonic second after which a closing link is dropped; 0 none
  zrtcond_t *cond;                // the instance's condition; its mutex is the machine's lock
  QE *qe;                         // the message that caused the connection attempt
  struct event_base *event_base;  // the instance thread's alone
  struct event *read_event;       // while a connection is read through the loop
  struct event *selfpipe_event;
  int selfpipe[2];                // read end, write end; both non-blocking
  int wake_written;               // a wake byte is on the pipe; cleared once the loop drained it
  vbuf_t flagbuf[1];              // flag names of the machine's own log lines
  // Owner's actions (null entries take the defaults at the first pass) and its pointer: set
  // before the thread runs, then read without the lock.
  csm_hooks_t hooks;
  void *owner;
  void *read_ref;                 // the connection reference kept while read_event exists
  struct event *loop_timer;       // ends a run of the event loop after a second
  struct event *read_pause_timer; // reads again after a pause (csm_pause_reading)
  int read_paused;                // the read event is held back until read_pause_timer fires
  // The last CSM_POSTED_KEEP events posted (for diagnostics and tests) and how many were posted.
  int posted[CSM_POSTED_KEEP];
  unsigned nposted;
};

extern int csm_libevent_initialized;

// A new machine waking its thread on cond; null when it cannot be made.
csm_t *csm_create(zrtcond_t *cond);
// Null accepted. A message still held goes back through the putback hook (the default one once
// the machine has run).
void csm_free(csm_t *csm);
// Install the owner's actions (null: defaults) and its pointer; before the thread runs.
void csm_set_hooks(csm_t *csm, const csm_hooks_t *hooks, void *owner);
// True on cc's instance thread while its event loop reads the connection.
int csm_reading_on_loop(const connectorchild_t *cc);
// On that thread, inside the loop: read nothing more for msecs, then go on reading by a timer of
// the loop (a pause already pending is replaced); the loop keeps serving everything else.
// Elsewhere, nothing.
void csm_pause_reading(connectorchild_t *cc, int msecs);
// The defaults: the framework's calls where they exist, else nothing.
const csm_hooks_t *csm_hooks_default(void);
// Apply an event. 0 only for a null machine (the caller falls back to the two-thread behaviour),
// else 1, also when the event is ignored. arg may be null.
int csm_handle_event(csm_t *csm, int event, int *arg);
// One pass of the instance thread; 0 once the machine is TERMINATED, else 1.
int csm_run(csm_t *csm, connectorthread_t *ct);
// The machine's message (under its lock); csm_take_qe takes it out.
QE *csm_get_qe(csm_t *csm);
QE *csm_take_qe(csm_t *csm);
// The state under the lock (-1 for a null machine).
int csm_get_state(csm_t *csm);
int csm_get_flags(csm_t *csm);

// Names: "unknown" outside the tables. csm_flag_name joins the names of the set bits with " | "
// ("-" when none, "unknown" for a bit outside the table); the text lives in a per-thread buffer
// until the thread's next call. The machine's own log lines keep theirs in flagbuf.
const char *csm_state_name(int state);
const char *csm_event_name(int event);
const char *csm_flag_name(int flags);

// The number of events posted so far and the n-th of them (-1 out of range or no longer kept).
int csm_posted_count(csm_t *csm);
int csm_posted_event(csm_t *csm, int n);
// For tests: fn (null: none) is called on the posting thread with each event posted to any
// machine, before it is applied, so a test can see what the poster holds at that moment.
typedef void (*csm_post_observer_t)(int event);
void csm_set_post_observer(csm_post_observer_t fn);

#endif  // KIV_CONNECTOR_CSM_H
