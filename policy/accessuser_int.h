// Internal interfaces between the account modules (USERS reader, database loading, set, logins).
#ifndef KIV_POLICY_ACCESSUSER_INT_H
#define KIV_POLICY_ACCESSUSER_INT_H

#include <stdbool.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/accesstype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;

// The AUTHIP index key of an address text and a port: the text, then the port as two bytes, most
// significant first.
void accessuser_authip_key(vbuf_t *key, const char *ip, int port);

// Read a user of the connector from `kivuser` (cc, when given, supplies the peer address for the
// address join and the log name): a new account owned by the caller, or null. password is checked
// when check_password is set (null counts as no password given).
accessuser_t *accessuser_read_db(connector_t *connector, connectorchild_t *cc,
                                 const vbuf_t *username, const vbuf_t *password, int checkip,
                                 int check_password);

// Parse a valid-senders text (addresses separated by "|", blanks allowed around each) into list,
// replacing what it held: 0, or -1 (list unchanged) for an empty address.
int accessuser_parse_sources(pbuf_t *list, slice_t text);

// A delay of seconds with an optional decimal fraction (at least 0): 0, or -1 with out unchanged.
int accessuser_parse_dlr_delay(slice_t text, struct timeval *out);
// Enter the AUTHIP entries of value for the account (entries split at ";"). REQUIRES: the set's
// lock. 0, or -1 (logged) when an entry was already present (one of another user is then
// ambiguous and logs nobody in).
int accessuser_add_authip(accessuserholder_t *auh, accessuser_t *au, slice_t value,
                          const char *name);

// ---- passwords (never logged) ----

// 1 when crypt(3) of given with stored as setting equals stored; a failing crypt(3) is logged
// (INFO: user and errno only) and gives 0.
int accessuser_crypt_matches(const char *fn, const char *name, const char *user, slice_t given,
                             const vbuf_t *stored);
// 1 when stored has 32 characters and is the hex MD5 digest of given (either case).
int accessuser_md5_matches(slice_t given, const vbuf_t *stored);
// 1 when given equals stored byte for byte and in length.
int accessuser_plain_matches(slice_t given, const vbuf_t *stored);
// The password check of an account: crypt text when set, else the MD5 digest (flag), else the
// plain text. name is the connector's, for the log.
int accessuser_valid_password(const char *name, const accessuser_t *au, slice_t given);
// 1 when the text has the modular crypt form "$id$...$...".
int accessuser_crypt_form_ok(const vbuf_t *text);

// ---- database users ----

// A local date and time "YYYY-MM-DD HH:MM:SS" as seconds; 0 for null, 17 characters or fewer, or
// a text of another form.
time_t accessuser_parse_localtime(const vbuf_t *text);
// Seconds as a local date and time of that form (replaces out's value).
void accessuser_format_localtime(time_t t, vbuf_t *out);
// Re-read the account's address rows of this connector: 0, or -1 (list unchanged).
int accessuser_reload_access(connectorchild_t *cc, accessuser_t *au);
// Write the bookkeeping columns of a checked login (lastlogin or lastfailedlogin at now, the
// peer, the counter, the lock-out end); nothing for a file connector.
void accessuser_write_login(connectorchild_t *cc, accessuser_t *au, bool success, time_t now,
                            const char *remoteip);

// The password check on a snapshot of the account's password fields (taken under its lock).
int accessuser_check_password(const char *name, accessuser_t *au, slice_t given);

// ---- logins ----

// The account bound to ip and port (else ip and port 0); null when none or ambiguous. REQUIRES:
// the set's lock.
accessuser_t *accessuser_authip_find_locked(accessuserholder_t *auh, const char *ip, int port);
// The session's peer address (appended to ip) and port, read under its user lock.
int accessuser_session_peer(connectorchild_t *cc, vbuf_t *ip);
// The checks after the password: certificate, session limit (held: sessions of this login already
// counted on the account; others: sessions of retired objects of the name), peer address (checkip),
// the re-read's result (reread_rc, 0 when none ran) and the lock-out; refusals other than the
// lock-out are counted. Writes the bookkeeping columns. 0 or 10 (or reread_rc).
int access_validate3(connectorchild_t *cc, accessuser_t *au, int checkip, int reread_rc,
                     int held, int others, const char *remoteip);

// One line of a USERS file into the connector's set (created when it has none): 0, or -1 when the
// line fails (its account is not kept).
int accessuser_read_line(connector_t *connector, vbuf_t *line, int row);

#endif  // KIV_POLICY_ACCESSUSER_INT_H
