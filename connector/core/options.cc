// The default and forced option sets of a connector and the precedence between forced, message
// and default values.
//
// VP, PROTOCOLID and (in the default set) ROUTE have dedicated connector fields; every lookup
// here sends those keys to their fields so that callers never need to know where a value lives.
// Filled under flaglock by connector creation, read here without a lock (see core/options.h).
#include "connector/connector.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "message/queuetype.h"

namespace {

// The dedicated protocol id field read as a decimal number; def when empty or not a number.
int protocolid_value(const vbuf_t *text, int def) {
  if (vbuf_length(text) == 0) return def;
  return vbuf_atoi(text, def);
}

// Only the pointer is tested, so a slice with a pointer and length 0 still counts as set and ends
// the search in the precedence functions below.
bool is_set(slice_t s) { return s.ptr != nullptr; }

}  // namespace

// ---- default set ----

void connector_option_add(connector_t *connector, int key, const char *text) {
  // The text goes into oh_default whatever the key is. The lookups that take a value from a
  // dedicated field, such as PROTOCOLID, do not see an entry added here.
  if (connector != nullptr) ozm_option_add(&connector->oh_default, key, text);
}

void connector_option_addint(connector_t *connector, int key, int value) {
  if (connector != nullptr) ozm_option_addint(&connector->oh_default, key, value);
}

void connector_option_delete(connector_t *connector, int key) {
  if (connector != nullptr) ozm_option_delete(&connector->oh_default, key);
}

slice_t connector_option_get_slice(const connector_t *connector, int key) {
  slice_t none = {0, nullptr};
  if (connector == nullptr) return none;
  switch (key) {
    case OZM_KEY_ROUTE:
      // An empty field must come back as a null slice, because is_set looks at the pointer and not
      // at the length.
      return vbuf_length(&connector->route) > 0 ? slice_from_vbuf(&connector->route) : none;
    case OZM_KEY_PROTOCOLID:
      return vbuf_length(&connector->default_protocolid) > 0
                 ? slice_from_vbuf(&connector->default_protocolid)
                 : none;
    default: return ozm_oh_get_slice(&connector->oh_default, key);
  }
}

int connector_option_getint(const connector_t *connector, int key, int def) {
  if (connector == nullptr) return def;
  switch (key) {
    // Unset is CONNECTOR_UNSET and not 0, so a default_vp of 0 is a real value and is returned
    // instead of def.
    case OZM_KEY_VP: return connector->default_vp != CONNECTOR_UNSET ? connector->default_vp : def;
    case OZM_KEY_PROTOCOLID: return protocolid_value(&connector->default_protocolid, def);
    default: return ozm_oh_getint(&connector->oh_default, key, def);
  }
}

// ---- forced set ----

void connector_foption_add(connector_t *connector, int key, const char *text) {
  if (connector != nullptr) ozm_option_add(&connector->oh_forced, key, text);
}

void connector_foption_addint(connector_t *connector, int key, int value) {
  if (connector != nullptr) ozm_option_addint(&connector->oh_forced, key, value);
}

void connector_foption_delete(connector_t *connector, int key) {
  if (connector != nullptr) ozm_option_delete(&connector->oh_forced, key);
}

slice_t connector_foption_get_slice(const connector_t *connector, int key) {
  slice_t none = {0, nullptr};
  if (connector == nullptr) return none;
  // PROTOCOLID is the one key with a forced text field of its own; a forced ROUTE, unlike the
  // default one, is read from the option set.
  if (key == OZM_KEY_PROTOCOLID)
    return vbuf_length(&connector->force_protocolid) > 0
               ? slice_from_vbuf(&connector->force_protocolid)
               : none;
  return ozm_oh_get_slice(&connector->oh_forced, key);
}

const char *connector_foption_get(const connector_t *connector, int key) {
  slice_t s = connector_foption_get_slice(connector, key);
  if (s.ptr == nullptr) return nullptr;
  // Both homes keep their text NUL-terminated.
  return s.ptr;
}

// The result cannot tell a key that is not forced from one forced to an empty text; a caller that
// needs the difference uses connector_foption_get.
const char *connector_foption_getnonnull(const connector_t *connector, int key) {
  const char *text = connector_foption_get(connector, key);
  return text != nullptr ? text : "";
}

int connector_foption_getint(const connector_t *connector, int key, int def) {
  if (connector == nullptr) return def;
  switch (key) {
    case OZM_KEY_VP: return connector->force_vp != CONNECTOR_UNSET ? connector->force_vp : def;
    case OZM_KEY_PROTOCOLID: return protocolid_value(&connector->force_protocolid, def);
    default: return ozm_oh_getint(&connector->oh_forced, key, def);
  }
}

// ---- precedence ----

int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int def) {
  // Each step gets CONNECTOR_UNSET as its default, so def comes in only after all three have
  // failed. With nothing forced, 5 in the message and 7 in the default set the result is 5; a
  // forced 0 would win over both. A PROTOCOLID text that is not a number reads as unset and lets
  // the next step decide.
  int v = connector_foption_getint(connector, key, CONNECTOR_UNSET);
  if (v == CONNECTOR_UNSET) v = qe_option_getint(qe, key, CONNECTOR_UNSET);
  if (v == CONNECTOR_UNSET) v = connector_option_getint(connector, key, CONNECTOR_UNSET);
  return v != CONNECTOR_UNSET ? v : def;
}

// Only the forced step is done here; the message and default steps are left to
// connector_qeoption_get_slice, so their order is kept in one place.
slice_t connector_fqeoption_get_slice(const connector_t *connector, const QE *qe, int key) {
  slice_t s = connector_foption_get_slice(connector, key);
  if (is_set(s)) return s;
  return connector_qeoption_get_slice(connector, qe, key);
}

// Null when no step has the key. The length is dropped, so callers that need it take the slice
// form.
const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key) {
  return connector_fqeoption_get_slice(connector, qe, key).ptr;
}

slice_t connector_qeoption_get_slice(const connector_t *connector, const QE *qe, int key) {
  slice_t s = qe_option_get_slice(qe, key);
  if (is_set(s)) return s;
  return connector_option_get_slice(connector, key);
}

const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key) {
  return connector_qeoption_get_slice(connector, qe, key).ptr;
}

int connector_getprotocolid(const connector_t *connector, const QE *qe, int def) {
  return connector_fqeoption_getint(connector, qe, OZM_KEY_PROTOCOLID, def);
}

// Here -1 means not set, unlike the CONNECTOR_UNSET used above, and the connector's default set is
// not consulted. A forced or XPRIORITY value is returned as it stands, without mapping to low or
// high: with low 0 and high 1, a forced 3 gives 3, while a message with just PRIORITY 2 gives 0.
int connector_getpriovalue(const connectorchild_t *cc, const QE *qe, int low, int high) {
  if (cc != nullptr) {
    int forced = connector_foption_getint(cc->connector, OZM_KEY_PRIORITY, -1);
    if (forced != -1) return forced;
  }
  int xprio = qe_option_getint(qe, OZM_KEY_XPRIORITY, -1);
  if (xprio != -1) return xprio;
  return qe_option_getint(qe, OZM_KEY_PRIORITY, 0) == 1 ? high : low;
}
