// sessions: the receiving sessions of an incoming connector, counted per logged-in user and peer IP
// address, so that a delivery report can go to a session of the same user at the same address, or
// to the other addresses where the user has sessions.
//
// The connector's `sessions` map (user name -> kivuser_sessions_t *) and everything below it are
// guarded by the connector's `sessions_lock`. Lock order: the instance's `userlock` before
// `sessions_lock`. An address record stays in the map when its count drops to 0; a count never
// goes below 0, so a session ended twice (or never counted) cannot make a live session vanish or a
// dead one appear.
#ifndef KIV_CONNECTOR_SESSIONS_H
#define KIV_CONNECTOR_SESSIONS_H

#include <tcutil.h>

#include "base/pbuf.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;

// The sessions of one user from one peer address.
typedef struct kivuser_ips_s {
  int count;  // counted sessions; never below 0
} kivuser_ips_t;

// One user's addresses: peer IP text (bytes, no terminator) -> kivuser_ips_t *.
typedef struct kivuser_sessions_s {
  TCMAP *ips;
} kivuser_sessions_t;

// The record of the instance's logged-in user; null without a user or record. REQUIRES:
// sessions_lock held.
kivuser_sessions_t *kivuser_sessions_lookup(connectorchild_t *cc);
// The record of one address; null for a null address or none recorded.
kivuser_ips_t *kivuser_ips_lookup(kivuser_sessions_t *sessions, const char *ip, int length);
// The record of the instance's user at its peer address; with create, missing records are made
// (count 0). Null without a user, or when missing and not created. REQUIRES: sessions_lock held.
kivuser_ips_t *kivuser_ips_lookup_or_create(connectorchild_t *cc, int create);

// A session that can receive has logged in: its user's count at its address rises by 1. Nothing
// without a logged-in user. Runs on the instance thread that owns the login.
void cc_add_session(connectorchild_t *cc);
// A counted session ended: the count falls by 1 when it is above 0.
void cc_remove_session(connectorchild_t *cc);
// Appends to out (heap copies, NUL-terminated; out's free function frees them) every other address
// of the instance's user that has at least one session. Nothing without a peer address or user.
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *out);

// Free a user's record with its address records; null accepted.
void kivuser_sessions_free(kivuser_sessions_t *sessions);
// Free the connector's map and its lock (part of freeing the connector).
void connector_sessions_free(connector_t *connector);

// Log the instance's user out: the user is given back and the instance's user name emptied.
void connector_logout(connectorchild_t *cc);

#endif  // KIV_CONNECTOR_SESSIONS_H
