// Access users: the accounts of a server connector with which peers log in, the account set of
// one connector, and the copy of an account that charging works on.
//
// An account's `lock` guards its counters and the fields a re-read replaces; the connector
// framework reads an account through the instance's user lock first. Lock order everywhere: the
// session's user lock, then the set's lock, then the account's lock. Texts are owned; `user`
// points into `username_buf`. An account held by a session stays valid until the session releases
// it (accessuser_release).
#ifndef KIV_POLICY_ACCESSTYPE_H
#define KIV_POLICY_ACCESSTYPE_H

#include <sys/time.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "policy/routelisttype.h"

typedef struct satpool_s satpool_t;
typedef struct throttle_s throttle_t;
typedef struct filterlist_s filterlist_t;
typedef struct dbprofile_s dbprofile_t;

#ifndef KIV_AMOUNT_T_DEFINED
#define KIV_AMOUNT_T_DEFINED
// A fixed-point amount: i + d x 10^-9, d (|d| < 10^9) with the sign of the whole amount; 1.5 is
// {1, 500000000}, -0.5 is {0, -500000000}. Its operations are in policy/amount.h.
typedef struct amount_s {
  int i;  // integer part
  int d;  // fraction in units of 10^-9
} amount_t;
#endif

#define ACCESSUSER_FLAG_CREDITS 0x01      // charging works on message credits
#define ACCESSUSER_FLAG_TEMP 0x08         // loaded on demand, freed with its last session
#define ACCESSUSER_FLAG_MD5 0x10          // password holds an MD5 digest
#define ACCESSUSER_FLAG_BALANCE 0x20      // charging works on the charge balance
#define ACCESSUSER_FLAG_RECEIVEONLY 0x40  // sent to only when the session asked for messages

// Permission levels (whole masks).
#define ACCESS_PERM_GUEST 0x3
#define ACCESS_PERM_USER 0x27
#define ACCESS_PERM_ADMIN 0xbffff
#define ACCESS_PERM_INTERNAL 0xfffff

// Permission bits that operations test (an operation passes when the mask holds every bit).
#define ACCESS_PERM_PHONEBOOK 0x10
#define ACCESS_PERM_QUERY_ALL 0x40
#define ACCESS_PERM_REFRESH 0x80
#define ACCESS_PERM_HOLD 0x100
#define ACCESS_PERM_DBREQUEST 0x200
#define ACCESS_PERM_XUSERNAME 0x400
#define ACCESS_PERM_QPRIORITY 0x800
#define ACCESS_PERM_FORCECLOSE 0x1000
#define ACCESS_PERM_MOVE 0x2000
#define ACCESS_PERM_READCONFIG 0x8000
#define ACCESS_PERM_RESCHEDULE_OTHERS 0x10000
#define ACCESS_PERM_DELETE_OTHERS 0x20000
#define ACCESS_PERM_IMPERSONATE 0x40000
#define ACCESS_PERM_HTTP_ROUTE 0x80000

// Lock-out: this many consecutive refused checks lock the user for ACCESS_LOCKOUT_SECONDS.
#define ACCESS_LOCKOUT_FAILURES 3
#define ACCESS_LOCKOUT_SECONDS 60

// Login results (OZM error codes; the protocol drivers translate them).
#define ACCESS_LOGIN_OK 0
#define ACCESS_LOGIN_INVALID 3    // unknown user or wrong password (USERS file)
#define ACCESS_LOGIN_DENIED 10    // refused by a check, locked, expired, unknown profile
#define ACCESS_LOGIN_CREDITS 16   // the credit check at login refused

