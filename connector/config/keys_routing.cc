// Routing, failover and service keys of a connector section: the connector's routes and failover
// targets (their existence is checked after all sections), plug-ins, SAT pools, the flood
// filter, notifiers and charging.
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "message/ozm.h"
#include "policy/throttling.h"
#include "services/sat.h"

namespace {

// Reads where a connector sends its messages and which services it is tied to. Names of routes and
// failover targets are stored as plain text by the table appliers, whereas plug-ins, SAT pools,
// the flood filter, notifiers and the charge list are resolved into objects at once. Those readers
// replace what the connector held before, and several of them mark the creation as failed when an
// object can't be made.
const keys_text_row_t kTexts[] = {
    {CONF_CONNECTOR_ROUTE, 0, 0, &connector_t::route},
    {CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, 0, 0, &connector_t::dynamic_dlr_route},
    {CONF_CONNECTOR_REDIRECT, 0, 0, &connector_t::redirect},
    {CONF_CONNECTOR_FAILOVER, 0, 0, &connector_t::failover},
    {CONF_CONNECTOR_FAILOVER_ALL, 0, 0, &connector_t::failover_all},
    {CONF_CONNECTOR_DLR_FAILOVER, 0, 0, &connector_t::dlr_failover},
    {CONF_CONNECTOR_COPY_TO, 0, 0, &connector_t::copy_to},
};

const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_ROUTEDLR, 0, 0, OZM_KEY_ROUTEDLR},
};

const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, 0, 0, CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF},
    {CONF_CONNECTOR_NOCHARGEFAILED, CONNECTOR_INOUT_OUT, 0, CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_NOCHARGEFAILED},
    {CONF_CONNECTOR_CHARGE_SENT_PDUS, 0, 0, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_CHARGE_SENT_PDUS},
    {CONF_CONNECTOR_MTBILLING, 0, PROTOMASK(PROTOCOL_UCP), CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_MTBILLING},
};

// Does nothing without the key. Otherwise the old plug-in list is released before the new one is
// loaded, and a null result fails the creation.
void read_plugins(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  pbuf_t *values = keys_values(section, CONF_CONNECTOR_PLUGIN);
  if (values == nullptr) return;
  int flags = 0;
  pbuf_free_ptr(&c->plugins);
  c->plugins = connector_loadplugins(c, values, &flags);
  // keys_values hands the list over to its caller, so it is freed here on both the success and the
  // failure path.
  pbuf_free(values);
  if (c->plugins == nullptr) {
    keys_fail(info);
    return;
  }
  // Bit 0 is set by the loader when a plug-in has a before_route() call; the connector then gets
  // the route workers flag.
  if (flags & 1) {
    keys_log(info, XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", KEYS_OP,
             c->name);
    c->flags2 |= CONNECTOR_FLAG2_ROUTE_WORKERS;
  }
}

// Resolves two kinds of key. The create keys name a single pool that satpool_find must already
// know when this section is read, while the lookup keys may hold several values and give a list.
void read_satpools(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  struct Create {
    conf_name_t key;
    satpool_t *connector_t::*field;
  };
  const Create creates[] = {
      {CONF_CONNECTOR_SATPOOL_CREATE, &connector_t::satpool_create},
      {CONF_CONNECTOR_SATPOOL_CREATE_IN, &connector_t::satpool_create_in},
  };
  for (const Create &k : creates) {
    if (!keys_text(section, info, k.key)) continue;
    c->*k.field = satpool_find(vbuf_notnull(info->vbuf));
    // The loop goes on after a miss, so wrong names in both create keys are logged in one run.
    if (c->*k.field == nullptr) {
      keys_log(info, XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", KEYS_OP, c->name,
               vbuf_notnull(info->vbuf));
      keys_fail(info);
    }
  }
  struct Lookup {
    conf_name_t key;
    pbuf_t *connector_t::*field;
  };
  const Lookup lookups[] = {
      {CONF_CONNECTOR_SATPOOL_LOOKUP, &connector_t::satpool_lookup},
      {CONF_CONNECTOR_SATPOOL_LOOKUP_IN, &connector_t::satpool_lookup_in},
  };
  for (const Lookup &k : lookups) {
    pbuf_t *names = keys_values(section, k.key);
    if (names == nullptr) continue;
    // The field owns its list, so the old one goes before the new one is stored; names is only the
    // input and is freed separately.
    pbuf_free_ptr(&(c->*k.field));
    c->*k.field = connector_findsatpools(c, names);
    pbuf_free(names);
  }
}

void read_services(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (keys_text(section, info, CONF_CONNECTOR_FLOOD)) {
    // The old filter is freed first, so after a value that can't be parsed the field is null and
    // the creation is failed.
    flood_free(static_cast<flood_t *>(c->flood_filter));
    c->flood_filter = flood_from_string(info->vbuf);
    if (c->flood_filter == nullptr) keys_fail(info);
  }
  if (pbuf_t *list = keys_values(section, CONF_CONNECTOR_NOTIFY); list != nullptr) {
    // Clearing first makes the configured list replace the earlier notifiers instead of adding to
    // them.
    notifiers_clear(&c->notifiers);
    notifier_create_from_list(&c->notifiers, list);
    pbuf_free(list);
  }
  // Presence is tested first so that the direction check, which may object to the key, runs only
  // for a section that has it.
  if (keys_present(section, CONF_CONNECTOR_CHARGES) &&
      connector_valid_option(info, CONF_CONNECTOR_CHARGES, CONNECTOR_INOUT_OUT, 0)) {
    keys_text(section, info, CONF_CONNECTOR_CHARGES);
    c->charges = filterlist_findbyname(slice_from_vbuf(info->vbuf));
  }
  // The default covers a section without the key. The cast below keeps the low eight bits, so 128
  // reads back as -128 where char is signed.
  int prefix = 128;
  connector_set_int2(section, info, CONF_CONNECTOR_BILLING_PREFIX, 0, PROTOMASK(PROTOCOL_SMPP),
                     &prefix);
  c->billing_prefix = (char)prefix;
}

}  // namespace

void connector_keys_routing(const conf_section_t *section, creation_t *info) {
  keys_apply_texts(section, info, kTexts, KEYS_N(kTexts));
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  read_plugins(section, info);
  read_satpools(section, info);
  read_services(section, info);
}
