// One [connector] section of a creation run: the fixed steps in their order, with the key groups
// between them, read into a staging connector; then the settings go live (a new connector is
// registered, an existing one takes them in one swap) or, when the section failed, are dropped.
//
// Runs on the configuration thread. The staging connector is seen by no other thread, so the
// steps take no lock; the registered connector is touched only by the final swap, except a DLL
// connector, which gives its driver library up before its section is read (the staging connector
// opens the file anew) and is left without instances when that section fails.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "connector/config/create_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/group/forcedstate.h"

namespace {

constexpr char fn[] = "connector_createone";

// The first binding of that protocol and variant (an existing connector's own).
const connector_binding_t *binding_of(const connector_t *c) {
  int n = 0;
  const connector_binding_t *table = connector_binding_table(&n);
  for (int i = 0; i < n; i++)
    if (table[i].protocol == c->protocol && table[i].subprotocol == (int)c->subprotocol)
      return &table[i];
  return nullptr;
}

// TYPE: ROUTE is always outgoing; a missing TYPE is an error only for a connector with instances.
int read_type(creation_section_t *s) {
  connector_t *c = s->c;
  if (c->protocol == PROTOCOL_ROUTE) {
    c->type = CREATION_OUTGOING;
    return 0;
  }
  vbuf_t text;
  vbuf_init0(&text);
  dynconf3_section_get_vbuf(s->section, CONF_CONNECTOR_TYPE, &text);
  const char *type = vbuf_tostring(&text);
  int rc = 0;
  if (vbuf_length(&text) == 0) {
    if (c->instances > 0) {
      creation_log(s, XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n", fn,
                   c->name);
      rc = -1;
    }
  } else if (strcmp(type, "INCOMING") == 0) {
    c->type = CREATION_INCOMING;
  } else if (strcmp(type, "OUTGOING") == 0) {
    c->type = CREATION_OUTGOING;
  } else {
    creation_log(s, XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n", fn, type,
                 c->name);
    rc = -1;
  }
  vbuf_freeptr(&text);
  return rc;
}

// Step 9: PROTOCOL and TYPE, read for a new connector only. An existing connector created
// without a type (it had no instances, so never ran) may still get one.
int protocol_and_type(creation_section_t *s) {
  connector_t *c = s->c;
  vbuf_t text;
  vbuf_init0(&text);
  dynconf3_section_get_vbuf(s->section, CONF_CONNECTOR_PROTOCOL, &text);
  const connector_binding_t *named = connector_binding_find(vbuf_tostring(&text));
  int rc = 0;
  if (s->live != nullptr) {
    // Fixed at creation; a TLS name of the same protocol asks for TLS again.
    s->binding = binding_of(c);
    if (named != nullptr && named->protocol == c->protocol && named->tls) s->info->wantssl = 1;
    if (c->type == 0) rc = read_type(s);
  } else if (vbuf_length(&text) == 0) {
    creation_log(s, XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n", fn,
                 c->name);
    rc = -1;
  } else if (strcmp(vbuf_tostring(&text), "HTTP-WS") == 0) {
    creation_log(s, XLOG_ERROR,
                 "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider "
                 "using PROTOCOL=DLL instead.\n",
                 fn, c->name);
    rc = -1;
  } else if (named == nullptr) {
    creation_log(s, XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n", fn,
                 vbuf_tostring(&text), c->name);
    rc = -1;
  } else {
    s->binding = named;
    c->protocol = named->protocol;
    c->subprotocol = (subprotocol_t)named->subprotocol;
    if (named->tls) s->info->wantssl = 1;
    rc = read_type(s);
  }
  vbuf_freeptr(&text);
  return rc;
}

// Last step: a connector whose instances would run a serving loop that is still a stand-in is
// refused, once, rather than let each instance log every second that it cannot be served. Without
// instances nothing runs, so nothing is refused.
int servable(creation_section_t *s) {
  connector_t *c = s->c;
  if (c->instances <= 0 ||
      connector_binding_servable(c->protocol, c->type, (c->flags3 & CONNECTOR_FLAG3_CSM) != 0))
    return 0;
  const char *protocol =
      s->binding != nullptr ? s->binding->name : connector_getprotocolstr(c->protocol);
  creation_log(s, XLOG_ERROR, "%s: connector %s: protocol %s (%s) cannot be served yet\n", fn,
               c->name, protocol, c->type == CREATION_INCOMING ? "incoming" : "outgoing");
  return -1;
}

// A key group reports a failing section through the run's result.
int group_result(const creation_section_t *s) { return s->info->rc != 0 ? -1 : 0; }

int read_section(creation_section_t *s) {
  connector_t *c = s->c;
  creation_reset_defaults(s);
  connector_keys_logging(s->section, s->info);
  if (group_result(s) != 0) return -1;
  c->instances = (int)dynconf3_section_get_long_value(s->section, CONF_CONNECTOR_INSTANCES, 0);
  if (protocol_and_type(s) != 0) return -1;
  if (creation_protocol_defaults(s) != 0) return -1;
  connector_set_flag2(s->section, s->info, CONF_CONNECTOR_DSN, CONNECTOR_INOUT_OUT,
                      PROTOMASK(PROTOCOL_SMTP), &c->flags, CONNECTOR_FLAG_DSN);
  if (creation_address_and_tls(s) != 0 || group_result(s) != 0) return -1;
  connector_keys_main(s->section, s->info);
  if (group_result(s) != 0) return -1;
  if (creation_users_and_access(s) != 0 || group_result(s) != 0) return -1;
  if (creation_late_steps(s) != 0 || group_result(s) != 0) return -1;
  if (creation_login_consistency(s) != 0) return -1;
  connector_keys_after_users(s->section, s->info);
  if (group_result(s) != 0) return -1;
  if (c->maxmessagelength == -1) {
    // Outgoing HTTP has no part length (INT_MAX): the product stays at the largest length.
    int64_t total = (int64_t)c->longmessage * c->messagelength;
    c->maxmessagelength = total > INT_MAX ? INT_MAX : (int)total;
  }
  return servable(s);
}

}  // namespace

