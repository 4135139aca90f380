// Internal interfaces between the account modules (USERS reader, database loading, set, logins).
#ifndef KIV_POLICY_ACCESSUSER_INT_H
#define KIV_POLICY_ACCESSUSER_INT_H

#include <sys/time.h>

#include "base/pbuf.h"
#include "base/slice.h"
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

#endif  // KIV_POLICY_ACCESSUSER_INT_H
