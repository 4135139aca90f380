// The back-end of a connector's lists (LISTTYPE_INDEXED): entries in queue order, kept apart by
// what decides who may send them now, so that an instance's next entry is found without visiting
// the entries it cannot send.
//
// An entry is in one of three places: `held` (its hold time is ahead), a ready bucket (keyed by
// the instance it is pinned to, its XCLIENT, its REMOTEIP_OUT and whether it has a delivery
// time), or `aside` (being reassembled: never sent from the list). A selection first moves the
// held entries whose time has come into their buckets, then compares the first entry of each
// bucket the instance may serve. Every other list operation walks the places merged in queue
// order, so it sees the order of a single list. Guarded by the owning list's lock, like every
// back-end, except for its inbox: list_insert posts an entry there under the inbox's own lock,
// and every other operation merges the inbox into the places first (see queue/index.cc).
//
// The wake-up time a selection reports is the walk's: the earliest hold time among the entries
// ahead of the one taken (all of them when none is), whoever may take them. One case differs: an
// entry already moved to a bucket by a later clock (an insert, or another instance's selection a
// moment later) whose hold time lies after this selection's clock is reported only when this
// instance may take it; the others' wake-ups are theirs to keep.
//
// Costs: a selection looks at one entry per priority among the held ones and at the first entries
// of the buckets the instance may serve; only a selection honouring delivery times (USEDELTIME)
// passes over the entries of a bucket whose delivery time is ahead, and one emptying a queue
// regardless of hold times walks the list.
#ifndef KIV_CONNECTOR_QUEUE_INDEX_H
#define KIV_CONNECTOR_QUEUE_INDEX_H

#include "base/list.h"

// A new, empty list of queue entries in queue order (connector_queue_compare) with the index.
list_t *connector_queue_list_create(void);

// What an indexed list holds where (for tests and diagnostics).
typedef struct connector_queue_index_stats_s {
  int ready;    // entries in the ready buckets
  int held;     // entries whose hold time is ahead
  int aside;    // entries being reassembled
  int buckets;  // ready buckets (some may be empty, kept for their next entry)
} connector_queue_index_stats_t;

// Fill *stats under the list's lock and check the index: 0 when it is consistent (sizes agree,
// every place in queue order, every bucket holding only entries of its key), -1
// when it is not or the list has no index.
int connector_queue_index_check(list_t *list, connector_queue_index_stats_t *stats);

#endif  // KIV_CONNECTOR_QUEUE_INDEX_H
