// The route log's look-up of one message by id: what query requests of the protocol drivers
// read (its status and the options kept with it).
#ifndef KIV_POLICY_ROUTELOG_H
#define KIV_POLICY_ROUTELOG_H

#include <stdbool.h>

#include "base/vbuftype.h"
#include "message/ozm.h"

// One message found: its id and the options kept for it (OZM option keys). Owns both.
typedef struct routelogentry_s {
  vbuf_t id;
  ozm_oh_t oh;
} routelogentry_t;

void rle_init(routelogentry_t *rle);
// Empty the entry (it may be filled again).
void rle_destroy(routelogentry_t *rle);
// Look the message with that id up: true when found, with rle filled.
bool routelog_find(routelogentry_t *rle, const vbuf_t *id);

#endif  // KIV_POLICY_ROUTELOG_H
