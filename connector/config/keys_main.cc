// The two key groups that connector creation reads between its fixed steps: every key that no
// fixed step reads, theme by theme, before the users; and after the users the values whose
// defaults are what the section has made of other keys by then.
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"

void connector_keys_main(const conf_section_t *section, creation_t *info) {
  if (info == nullptr || info->connector == nullptr) return;
  connector_keys_identity(section, info);
  connector_keys_transport(section, info);
  connector_keys_logins(section, info);
  connector_keys_timing(section, info);
  connector_keys_routing(section, info);
  connector_keys_addresses(section, info);
  connector_keys_text(section, info);
  connector_keys_charcodes(section, info);
  connector_keys_protofields(section, info);
  connector_keys_dlr(section, info);
}

void connector_keys_after_users(const conf_section_t *section, creation_t *info) {
  if (info == nullptr || info->connector == nullptr) return;
  connector_t *c = info->connector;

  // The class values of AUTOMATICTONNPI for an address of no other class: the default outgoing
  // source TON and NPI as the section has left them.
  c->tonnpi_values[4] = c->addressinfo[0][0][1].ton;
  c->tonnpi_values[5] = c->addressinfo[0][0][1].npi;
  connector_update_if_set(section, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON, &c->tonnpi_values[4]);
  connector_update_if_set(section, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI, &c->tonnpi_values[5]);

  c->persistent_instances = c->instances;
  connector_update_if_set(section, CONF_CONNECTOR_PERSISTENT_INSTANCES, &c->persistent_instances);
  keys_log(info, XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n",
             KEYS_OP, c->name, c->persistent_instances);
}
