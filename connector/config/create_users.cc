// The user steps of a section: users file or user database, the general deny list, retry scheme,
// IP access list, the checks of the message type, the XAUTH value, failover, and whether the login
// settings agree.
//
// An incoming connector that names neither users nor an access list admits loopback peers only:
// it gets an access list of the loopback addresses, and says so at creation. Everything here
// writes the staging connector only.
#include <initializer_list>

#include "connector/config/create_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/send/send.h"
#include "policy/access.h"
#include "policy/ipaccess.h"
#include "policy/mapping.h"

namespace {

constexpr char fn[] = "connector_createone";
// Option numbers looked up in c->oh_default, the connector's default message options.
constexpr int kOptionUsername = 22, kOptionPassword = 23, kOptionDomain = 72;
constexpr char kDefaultRegexp[] = "s/@.*//";

// Every value of the key as vbuf_t copies (empty when the key is not set).
struct Values {
  // Owned by this object and filled once in the constructor. The destructor frees the strings too,
  // through the free function given to pbuf_init.
  pbuf_t list;
  Values(const conf_section_t *section, conf_name_t key) {
    pbuf_init(&list, 4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, &list);
  }
  ~Values() { pbuf_destroy(&list); }
  // A copy would share the list, and both destructors would free it.
  Values(const Values &) = delete;
  Values &operator=(const Values &) = delete;
  int size() { return pbuf_size(&list); }
};

// An incoming-only text key; refused (and reported) on an outgoing connector.
void incoming_text(creation_section_t *s, conf_name_t key, vbuf_t *out) {
  connector_set_vbuf2(s->section, s->info, key, CONNECTOR_INOUT_IN, 0, out);
}

// Settles on one source of users. A FORCE key replaces its plain key and empties the other source:
// with USERS=a and USERDB_FORCE=b only the database b is left. USERDB_FORCE is handled second, so
// it wins when both FORCE keys are set.
int users(creation_section_t *s) {
  connector_t *c = s->c;
  vbuf_t users, users_force, userdb, userdb_force;
  for (vbuf_t *v : {&users, &users_force, &userdb, &userdb_force}) vbuf_init0(v);
  incoming_text(s, CONF_CONNECTOR_USERS, &users);
  incoming_text(s, CONF_CONNECTOR_USERS_FORCE, &users_force);
  incoming_text(s, CONF_CONNECTOR_USERDB, &userdb);
  incoming_text(s, CONF_CONNECTOR_USERDB_FORCE, &userdb_force);
  if (vbuf_length(&users_force) > 0) {
    vbuf_init(&users);
    vbuf_appendbuf(&users, &users_force);
    vbuf_init(&userdb);
  }
  if (vbuf_length(&userdb_force) > 0) {
    vbuf_init(&userdb);
    vbuf_appendbuf(&userdb, &userdb_force);
    vbuf_init(&users);
  }
  int rc = 0;
  // Reached only with the two plain keys, as either FORCE key has emptied one side by now. It
  // fails the section in both modes.
  if (vbuf_length(&users) > 0 && vbuf_length(&userdb) > 0) {
    creation_log(s, XLOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n", fn,
                 c->name);
    rc = -1;
  } else if (vbuf_length(&users) > 0) {
    // Set before the file is loaded. If loading fails outside test mode the section goes on, and
    // it still counts as having users, so unauthenticated_access does not treat it as a connector
    // that needs no login.
    s->has_users = true;
    s->info->enable_oauth = false;  // OAuth is for connectors without a users file
    if (accessuser_load(c, slice_from_vbuf(&users)) != 0) {
      creation_log(s, XLOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n",
                   fn, vbuf_tostring(&users), c->name);
      rc = creation_soft_fail(s);
    }
  } else if (vbuf_length(&userdb) > 0) {
    s->has_users = true;
    connector_set_userdb(c, slice_from_vbuf(&userdb));
  }
  for (vbuf_t *v : {&users, &users_force, &userdb, &userdb_force}) vbuf_freeptr(v);
  return rc;
}

// Both lists are read anew at each run. The access list must be in place before
// unauthenticated_access, which takes a null c->aah to mean that the section named none.
void retry_and_access(creation_section_t *s) {
  connector_t *c = s->c;
  Values schemes(s->section, CONF_CONNECTOR_RETRYSCHEME);
  // Freed before the pointer is overwritten. The load below runs even without a key, on an empty
  // list.
  connector_retryscheme_destroy(c->retryscheme);
  c->retryscheme = connector_retryscheme_loadlist(&schemes.list);
  Values access(s->section, CONF_CONNECTOR_ACCESS);
  // The size is tested first, so the option check, which may complain, is skipped when there is no
  // ACCESS key.
  if (access.size() > 0 && connector_valid_option(s->info, CONF_CONNECTOR_ACCESS,
                                                  CONNECTOR_INOUT_IN, 0))
    ipaccess_parse_vbufs(&access.list, &c->aah);
}

// IP_DENY guards every server connector: one whose deny list holds an entry that cannot be read
// would admit what the entry names, so it is refused rather than started open.
int deny_list(creation_section_t *s) {
  connector_t *c = s->c;
  if (c->type != CREATION_INCOMING) return 0;
  vbuf_t bad;
  vbuf_init0(&bad);
  // IP_DENY is read from the whole configuration and not from the section, so a single unreadable
  // entry refuses every incoming connector, in test mode and outside it.
  const int rc = ipaccess_deny_readable(s->info->dc3, &bad);
  if (rc != 0)
    creation_log(s, XLOG_ERROR,
                 "%s: connector %s refused: IP_DENY entry `%s' cannot be read\n", fn, c->name,
                 vbuf_notnull(&bad));
  vbuf_freeptr(&bad);
  return rc;
}

// Without users and without an access list only the loopback addresses may connect.
void unauthenticated_access(creation_section_t *s) {
  connector_t *c = s->c;
  // Needs the result of users(). An outgoing connector accepts nobody, so it gets no list.
  if (c->type != CREATION_INCOMING || s->has_users) return;
  // An access list of its own is enough to leave out the loopback default; the line only records
  // that no login is asked for.
  if (c->aah != nullptr) {
    creation_log(s, XLOG_INFO,
                 "%s: Connector %s has neither USERS nor USERDB set, access does not require "
                 "authentication.\n",
                 fn, c->name);
    return;
  }
  pbuf_t loopback;
  pbuf_init(&loopback, 2, 2, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  for (const char *net : {"127.0.0.0/8", "::1"}) {
    vbuf_t *v = vbuf_create(16, 16);
    vbuf_append(v, net);
    pbuf_append(&loopback, v);
  }
  ipaccess_parse_vbufs(&loopback, &c->aah);
  pbuf_destroy(&loopback);
  // The configuration check reports it as a warning: the connector works, for local peers.
  creation_log(s, s->info->test ? XLOG_WARNING : XLOG_ERROR,
               "%s: Connector %s has neither USERS, USERDB nor ACCESS set, only loopback peers "
               "may connect. Set ACCESS to admit others.\n",
               fn, c->name);
}

// Never fails the section. It warns, stops the connector from getting instances, or fills in
// expressions for incoming SMTP.
void message_type_checks(creation_section_t *s) {
  connector_t *c = s->c;
  // The hook is the test of support, so this relies on the protocol's setup having run or on the
  // hooks an existing connector keeps.
  if (c->keepalive > 0 && c->func_keepalive == nullptr)
    creation_log(s, XLOG_WARNING,
                 "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n", fn,
                 connector_getprotocolstr(c->protocol), c->name);
  if (vbuf_length(&c->parsemessage) > 0 && c->default_msgtype != OZM_MSGTYPE_NORMAL &&
      c->default_msgtype != OZM_MSGTYPE_MMS) {
    // The key is fetched again just for its text in the log, and may be absent.
    const vbuf_t *type = dynconf3_section_get_string_ref(s->section, CONF_CONNECTOR_DEFAULT_MSGTYPE);
    creation_log(s, XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", fn,
                 type != nullptr ? vbuf_tostring(type) : "");
    // The section still succeeds, but the connector is left with no instances.
    c->instances = 0;
  }
  bool smtp_in = c->protocol == PROTOCOL_SMTP && c->type == CREATION_INCOMING;
  if (smtp_in && c->default_msgtype == OZM_MSGTYPE_EMAIL &&
      ozm_oh_get(&c->oh_default, kOptionDomain) == nullptr)
    creation_log(s, XLOG_WARNING, "%s: Missing domain name for incoming SMTP connector %s\n", fn,
                 c->name);
  // With normal messages the mail addresses are reduced to the part before the @. Source and
  // destination are handled separately, and an expression from the section is never added to:
  // setting one side leaves the default on the other.
  if (smtp_in && c->default_msgtype == OZM_MSGTYPE_NORMAL) {
    if (c->regexp_sourceaddr_in == nullptr) {
      sublist_append(&c->regexp_sourceaddr_in, kDefaultRegexp);
      creation_log(s, XLOG_DEBUG, "%s: %s using default REGEXP_SOURCEADDR_IN `s/@.*//'\n", fn,
                   c->name);
    }
    if (c->regexp_destaddr_in == nullptr) {
      sublist_append(&c->regexp_destaddr_in, kDefaultRegexp);
      creation_log(s, XLOG_DEBUG, "%s: %s using default REGEXP_DESTADDR_IN `s/@.*//'\n", fn,
                   c->name);
    }
  }
}

void xauth(creation_section_t *s) {
  connector_t *c = s->c;
  creation_t *info = s->info;
  // Tells a missing key from one that is present but gives 0; the number alone could not.
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s->section, CONF_CONNECTOR_XAUTH, info->vbuf, &found);
  int value = connector_get_auth_value(c, &c->authusername, &c->authpassword, info, found);
  // For HTTP subprotocol 1 the default is 256. Without an XAUTH key and with a value of 0 it stays
  // 256; with a key that gives 0 it becomes 0.
  if (found || value != 0) c->xauth = value;  // else a protocol default (HTTP-MOBILEWAY) stays
  // Credentials without a method get the protocol's fallback: an SMTP connector with only
  // XAUTHUSERNAME and XAUTHPASSWORD ends at 255 if the value above is 0. This must come after the
  // assignment, which could otherwise undo it.
  if ((vbuf_length(&c->authusername) > 0 || vbuf_length(&c->authpassword) > 0) && c->xauth == 0)
    c->xauth = s->fallback_xauth;
}

// FAILOVER_ALL_TO_SELF wins: the other value is emptied, so later code sees just one of them.
// Outside test mode the section then goes on.
int failover(creation_section_t *s) {
  connector_t *c = s->c;
  if (!(c->flags2 & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) || vbuf_length(&c->failover_all) == 0)
    return 0;
  creation_log(s, XLOG_ERROR,
               "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and "
               "can't both be set. FAILOVER_ALL ignored.\n",
               fn, c->name);
  vbuf_init(&c->failover_all);
  return creation_soft_fail(s);
}

}  // namespace

