// Flood control: the filter of one connector, counting messages per destination address.
//
// A filter keeps, for every destination seen lately, the times of its last `count` messages in a
// ring (count = messages allowed per interval + 1). A message is allowed when the oldest of those
// times lies at least `interval` seconds back, or while the ring still has an empty slot. All
// entries are also on one doubly linked list in the order of their last message, least recent
// first, so trimming stops at the first entry still in use.
//
// Times are monotonic seconds. `lock` guards the map, the list, every ring and `last_trim`; the
// instance threads of the connector share the filter. The prototypes are in policy/throttling.h.
#ifndef KIV_POLICY_FLOOD_H
#define KIV_POLICY_FLOOD_H

#include <time.h>

#include "base/mutex.h"
#include "base/vbuftype.h"
#include "policy/throttling.h"

typedef struct flood_entry_s flood_entry_t;

// One destination. Slots not reached yet are empty (0); the ring grows to `count` slots as the
// destination's messages come, so a large configured count costs only what is used.
struct flood_entry_s {
  int next_ix;          // the ring slot written next
  int slots;            // slots in times (at most the filter's count)
  time_t *times;        // owned
  flood_entry_t *prev;  // toward the least recent end
  flood_entry_t *next;  // toward the most recent end
  vbuf_t key;           // the destination address
};

typedef struct flood_map_s flood_map_t;

struct flood_s {
  int count;        // ring size per destination: allowed messages + 1
  int interval;     // seconds
  time_t last_trim; // the second of the last trimming pass
  mutex_t lock;
  flood_map_t *map; // destination -> entry, owned
  // The list head: an entry without times whose key is "head"; next is the least recent entry,
  // prev the most recent one (itself when the filter is empty).
  flood_entry_t *list;
};

// Entries in the filter (for the profiling line and tests; takes the lock).
long flood_size(flood_t *flood);

#endif  // KIV_POLICY_FLOOD_H
