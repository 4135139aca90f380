// Keyword sessions: for a limited time, the messages of one source and destination address pair go
// to the route target that a keyword routing line chose for the first of them.
//
// A kwsession_t (message/record/recordtypes.h, beside its stored form) is a heap record; it owns its
// texts, its UUID and its private copy of the route target (policy/routelisttype.h, which the
// routing code lends the record through kwsession_set_target_ops). At most one session exists per address pair. Sessions are guarded by the session list's
// lock; `busy` counts the routing passes that hold one (a busy session does not expire).
#ifndef KIV_SERVICES_KWSESSION_H
#define KIV_SERVICES_KWSESSION_H

#include <time.h>

#include "base/vbuftype.h"
#include "message/record/recordtypes.h"
#include "policy/routelisttype.h"

// Create the session list and open its store (routing's initialisation); 0 or the store's error.
int kwsessions_init(void);

// The live session of the pair, marked busy; null when either address is empty or none is
// valid (an expired one that is not busy is removed). Give it back within the routing pass with
// kwsession_update (extends it) or kwsession_release.
kwsession_t *kwsession_find(slice_t sourceaddr, slice_t destaddr);
// Create or renew the session of the pair with a copy of target and that lifetime (seconds);
// nothing when either address is empty. A renewal leaves busy as it is.
void kwsession_add(slice_t sourceaddr, slice_t destaddr, const routetarget_t *target,
                   int lifetime);
// Extend a found session by its lifetime and give it back; give it back without extending it.
// Null ignored by both.
void kwsession_update(kwsession_t *session);
void kwsession_release(kwsession_t *session);

// Expire the keyword sessions that are not in use (expiry pass); close their store (shutdown).
void kwsessions_expire(void);
void kwsessions_shutdown(void);

// Start-up of the keyword-session store: the backend (before routelist_init opens it); load the
// stored sessions (0 or an error code).
void kwsession_db_setbackend(int backend);
int kwsessions_load(void);

#endif  // KIV_SERVICES_KWSESSION_H
