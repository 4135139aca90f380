// Access control of server connectors as the connector framework calls it: logins and the
// logged-in user's permissions, credits and charging, user files and databases.
//
// The framework holds the instance's user lock while it reads the access user's fields
// (policy/accesstype.h); the lock order is the instance's user lock, then the user's own lock.
#ifndef KIV_POLICY_ACCESS_H
#define KIV_POLICY_ACCESS_H

#include "base/vbuftype.h"
#include "policy/accesstype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct accessuserholder_s accessuserholder_t;
typedef struct qe_s QE;

// Log in a user bound to the peer's address (authentication by IP).
void access_autologin(connectorchild_t *cc);
// Log the session in with a user name and password: 0 (the session is then BOUND with the
// account attached), or the refusal's OZM code (3 wrong login, 10 access denied, 16 credits).
int accessuser_login(connectorchild_t *cc, const vbuf_t *user, const vbuf_t *password);
// Charge one received message to the logged-in user (nothing with DISABLE_CREDITS).
void access_charge(connectorchild_t *cc);
// After an outgoing message ended: its charge by PDUs sent, accepted and refused.
void access_chargemore(connectorchild_t *cc, QE *qe);
// 0 when the user may send that many PDUs (or credits are off), else an OZM error code.
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);
// The permission mask of the logged-in user; 0 without one.
int access_getpermission(connectorchild_t *cc);
// 1 unless the connector has a database user holder and no user may connect from the peer.
int access_ok_for_anybody(connectorchild_t *cc);

// The user of that name (or a temporary one loaded for it); null when none. REQUIRES: the
// instance's user lock; give it back with accessuser_release.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *username);
// End one session of a user; null accepted.
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
// (Re)load the connector's users file; 0 on success and for an empty name.
int accessuser_load(connector_t *connector, const char *file);
// Log users whose ROUTE, ROUTEDLR or ROUTESAT name an unknown connector.
void accessuser_verify(accessuserholder_t *holder);
void accessuserholder_free(accessuserholder_t *holder);
// Replace the source address by the user's first valid one when it is not among them.
void au_validate_source(const accessuser_t *au, vbuf_t *sourceaddr);
// Read the connector's users from the database profile of that name.
void connector_set_userdb(connector_t *connector, const char *profile);

#endif  // KIV_POLICY_ACCESS_H
