// Access users: the accounts of a server connector with which peers log in.
//
// The connector framework reads the fields below under the instance's user lock; `lock` guards the
// account's own counters. Texts are owned; `user` points into `username_buf`.
#ifndef KIV_POLICY_ACCESSTYPE_H
#define KIV_POLICY_ACCESSTYPE_H

#include <sys/time.h>

#include "base/mutex.h"
#include "base/vbuftype.h"
#include "policy/routelisttype.h"

typedef struct satpool_s satpool_t;

#define ACCESSUSER_FLAG_CREDITS 0x01    // charging works on message credits
#define ACCESSUSER_FLAG_TEMP 0x08       // loaded on demand, freed with its last session
#define ACCESSUSER_FLAG_MD5 0x10        // password holds an MD5 digest
#define ACCESSUSER_FLAG_BALANCE 0x20    // charging works on the charge balance
#define ACCESSUSER_FLAG_RECEIVEONLY 0x40  // sent to only when the session asked for messages

// Permission levels (whole masks).
#define ACCESS_PERM_GUEST 0x3
#define ACCESS_PERM_USER 0x27
#define ACCESS_PERM_ADMIN 0xbffff
#define ACCESS_PERM_INTERNAL 0xfffff

typedef struct accessuser_s {
  const char *user;          // the user name; points into username_buf
  int flags;                 // ACCESSUSER_FLAG_ bits
  int perms;                 // permission mask
  int sessions;              // sessions counted on this account
  vbuf_t route;              // connector or group for the user's messages (AUROUTE)
  vbuf_t routedlr;           // route for delivery reports to this user
  vbuf_t routesat;           // route for SAT replies (ROUTESAT)
  vbuf_t forcesourceaddr;    // sender forced on the user's messages; replaces FORCE_SOURCEADDR_IN
  routelist_t *routelist;    // the user's routing file; null = none
  satpool_t *satpool_create; // the user's SATPOOL_CREATE pool; null = none
  mutex_t lock;              // guards this record's counters and fields
  struct timeval dlr_delay;  // delay of reports to this user; tv_sec -1 = not set
  vbuf_t client;             // client tag that XCLIENT of a queued message must equal
  vbuf_t username_buf;       // owns the user name; key of the per-user session map
  int min_vp;                // lowest validity period of the user's messages; 0 = no limit
  int max_vp;                // highest validity period of the user's messages; 0 = no limit
  vbuf_t throttle;           // name of the user's throttle; empty = none
  int idletimeout;           // seconds without operation after which a session of the user ends;
                             // 0 = none (the connector's IDLETIMEOUT still applies)
} accessuser_t;

// A new account called name (null gives an empty name), level USER, no routes, dlr_delay unset.
accessuser_t *accessuser_create(const char *name);
// Free an account and what it owns; null ignored.
void accessuser_free(accessuser_t *au);

#endif  // KIV_POLICY_ACCESSTYPE_H
