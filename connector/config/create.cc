// A creation run: every [connector] section of a configuration becomes a connector, or brings
// the registered connector of its name up to date; connectors whose section went away are
// marked removed; then the groups and the references between connectors are checked.
//
// Runs on the configuration thread, while instance threads of existing connectors may run. Only
// connectors whose section is absent are touched before the sections are read (0 instances and
// the removed bit, under their flag lock, and their driver unloaded) and DLL connectors (their
// library released, to be loaded anew); the others keep their settings until their own section
// was read without failure.
#include <time.h>

#include <string>
#include <unordered_set>

#include <initializer_list>

#include "connector/config/create_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/connectorgroup.h"
#include "connector/receive/route.h"
#include "protocol/drivers.h"
#include "services/orphans.h"

int connectorlogdb = 0;

namespace {

constexpr char fn[] = "connector_createall";

void collect_name(slice_t name, conf_section_t *section, void *arg) {
  if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) >= 1)
    return;
  static_cast<std::unordered_set<std::string> *>(arg)->emplace(name.ptr, name.len);
}

// A registered connector without a section in dc3 gets 0 instances and the removed bit, and
// gives its driver up. So does every DLL connector that stays: all of them release their library
// before any section is read, so that each loads the file as it is now (a library shared by two
// connectors would otherwise be kept open by the second while the first reloads it).
void prepare_registered(const dynconf3_t *dc3) {
  std::unordered_set<std::string> names;
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, collect_name, &names);
  for (int i = 0; i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr) continue;
    if (names.count(c->name) > 0) {
      if (c->protocol == PROTOCOL_DLL) connector_unload_plugins(c, nullptr);
      continue;
    }
    mutex_lock(c->flaglock);
    c->instances = 0;
    __atomic_fetch_or(&c->flags2, CONNECTOR_FLAG2_REMOVED, __ATOMIC_RELAXED);  // read unlocked
    mutex_unlock(c->flaglock);
    connector_unload_plugins(c, nullptr);
  }
}

void general_keys(creation_t *info) {
  const dynconf3_t *dc3 = info->dc3;
  vbuf_t routedlr;
  vbuf_init0(&routedlr);
  dynconf3_get_vbuf(dc3, CONF_ROUTEDLR, &routedlr);
  connector_set_global_routedlr(slice_t{vbuf_length(&routedlr), vbuf_tostring(&routedlr)});
  connector_route_configure(dc3);
  connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
  dynconf3_get_vbuf(dc3, CONF_LOGDB_EVENTS, &info->logdb_events);
  dynconf3_get_vbuf(dc3, CONF_SMPPTZ, &info->smpptz);
  dynconf3_get_vbuf(dc3, CONF_UCP_MERR_TO_MERS_MAP, &info->ucp_merr_to_mers_map);
  info->pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
  info->pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
  info->disable_messagebody = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0);
  if (info->disable_messagebody)
    xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", fn);
  info->disable_messageoption = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0);
  if (info->disable_messageoption)
    xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", fn);
  dynconf3_get_vbuf(dc3, CONF_SSL_KEYFILE, &info->ssl_keyfile);
  dynconf3_get_vbuf(dc3, CONF_SSL_PASSWORD, &info->ssl_password);
  xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", fn, vbuf_tostring(&routedlr),
       connectorlogdb ? "yes" : "no");
  vbuf_freeptr(&routedlr);
}

}  // namespace

void creation_free(creation_t *info) {
  if (info == nullptr) return;
  for (vbuf_t *v : {&info->smpptz, &info->logdb_events, &info->ucp_merr_to_mers_map,
                    &info->ssl_keyfile, &info->ssl_password})
    vbuf_freeptr(v);
  if (info->vbuf != nullptr) vbuf_destroy(info->vbuf);
  info->vbuf = nullptr;
}

int connector_createall(const dynconf3_t *dc3, int update, int test) {
  // The settings retired by the previous run: their readers were paused for this one.
  connector_retired_free();
  creation_t info = {};
  info.update = update;
  info.test = test;
  info.now = time(nullptr);
  info.dc3 = dc3;
  for (vbuf_t *v : {&info.smpptz, &info.logdb_events, &info.ucp_merr_to_mers_map,
                    &info.ssl_keyfile, &info.ssl_password})
    vbuf_init0(v);
  info.vbuf = vbuf_create(256, 256);
  connectors_init();
  prepare_registered(dc3);
  general_keys(&info);
  connector_library_setconf(dc3);
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, connector_createone, &info);
  connector_library_setconf(nullptr);
  connector_reroute_if_needed();
  if (connectorgroup_create_all(dc3, test) != 0) info.rc = -1;
  connectors_check_references(&info.rc);
  if (info.rc == -1 && test) {
    if (update)
      xlog(XLOG_ERROR,
           "Could not create one or more connectors.\nCheck your configuration for errors, "
           "\"kivd -verify\".\n");
    else
      xlog(XLOG_ERROR,
           "Could not create one or more connectors.\nServer not started.\nCheck your "
           "configuration for errors, \"kivd -verify\".\nCould it be that kivd is already "
           "running?\n");
    xlog(XLOG_CRITICAL, "kivd: Not able to create connectors.\n");
    creation_free(&info);
    return 1;
  }
  orphans_reroute();
  ucp_populate_network_tree();
  creation_free(&info);
  return 0;
}
