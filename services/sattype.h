// SAT pool entries: the session that lends a pool address to the sender of one message, so that
// replies to that address find their way back to the real sender.
//
// A satentry_t (message/record/recordtypes.h, beside its stored form) is a heap record owned by the pool
// list that holds it; all texts are owned and empty when unknown. No lock inside: entries are
// guarded by their pool's lock.
#ifndef KIV_SERVICES_SATTYPE_H
#define KIV_SERVICES_SATTYPE_H

#include <time.h>

#include "base/vbuftype.h"
#include "message/record/recordtypes.h"

#endif  // KIV_SERVICES_SATTYPE_H