typedef struct accessuser_s {
  const char *user;            // the user name; points into username_buf
  vbuf_t password;             // plain text, or the hex MD5 digest with ACCESSUSER_FLAG_MD5;
                               // empty for a database user with a crypt password
  int flags;                   // ACCESSUSER_FLAG_ bits
  int perms;                   // permission mask
  amount_t creditssend;        // credits as read from the database (credits mode only)
  int userid;                  // `userid` of the database row; 0 for file users
  int failedlogins;            // consecutive refused logins
  int idletimeout;             // seconds without operation after which a session of the user ends;
                               // 0 = none (the connector's IDLETIMEOUT still applies)
  int sessions;                // sessions counted on this account
  int maxsessions;             // session limit; 0 = unlimited
  time_t lockeduntil;          // end of a lock-out (wall clock with offset); 0 = not locked
  pbuf_t *access;              // allowed peer ranges for this connector (database users); null =
                               // no restriction
  vbuf_t clientconfig;         // text handed to OZM clients at login
  vbuf_t route;                // connector or group for the user's messages (AUROUTE)
  vbuf_t routedlr;             // route for delivery reports to this user
  vbuf_t routesat;             // route for SAT replies (ROUTESAT)
  vbuf_t forcesourceaddr;      // sender forced on the user's messages; replaces FORCE_SOURCEADDR_IN
  routelist_t *routelist;      // the user's routing file (registry's); null = none
  throttle_t *throttle;        // the user's throughput limits (owned); null = unlimited
  satpool_t *satpool_create;   // the user's SATPOOL_CREATE pool (registry's); null = none
  mutex_t lock;                // guards this record's counters and fields
  filterlist_t *charges;       // the user's charge list (registry's; database users); null = the
                               // connector's
  vbuf_t cert_fp;              // required SHA-1 fingerprint of the peer certificate, 40 upper-case
                               // hex digits; empty = none
  int min_vp;                  // lowest validity period of the user's messages; 0 = no limit
  int max_vp;                  // highest validity period of the user's messages; 0 = no limit
  struct timeval dlr_delay;    // delay of reports to this user; tv_sec -1 = not set
  time_t credit_check_at;      // monotonic second of the last credit check
  int credit_check_result;     // its result
  time_t access_loaded_at;     // monotonic second `access` was last read
  vbuf_t crypt_password;       // crypt(3) password; when set the only password checked
  pbuf_t valid_source_addresses;  // the only senders the user may use (char *, owned); empty = any
  vbuf_t throttleName;         // name of the account's own throttling rule; empty = none
  vbuf_t client;               // OAuth client id of a bearer-token login; XCLIENT of its messages
  vbuf_t username_buf;         // owns the user name; key of the per-user session map
} accessuser_t;

// The account set of one connector. `lock` guards both trees, the index and the profile fields.
typedef struct accessuserholder_s {
  tree_t *accessusers;  // current accounts by name (not owned: freed by their last release or
                        // by accessuserholder_free)
  tree_t *deadusers;    // accounts retired by a reconfiguration while still in use (owned)
  vbuf_t dbname;        // USERDB profile name; empty for a file connector
  dbprofile_t *dbprofile;  // the profile found for dbname; null when unknown
  mutex_t lock;
  tree_t *authip;       // address-bound logins: peer IP text + 2-byte port (big-endian) ->
                        // account, or ACCESSUSER_AUTHIP_AMBIGUOUS; values not owned
} accessuserholder_t;

// Value of an authip key claimed by two users: it logs nobody in.
#define ACCESSUSER_AUTHIP_AMBIGUOUS ((accessuser_t *)1)

// The copy of an account that charging works on.
typedef struct userinfo_s {
  int userid;
  int flags;
  vbuf_t username;
  filterlist_t *charges;
} userinfo_t;

// A new account with that name (null: empty) and permission mask; a password starting "md5:"
// (any case) is stored without the prefix with ACCESSUSER_FLAG_MD5 set. dlr_delay unset, every
// other field zero or empty.
accessuser_t *accessuser_create(const vbuf_t *username, const slice_t password, int perms);
// Free an account: its lock, valid senders, address list, throttle and texts (routing file, SAT
// pool and charge list belong to their registries). Null ignored.
void accessuser_free(accessuser_t *au);

void userinfo_init(userinfo_t *info);
void userinfo_destroy(userinfo_t *info);

#endif  // KIV_POLICY_ACCESSTYPE_H
