// The instances of a connector that wait for work, by the list they would take it from, so that
// an entry put into a list wakes one instance that can take it and no other.
//
// An instance parks when its selection found nothing to take (on the list of its user and on the
// list " " it also serves); it is unparked when it is popped for an entry or when a selection of
// its own finds one. An entry put into a list pops the first instance parked on that list's key,
// in the order they parked; none when none is parked: an instance that is not parked is awake
// and selects again before it waits.
//
// Lost wake-ups: an instance reads connector_waiters_mark before it looks at the lists, and
// connector_waiters_park refuses when an entry was counted in since: the instance looks again
// instead of waiting.
//
// Locks: the table's own lock, innermost; nothing else is locked under it. The table of a
// connector lives as long as the connector; a connector without one (null) wakes every instance.
#ifndef KIV_CONNECTOR_QUEUE_WAITERS_H
#define KIV_CONNECTOR_QUEUE_WAITERS_H

#include <stdint.h>

#include "base/text/slice.h"
#include "connector/connector.h"

typedef struct connector_waiters_s connector_waiters_t;

connector_waiters_t *connector_waiters_create(void);
void connector_waiters_free(connector_waiters_t *w);

// The entries counted in so far: read before a selection looks at the lists.
uint64_t connector_waiters_mark(const connector_t *c);
// Park cc on key (its user's list; " " for none) and, with also_blank, on " " too. -1, and
// nothing parked, when an entry was counted in since mark; 0 when parked (or no table).
int connector_waiters_park(connector_t *c, const connectorchild_t *cc, uint64_t mark, slice_t key,
                           int also_blank);
// cc is awake: no entry pops it any more.
void connector_waiters_unpark(connector_t *c, const connectorchild_t *cc);
// Count an entry of list key in and take the first instance parked on it that can take work
// (an instance in error or ended is passed over, on an incoming connector one not bound too).
// On an outgoing connector a bound instance goes before one without a session, which stays
// parked in its place. Null when none is parked.
connectorchild_t *connector_waiters_pop(connector_t *c, slice_t key);
// After an entry of list key went into c's queue: wake the instance connector_waiters_pop gives
// (ENTRY_IN_QUEUE), nobody when none is parked; every instance when c has no table.
void connector_wake_taker(connector_t *c, slice_t key);
// The instances parked now (tests).
int connector_waiters_parked(const connector_t *c);

#endif  // KIV_CONNECTOR_QUEUE_WAITERS_H
