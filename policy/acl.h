// Address black and white lists: whether a message's sender or receiver address may pass a
// connector.
//
// An empty address passes the black lists but never a white list: a sender cannot slip past an
// address white list by leaving the address out.
//
// A list is built once (loading) and only read afterwards; lookups take no lock. The general lists
// are published as one pair by one atomic swap and held by each check, so a reload never frees a
// list that a check is reading. A list file is used whole or not at all: a file that cannot be read
// or a bad line fails the load with an ERROR.
#ifndef KIV_POLICY_ACL_H
#define KIV_POLICY_ACL_H

#include "base/text/slice.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct dynconf3_s dynconf3_t;
typedef struct acl_s acl_t;

typedef enum acl_type_e { ACL_TYPE_BLACK = 0, ACL_TYPE_WHITE = 1 } acl_type_t;
typedef enum acl_user_type_e { ACL_USER_SOURCEADDR = 0, ACL_USER_DESTADDR = 1 } acl_user_type_t;
typedef enum acl_action_e {
  ACL_ACCESS_NONE = 0,  // not listed
  ACL_ACCESS_OK = 1,
  ACL_ACCESS_LOG = 2,
  ACL_ACCESS_REJECT = 3,
} acl_action_t;

// An empty list of that kind.
acl_t *acl_create(acl_type_t type);
// A list read from a file (relative names under the product directory); null for an empty name,
// and null with an ERROR when the file cannot be read, a line is not an entry or names an unknown
// address type: the caller keeps what it had.
acl_t *acl_load(slice_t filename, acl_type_t type);
// Add an entry: an address with "*", "?", "[" or "]" is a wildcard pattern, else exact; a later
// equal exact address replaces the earlier one's action.
void acl_add(acl_t *acl, slice_t user, acl_action_t action, acl_user_type_t usertype);
// The action of the first entry matching the address for that address type: NONE for no list or
// an empty address, OK when only the other type has entries, NONE when nothing matches.
acl_action_t xacl_get(const acl_t *acl, slice_t address, acl_user_type_t usertype);
// Lets the owner's hold go; the list is freed once no published general pair holds it either.
void acl_destroy(acl_t *acl);

// The lists that one check consults, in this order; each may be null (not configured).
typedef struct acl_checklists_s {
  const acl_t *connector_black;
  const acl_t *general_black;
  const acl_t *connector_white;
  const acl_t *general_white;
} acl_checklists_t;

// ACL_ACCESS_OK or ACL_ACCESS_REJECT for one address against the lists; *rejected_by (when not
// null) names the list that rejected it, or the last list that logged it.
acl_action_t acl_docheck(const acl_checklists_t *lists, slice_t address, acl_user_type_t usertype,
                         const char **rejected_by);

// The check of one address of a message on the instance's connector: its lists and the general
// ones. 1 when the address may pass. An empty address passes here: the address roads refuse an
// empty destination themselves before they ask, except for the message types that need none.
int security_docheck(const connectorchild_t *cc, slice_t address, int usertype);
// Publish the general black and white lists (either may be null) in one swap; the pair holds both,
// so the caller may acl_destroy its own references at once.
void acl_set_general_lists(const acl_t *black, const acl_t *white);
// 0 when the general lists that conf names (BLACKLIST, WHITELIST) load, else -1 (logged).
int acl_verify_general(const dynconf3_t *conf);

#endif  // KIV_POLICY_ACL_H
