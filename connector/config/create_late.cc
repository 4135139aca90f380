// The late steps of a section, whose order matters: routing files, the delivery-report
// default, the loadable driver, the connection state machine, DLR_TO_SAME_IP and the URL
// handlers.
//
// CSM is fixed when a connector is created: a reload that asks for another mode only says so.
// A DLL connector's library belongs to its settings: the staging connector loads its own, and
// the previous one goes with the previous settings. Everything here writes the staging
// connector only.
#include "connector/config/create_int.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "plugin/plugintype.h"
#include "policy/routelist.h"

namespace {

constexpr char fn[] = "connector_createone";

// An absent key and an empty one are treated alike: the list stays null, as the reset left it.
void routing_files(creation_section_t *s) {
  connector_t *c = s->c;
  if (const vbuf_t *file = dynconf3_section_get_string_ref(s->section, CONF_CONNECTOR_ROUTING);
      file != nullptr && vbuf_length(file) > 0)
    c->routelist = routelist_load(nullptr, slice_t{vbuf_length(file), vbuf_tostring(file)});
  if (const vbuf_t *file =
          dynconf3_section_get_string_ref(s->section, CONF_CONNECTOR_REDIRECT_ROUTING);
      file != nullptr && vbuf_length(file) > 0)
    c->redirect_routelist =
        routelist_load(nullptr, slice_t{vbuf_length(file), vbuf_tostring(file)});
}

// What connector_dlrsupport says is only the default. An explicit key wins both ways, so a value
// of 0 switches reports off even where the default is on. Both branches write the bit, so nothing
// of an earlier setting remains.
void dlr_support(creation_section_t *s) {
  connector_t *c = s->c;
  int def = connector_dlrsupport(c);
  if (dynconf3_section_get_long_value(s->section, CONF_CONNECTOR_DLR_SUPPORT, def) > 0)
    c->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
  else
    c->flags2 &= ~CONNECTOR_FLAG2_DLR_SUPPORT;
}

// Loads the driver a DLL connector cannot do without; for another protocol a LIBRARY key is merely
// checked. There is one exit, so both buffers are freed on failure as well.
int library(creation_section_t *s) {
  connector_t *c = s->c;
  vbuf_t name, config;
  vbuf_init0(&name);
  vbuf_init0(&config);
  int rc = 0;
  if (c->protocol == PROTOCOL_DLL) {
    dynconf3_section_get_vbuf(s->section, CONF_CONNECTOR_LIBRARY, &name);
    dynconf3_section_get_vbuf(s->section, CONF_CONNECTOR_LIBRARY_CONFIG, &config);
    if (vbuf_length(&name) == 0) {
      creation_log(s, XLOG_ERROR, "%s: No LIBRARY specified for DLL connector %s, exiting\n", fn,
                   c->name);
      // A hard failure in both modes, as is a library that does not open. Note that
      // connector_openlibrary returns 0 for failure, the reverse of the steps here.
      rc = -1;
    } else if (connector_openlibrary(c, &name, &config) == 0) {
      rc = -1;
    }
  } else if (dynconf3_section_get_string_ref(s->section, CONF_CONNECTOR_LIBRARY) != nullptr) {
    // The result is dropped on purpose of control flow: a LIBRARY key on another protocol does not
    // fail the section.
    connector_valid_option(s->info, CONF_CONNECTOR_LIBRARY, CONNECTOR_INOUT_ANY,
                           PROTOMASK(PROTOCOL_DLL));
  }
  vbuf_freeptr(&name);
  vbuf_freeptr(&config);
  return rc;
}

// CSM is on by default for a candidate, so an SMPP section without a CSM key wants it, and one
// with CSM=0 does not. For a protocol that is no candidate the key is not even read.
void csm(creation_section_t *s) {
  connector_t *c = s->c;
  bool wanted = s->csm_candidate &&
                dynconf3_section_get_long_value(s->section, CONF_CONNECTOR_CSM, 1) > 0;
  if (s->live == nullptr) {
    if (wanted)
      c->flags3 |= CONNECTOR_FLAG3_CSM;
    else
      c->flags3 &= ~CONNECTOR_FLAG3_CSM;
    return;
  }
  // The staging connector carries the live connector's mode, which stays.
  bool current = (c->flags3 & CONNECTOR_FLAG3_CSM) != 0;
  // Nothing is written on this path. If the live connector runs CSM and the section now says 0,
  // the line reports that it stays enabled and the section goes on.
  if (wanted != current)
    creation_log(s, XLOG_INFO,
                 current ? "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n"
                         : "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n",
                 fn, c->name);
}

// Reads the CSM bit, so it must run after csm() has settled it. Going by the key instead would be
// wrong after a reload, where the live mode stays whatever the key asks for.
int dlr_to_same_ip(creation_section_t *s) {
  connector_t *c = s->c;
  if (dynconf3_section_get_long_value(s->section, CONF_CONNECTOR_DLR_TO_SAME_IP, 0) <= 0) {
    c->flags3 &= ~CONNECTOR_FLAG3_DLR_TO_SAME_IP;
    return 0;
  }
  c->flags3 |= CONNECTOR_FLAG3_DLR_TO_SAME_IP;
  if (c->flags3 & CONNECTOR_FLAG3_CSM) return 0;
  // Still being a candidate means that the protocol could run CSM, and that the key or the live
  // connector's mode left it off.
  if (s->csm_candidate)
    creation_log(s, XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n", fn,
                 c->name);
  else
    creation_log(s, XLOG_WARNING,
                 "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported "
                 "for %s\n",
                 fn, c->name, connector_getprotocolstr(c->protocol));
  return creation_soft_fail(s);
}

int urlhandlers(creation_section_t *s) {
  connector_t *c = s->c;
  pbuf_t values;
  // The list owns its strings: vbuf_destroy is its free function, and the pbuf_destroy at the end
  // releases them on every path.
  pbuf_init(&values, 4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  dynconf3_section_append_pbuf(s->section, CONF_CONNECTOR_URLHANDLER, CONF_TYPE_STRING, &values);
  int rc = 0;
  if (pbuf_size(&values) == 0) {
    // nothing to install
  } else if (c->protocol == PROTOCOL_HTTP || c->type != CREATION_INCOMING) {
    pbuf_t *configs = connector_parse_urlhandlers(&values);
    // A failure to install handlers fails the section in both modes, unlike the refused option
    // below. The parsed list is freed here in either case.
    if (connector_set_pluginconfigs(c, &c->urlhandlers, configs) != 0) rc = -1;
    pbuf_free_ptr(&configs);
  } else {
    creation_log(s, XLOG_ERROR,
                 "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP "
                 "only\n",
                 fn, c->name);
    rc = creation_soft_fail(s);
  }
  pbuf_destroy(&values);
  return rc;
}

}  // namespace

// The order carries data from step to step. More than one message per request withdraws the
// candidacy before csm() reads it, so a new HTTP connector with 5 messages per request gets no
// CSM; dlr_to_same_ip then depends on that outcome. The first failing step ends the run.
int creation_late_steps(creation_section_t *s) {
  connector_t *c = s->c;
  if (c->messages_per_request > 1) s->csm_candidate = false;
  routing_files(s);
  dlr_support(s);
  if (library(s) != 0) return -1;
  csm(s);
  if (dlr_to_same_ip(s) != 0) return -1;
  return urlhandlers(s);
}
