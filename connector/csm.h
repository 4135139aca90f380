// The connection state machine of an instance: one thread per instance connects, logs in, sends,
// reads and disconnects, steered by events that other threads post.
//
// INTERIM: until the machine itself lands, csm_create makes a record that only remembers the
// events posted to it (in order, under its own lock), so that the framework's callers and their
// tests can see what would have been posted. The event numbers are final.
#ifndef KIV_CONNECTOR_CSM_H
#define KIV_CONNECTOR_CSM_H

#include "base/mutex.h"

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

// A new machine waking its thread on cond; null when it cannot be made.
csm_t *csm_create(zrtcond_t *cond);
// Null accepted.
void csm_free(csm_t *csm);
// Apply an event. 0 only for a null machine (the caller falls back to the two-thread behaviour),
// else 1, also when the event is ignored. arg may be null.
int csm_handle_event(csm_t *csm, int event, int *arg);
// The name of an event ("unknown" outside the table).
const char *csm_event_name(int event);

// INTERIM, for tests: the number of events posted so far and the n-th of them (-1 out of range).
int csm_posted_count(csm_t *csm);
int csm_posted_event(csm_t *csm, int n);
// INTERIM, for tests: fn (null: none) is called on the posting thread with each event posted to
// any machine, before it is recorded, so a test can see what the poster holds at that moment.
typedef void (*csm_post_observer_t)(int event);
void csm_set_post_observer(csm_post_observer_t fn);

#endif  // KIV_CONNECTOR_CSM_H
