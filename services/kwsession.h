// Keyword sessions: for a limited time, the messages of one source and destination address pair go
// to the route target that a keyword routing line chose for the first of them.
//
// A kwsession_t is a heap record; it owns its texts, its UUID and its private copy of the route
// target. At most one session exists per address pair. Sessions are guarded by the session list's
// lock; `busy` counts the routing passes that hold one (a busy session does not expire).
#ifndef KIV_SERVICES_KWSESSION_H
#define KIV_SERVICES_KWSESSION_H

#include <time.h>

#include "base/vbuftype.h"
#include "policy/routelisttype.h"

#define KWSESSION_UUID_LEN 16

#define KWSESSION_FLAG_TC 0x2       // a copy is in the Tokyo Cabinet store
#define KWSESSION_FLAG_LEVELDB 0x4  // a copy is in the LevelDB store

typedef struct kwsession_s {
  int lifetime;            // seconds added by every use
  int flags;               // KWSESSION_FLAG_ bits
  int busy;                // routing passes holding the session; never below 0
  time_t expires;          // valid while not earlier than now (wall clock plus offset)
  routetarget_t *target;   // owned copy of the route target; may be null
  vbuf_t sourceaddr;       // the address pair: the key of the session
  vbuf_t destaddr;
  unsigned char *uuid;     // KWSESSION_UUID_LEN bytes, owned; null until first stored
} kwsession_t;

// A new zeroed session with empty sourceaddr and destaddr and no target.
kwsession_t *kwsession_create0(void);
// Free a session with its target; with removeit its stored copies are removed first. Null ignored.
void kwsession_free2(kwsession_t *session, int removeit);

#endif  // KIV_SERVICES_KWSESSION_H
