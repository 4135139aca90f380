// Notifiers: the rules by which a connector sends operator notices about itself (state changes,
// queue size, floods, throttling). A connector owns one list of rules per type, filled from its
// NOTIFY values when it is created or reconfigured. A rule's own lock guards its not_before; it is
// not held while a notice is routed.
#ifndef KIV_CONNECTOR_NOTIFIERTYPE_H
#define KIV_CONNECTOR_NOTIFIERTYPE_H

#include <sys/time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

typedef struct connectorchild_s connectorchild_t;

typedef enum notifier_type_e {
  NOTIFIER_STATE_CHANGE = 0,
  NOTIFIER_QUEUE_SIZE_OVER = 1,
  NOTIFIER_FLOOD = 2,
  NOTIFIER_THROTTLE = 3,
  NOTIFIER_TYPE_COUNT = 4,
} notifier_type_t;

typedef struct notifier_s {
  int interval;               // seconds between two notices of this rule
  int value;                  // queue-size threshold
  struct timeval not_before;  // earliest time of the next notice
  mutex_t lock;               // guards not_before
  vbuf_t connector;           // name of the connector that carries the notice
  vbuf_t destaddr;
  ozm_oh_t oh;                // further options of the notice
} notifier_t;

// One list of notifier_t per type, each owning its rules.
typedef struct notifiers_s {
  pbuf_t lists[NOTIFIER_TYPE_COUNT];
} notifiers_t;

void notifiers_init(notifiers_t *notifiers);
// Empty all lists (the rules are freed).
void notifiers_clear(notifiers_t *notifiers);
void notifiers_destroy(notifiers_t *notifiers);
void notifier_free(void *notifier);

// Parse every NOTIFY value (vbuf_t *) of a connector section into the lists; the first value
// that fails stops the rest.
void notifier_create_from_list(notifiers_t *notifiers, const pbuf_t *list);
// A new rule from one NOTIFY value, its type through *type; null for an empty text or a parse
// error (logged).
notifier_t *notifier_create_from_str(const char *str, notifier_type_t *type);
int notifier_parse_from_str(notifier_t *notifier, const char *str, notifier_type_t *type);

// The four events. Each fires the due rules of its type on the calling thread; a thread that is
// routing a notice fires none. (notify_throttle is declared in connector/receive/seams.h as well.)
void notify_state_change(connectorchild_t *cc, int new_state);
// Before an entry is inserted into the instance's connector queue.
void notify_queue_size(connectorchild_t *cc);
void notify_flood(connectorchild_t *cc, int len, const char *destaddr);
void notify_throttle(connectorchild_t *cc, int len, const char *status_text);

// For tests: fn (null: none) is called on the notifying thread with every state change, before
// the rules are checked, so a test can see what the caller holds at that moment.
typedef void (*notify_state_change_observer_t)(connectorchild_t *cc, int new_state);
void notify_state_change_set_observer(notify_state_change_observer_t fn);

#endif  // KIV_CONNECTOR_NOTIFIERTYPE_H