void connector_createone(slice_t name, conf_section_t *section, void *arg) {
  creation_t *info = static_cast<creation_t *>(arg);
  if (info == nullptr || section == nullptr) return;
  if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >= 1)
    return;
  std::string cname(name.ptr != nullptr ? name.ptr : "", name.len);
  creation_section_t s = {};
  s.section = section;
  s.info = info;
  s.live = connector_get_by_name_and_len((int)name.len, name.ptr, 1);  // removed ones too
  s.c = connector_staging_create(cname.c_str(), s.live);
  info->live = s.live;
  info->connector = s.c;
  info->wantssl = 0;
  info->enable_oauth = dynconf3_get_long_value(info->dc3, CONF_ENABLE_OAUTH, 0) > 0;
  // A live DLL connector gave its library up before the sections were read: the staging one
  // opens the file as it is now.
  // The section's own result: the run's is put back (or set failed) afterwards. A refused key
  // fails the run, not the section.
  int run_rc = info->rc;
  info->rc = 0;
  info->refused = 0;
  int rc = read_section(&s);
  info->rc = rc != 0 || info->rc != 0 || run_rc != 0 || info->refused ? -1 : 0;
  info->refused = 0;
  info->connector = nullptr;
  info->live = nullptr;
  if (rc != 0) {
    if (s.live == nullptr)
      creation_log(&s, XLOG_WARNING, "%s: removing incorrect connector `%s'\n", fn, s.c->name);
    info->rc = -1;
    connector_free(s.c);
    s.c = s.live;  // the lines below are the live connector's
    if (s.live != nullptr) {
      creation_log(&s, XLOG_WARNING, "%s: connector `%s' keeps its previous settings\n", fn,
                   s.live->name);
      // A driver library that did not load again leaves nothing to run with.
      if (s.live->protocol == PROTOCOL_DLL) {
        mutex_lock(s.live->flaglock);
        s.live->instances = 0;
        mutex_unlock(s.live->flaglock);
      }
    }
    return;
  }
  if (s.live == nullptr) {
    connectorstate_load(s.c);
    connector_add(s.c);
    return;
  }
  connector_settings_take(s.live, s.c);
  connector_retire(s.c);
  connector_resetretry(s.live);
}