// users() and the access list come before unauthenticated_access, which reads both results. A
// users or deny-list failure stops the run before the other steps change anything.
int creation_users_and_access(creation_section_t *s) {
  if (users(s) != 0 || deny_list(s) != 0) return -1;
  retry_and_access(s);
  unauthenticated_access(s);
  message_type_checks(s);
  xauth(s);
  return failover(s);
}

// Runs once xauth() has settled c->xauth, and checks it against the credentials or users that
// exist. A conflict is repaired, answered with a warning, or ends with instances set to 0. Each of
// them counts as a problem, which fails the section in test mode only. A section without a type
// takes the outgoing branches.
int creation_login_consistency(creation_section_t *s) {
  connector_t *c = s->c;
  bool incoming = c->type == CREATION_INCOMING;
  bool xuser = vbuf_length(&c->authusername) > 0, xpass = vbuf_length(&c->authpassword) > 0;
  // A second source of credentials beside the XAUTH pair: USERNAME and PASSWORD are kept as
  // default message options, and only their presence is tested.
  bool user = ozm_oh_get(&c->oh_default, kOptionUsername) != nullptr;
  bool pass = ozm_oh_get(&c->oh_default, kOptionPassword) != nullptr;
  bool problem = false;
  if (!incoming && c->xauth != 0) {
    // One of USERNAME or PASSWORD is enough to pass, but an XAUTHPASSWORD alone is not.
    if (!xuser && !user && !pass) {
      creation_log(s, XLOG_ERROR,
                   "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when "
                   "XAUTH present. Connector disabled.\n",
                   fn, c->name);
      c->instances = 0;
      problem = true;
    } else if (xuser && !xpass) {
      creation_log(s, XLOG_ERROR,
                   "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector "
                   "disabled.\n",
                   fn, c->name);
      c->instances = 0;
      problem = true;
    } else if (xuser && pass) {
      // The connector stays enabled, because the XAUTH pair is complete. The setting is still a
      // problem in test mode.
      creation_log(s, XLOG_WARNING,
                   "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n", fn,
                   c->name);
      problem = true;
    }
  } else if (!incoming) {
    if (c->protocol == PROTOCOL_SMTP && user) {
      // Here XAUTH is 0 although there is a user name to log in with. The connector is kept and
      // given a method, where CMG below is disabled.
      c->xauth = 4;
      creation_log(s, XLOG_ERROR,
                   "%s: Must use XAUTH for %s when USERNAME present. Using default CRAM_MD5.\n", fn,
                   c->name);
      problem = true;
    } else if (c->protocol == PROTOCOL_CMG) {
      creation_log(s, XLOG_ERROR,
                   "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n", fn,
                   c->name);
      c->instances = 0;
      problem = true;
    }
  } else if (s->has_users) {
    // Only SMTP is adjusted. Another incoming protocol with users and an XAUTH of 0 passes without
    // remark.
    if (c->protocol == PROTOCOL_SMTP && c->xauth == 0) {
      c->xauth = 255;
      creation_log(s, XLOG_WARNING,
                   "%s: Must use XAUTH for %s when USERS/USERDB present. Allowing all supported "
                   "protocols.\n",
                   fn, c->name);
      problem = true;
    }
  } else if (c->xauth != 0) {
    // A method is required but there are no users to check a login against.
    creation_log(s, XLOG_ERROR,
                 "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n", fn,
                 c->name);
    c->instances = 0;
    problem = true;
  }
  return problem ? creation_soft_fail(s) : 0;
}
