// Private to the creation run (config/create*.cc): the state of one section while it is read
// into its staging connector, and the groups of fixed steps the section runs in order.
//
// A step returns 0 to go on or -1 when the section fails (its reason logged). A problem that
// only fails in test mode calls creation_soft_fail, which fails the section in test mode and
// lets it go on otherwise.
#ifndef KIV_CONNECTOR_CONNECTOR_CREATE_INT_H
#define KIV_CONNECTOR_CONNECTOR_CREATE_INT_H

#include "connector/core/connector_int.h"
#include "connector/config/creation.h"

typedef struct creation_section_s {
  const conf_section_t *section;
  creation_t *info;
  connector_t *c;     // the staging connector (info->connector)
  connector_t *live;  // the registered connector, null for a new one
  const connector_binding_t *binding;
  bool csm_candidate;
  int fallback_xauth;  // XAUTH used when XAUTHUSERNAME/XAUTHPASSWORD come without one
  bool has_users;      // USERS or USERDB
} creation_section_t;

#define CREATION_INCOMING 1
#define CREATION_OUTGOING 2

// 1 when the instances of a connector of this protocol and type (CREATION_INCOMING or
// CREATION_OUTGOING), running the state machine (csm) or not, have a serving loop; 0 when the loop
// they would run is still a stand-in that cannot serve (binding.cc).
int connector_binding_servable(protocol_t protocol, int type, int csm);

// A line in the log of the connector being read (its level decides).
void creation_log(const creation_section_t *s, int level, const char *format, ...)
    XLOG_PRINTF(3, 4);
// -1 in test mode (the section fails), else 0.
int creation_soft_fail(const creation_section_t *s);

// Steps 4 to 6: the defaults before the keys, the TLS marks the address left.
void creation_reset_defaults(creation_section_t *s);
// Steps 10 to 18: what the protocol and the direction imply.
int creation_protocol_defaults(creation_section_t *s);
// Steps 20 to 22: address, TLS and certificates, SMTP limits.
int creation_address_and_tls(creation_section_t *s);
// Steps 24 to 31: users, retry scheme, access list, message type checks, XAUTH, failover.
int creation_users_and_access(creation_section_t *s);
// Steps 33 to 39: routing files, delivery reports, library, CSM, URL handlers.
int creation_late_steps(creation_section_t *s);
// Step 40: the login settings agree with each other.
int creation_login_consistency(creation_section_t *s);

#endif  // KIV_CONNECTOR_CONNECTOR_CREATE_INT_H
