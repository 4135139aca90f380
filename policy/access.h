// Access control of server connectors as the connector framework calls it: the account set of a
// connector (USERS file or user database), logins and their checks, the logged-in user's
// permissions, credits and charging.
//
// Lock order: the session's user lock (connectorchild_t.userlock), then the set's lock, then the
// account's lock. No SQL, crypt(3) or name lookup runs under a set's lock.
#ifndef KIV_POLICY_ACCESS_H
#define KIV_POLICY_ACCESS_H

#include <stdbool.h>
#include <time.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/accesstype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;

// One login attempt in progress (on the stack of the login).
typedef struct validateinfo_s {
  vbuf_t user;           // the given name
  vbuf_t password;       // the given password; never logged
  vbuf_t impersonated;   // the user to act as; may be empty
  connectorchild_t *cc;  // the session
  int ret;               // the result so far
  accessuser_t *au;      // the account found
  vbuf_t remoteip;       // the peer's address text, copied from the session
} validateinfo_t;

void validateinfo_init(validateinfo_t *info);
void validateinfo_destroy(validateinfo_t *info);

// Bit of accessuser_login2's flags: write no LOGIN connector event.
#define ACCESS_LOGIN_NO_EVENT 0x8

// ---- logins ----

// Log in a user bound to the peer's address and port (AUTHIP): nothing when none is.
void access_autologin(connectorchild_t *cc);
// accessuser_login2 without impersonation, flags or credit column.
int accessuser_login(connectorchild_t *cc, const vbuf_t *user, const vbuf_t *password);
// Log the session in: 0 (the session is then BOUND with the account attached), or the refusal's
// OZM code (3 wrong login, 10 access denied, 16 credits); a refused login leaves the session
// CONNECTED without a user. credit_column, when given, is checked for one PDU after the login.
int accessuser_login2(connectorchild_t *cc, const vbuf_t *user, const vbuf_t *password,
                      const vbuf_t *impersonated, int flags, const char *credit_column);
// The user owning a valid bearer token, checked as a login (access_validate_or_free) with one
// session counted and *rc 0; the caller attaches it to the session (connector_set_au). Null
// otherwise, with *rc the refusal: 10 when no user owns the token.
accessuser_t *au_get_oauth_validated(connectorchild_t *cc, const vbuf_t *username,
                                     const vbuf_t *access_token, int *rc);
// The checks after the password on an account already found (certificate, session limit, peer
// address unless globally allowed, lock-out), without re-read; 0 counts a session on it.
int access_validate(connectorchild_t *cc, accessuser_t *au);
// access_validate; a refused account is freed.
int access_validate_or_free(connectorchild_t *cc, accessuser_t *au);
// False only for a user-database connector with a known profile when the peer is not bound by
// AUTHIP and no user may connect from its address.
bool access_ok_for_anybody(connectorchild_t *cc);
// Lock the session's database user for that many seconds (flood control).
void access_lock_user(connectorchild_t *cc, int seconds);

// ---- credits and charging ----

// Charge one received message to the logged-in user (nothing with DISABLE_CREDITS): it takes a
// reservation its credit check made on the session, or reserves now when there is none.
void access_charge(connectorchild_t *cc);
// A message whose credit check reserved was refused before it was charged: one reservation the
// session holds goes back to its user (nothing when it holds none).
void access_charge_giveback(connectorchild_t *cc);
// The session ends: every reservation it still holds goes back (queued for the next flush).
void access_charge_giveback_all(connectorchild_t *cc);
// After an outgoing message ended: its charge by PDUs sent, accepted and refused.
void access_chargemore(connectorchild_t *cc, QE *qe);
// 0 when the user may send that many PDUs (or credits are off), else an OZM error code. Without a
// column (the check of a message about to be accepted) the check and the reservation of npdus
// messages are one step: on 0 the session holds them until the messages are charged or refused.
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);

// ---- the session's account ----

// The permission mask of the logged-in user; 0 without one.
int access_getpermission(connectorchild_t *cc);
// The session's account, without counting a session; null without one.
accessuser_t *cc_get_au(connectorchild_t *cc);

// ---- the account set ----

accessuserholder_t *accessuserholder_create(void);
// Create the set when there is none, else retire its accounts (those in use move to deadusers)
// and forget its profile.
void accessuserholder_clear(accessuserholder_t **auhp);
// Free every current account, both trees and the index; null ignored.
void accessuserholder_free(accessuserholder_t *auh);
// Reconfiguration of a connector that stays registered: *livep, its set, is retired in place
// and takes the accounts, index and profile of *stagedp, the set just read for it, which is left
// empty. Without a live set the staged one moves over; without a staged set (the connector has
// no users any more) the live one moves to *stagedp, and its accounts still in use are left to
// their sessions, the last of which frees each.
void accessuserholder_take(accessuserholder_t **livep, accessuserholder_t **stagedp);
// Retire the connector's set and read the USERS file into it: 0 when read to its end or the
// name is empty, -1 when it cannot be opened or a line fails.
int accessuser_load(connector_t *connector, const slice_t filename);
// Retire the connector's set and use the database profile of that name for its users.
void connector_set_userdb(connector_t *connector, const slice_t dbname);
// An account of that name with one more session counted (a database user is loaded on demand),
// or null. No password is checked: a caller that logs in with it verifies the credentials
// itself. Give it back with accessuser_release.
accessuser_t *accessuser_getau(connectorchild_t *cc, const vbuf_t *user);
// Copy userid, flags, name and charge list of the connector's user: 0, or -1 when unknown.
int accessuser_getau_info(connector_t *connector, const vbuf_t *username, userinfo_t *info);
// sessions + 1 under the account's lock; null ignored.
void accessuser_addsession(accessuser_t *au);
// End one session of an account (a retired or temporary one is freed with its last); null
// ignored.
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
// The account bound to the session's peer address and port; null when none or ambiguous.
accessuser_t *access_get_by_authip(connectorchild_t *cc);
// Log accounts whose ROUTE, ROUTEDLR or ROUTESAT name an unknown connector.
void accessuser_verify(accessuserholder_t *auh);
// Replace the sender by the account's first valid one when it is not among them.
void au_validate_source(const accessuser_t *au, vbuf_t *sourceaddr);

// ---- database users ----

// A new account read from `kivuser` (owned by the caller, in no set): null when unknown,
// expired, refused by the address join (checkip) or by the password check (check_password).
accessuser_t *au_get_from_kivuser(connectorchild_t *cc, const vbuf_t *username,
                                  const vbuf_t *password, int checkip, int check_password);
// au_get_from_kivuser, then the bearer-token lookup.
accessuser_t *accessuser_getau_db(connectorchild_t *cc, const vbuf_t *username,
                                  const vbuf_t *password, int checkip, int check_password);
// Re-read a database user's reloadable columns (with creditsql also its credit expression): 0,
// 10 (expired, vanished, unknown profile) or 16 (the expression gave 0 or less).
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const vbuf_t *creditsql,
                      time_t now);
// Replace the logged-in database account by the impersonated user when it may.
void accessuser_impersonate(connectorchild_t *cc, validateinfo_t *info);

// The n-th CREATE TABLE statement of the user tables (kivuser, then kivuseraccess; with the table
// prefix) into out: 0, or -1 past the last.
int accessuser_table_sql(int n, vbuf_t *out);

#endif  // KIV_POLICY_ACCESS_H
