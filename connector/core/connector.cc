// Connectors and their registry: creation, clearing between configuration runs, release, and the
// name and protocol tables.
//
// The registry (`connectors` in creation order, `connector_tree` by name) is built on the main
// thread while the configuration is applied; worker threads only read it. A connector is never
// taken out before shutdown. Clearing a connector empties what a configuration run fills; its
// instances, queue and sessions stay (unless everything is cleared).
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/net/xssl.h"
#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/statesummary.h"
#include "connector/queue/index.h"
#include "connector/queue/merge.h"
#include "connector/queue/queue.h"
#include "connector/queue/waiters.h"
#include "connector/session/sessions.h"
#include "message/store/qe-db.h"
#include "message/store/tcdriver.h"
#include "protocol/drivers.h"

pbuf_t *connectors = nullptr;
tree_t *connector_tree = nullptr;

namespace {

// Text fields that a configuration key fills: emptied by every clear, freed with the connector.
vbuf_t connector_t::*const keyed_texts[] = {
    &connector_t::address,         &connector_t::addressrange,
    &connector_t::authpassword,    &connector_t::authusername,
    &connector_t::dlr_failover,    &connector_t::dynamic_dlr_route,
    &connector_t::failover,        &connector_t::failover_all,
    &connector_t::gsmstore,        &connector_t::initstring,
    &connector_t::interfaceversion_str, &connector_t::masqkey,
    &connector_t::messageid_prefix, &connector_t::mimeboundary,
    &connector_t::modem,           &connector_t::parsemessage,
    &connector_t::quotedsubject,   &connector_t::redirect,
    &connector_t::separator,       &connector_t::tz,
    &connector_t::url,             &connector_t::urlhost,
    &connector_t::vasid,           &connector_t::vaspid,
    &connector_t::subaddress,      &connector_t::default_protocolid,
    &connector_t::force_protocolid, &connector_t::prompt,
    &connector_t::route,           &connector_t::note,
    &connector_t::dbprofile_name,  &connector_t::copy_to,
    &connector_t::url_allowed_hosts,
};

sublist_t *connector_t::*const sublists[] = {
    &connector_t::regexp_destaddr,   &connector_t::regexp_destaddr_in,
    &connector_t::regexp_keyword,    &connector_t::regexp_message,
    &connector_t::regexp_sourceaddr, &connector_t::regexp_sourceaddr_in,
};

pcre2_code *connector_t::*const patterns[] = {
    &connector_t::wap_regexp_in, &connector_t::wap_regexp_in_utf8,
    &connector_t::valid_destaddr_in,
};

list_t *connector_t::*const replacement_lists[] = {
    &connector_t::replacements, &connector_t::replacements_in,
    &connector_t::replacements_source, &connector_t::replacements_source_in,
};

pbuf_t *connector_t::*const owned_arrays[] = {
    &connector_t::aah,        &connector_t::localdomains,    &connector_t::localips,
    &connector_t::plugins,    &connector_t::satpool_lookup,  &connector_t::satpool_lookup_in,
    &connector_t::throttle_in, &connector_t::throttle_out,
};

// Locks freed by a full clear; childlock and sessions_lock live until the connector is freed.
mutex_t *connector_t::*const clearable_locks[] = {
    &connector_t::flaglock,     &connector_t::lock,         &connector_t::mergelock,
    &connector_t::queuelock,    &connector_t::queuesizelock, &connector_t::registerlock,
    &connector_t::reroutelock,  &connector_t::retry_offset_lock, &connector_t::expire_at_lock,
    &connector_t::merge_in_lock, &connector_t::log_lock,
};

const char *const protocol_names[PROTOCOL_COUNT] = {
    "NONE", "OZM", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "EBE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE"};

const char *const state_names[9] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};

void addressinfo_reset(connector_t *c) {
  for (auto &kind : c->addressinfo)
    for (auto &addr : kind)
      for (typed_address_t &ta : addr) {
        ta.ton = (ozm_addrton_t)-1;
        ta.npi = (ozm_addrnpi_t)-1;
        vbuf_init(&ta.address);
      }
}

void clear_patterns(connector_t *c) {
  for (auto field : patterns) {
    pcre2_code_free(c->*field);
    c->*field = nullptr;
  }
}

}  // namespace

// ---- registry ----

void connectors_init(void) {
  if (connectors == nullptr) connectors = pbuf_create(8, 8, PBUF_NOFREE);
  if (connector_tree == nullptr) connector_tree = tree_create(PBUF_NOFREE);
}

void connector_add(connector_t *connector) {
  if (connector == nullptr) return;
  connectors_init();
  pbuf_append(connectors, connector);
  tree_setvalue(connector_tree, &connector->name_buf, connector);
}

connector_t *connector_find(slice_t name) {
  if (connector_tree == nullptr || name.ptr == nullptr) return nullptr;
  vbuf_t key;
  vbuf_init_slice(&key, name);
  connector_t *c = static_cast<connector_t *>(tree_getvalue(connector_tree, &key));
  vbuf_freeptr(&key);
  return c;
}

void connectors_clear(void) {
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr) continue;
    mutex_lock(c->childlock);
    for (int j = 0; j < pbuf_size(c->children); j++) {
      void *cc = pbuf_getat(c->children, j);
      if (cc == nullptr) continue;
      cc_summary_leave(static_cast<connectorchild_t *>(cc));
      pbuf_append(c->deathrow, cc);
    }
    pbuf_clear(c->children);
    c->current_instances = 0;
    mutex_unlock(c->childlock);
    cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s at %p with children at %p and %d on deathrow at %p\n",
           "connectors_clear", c->name, (void *)c, (void *)c->children, pbuf_size(c->deathrow),
           (void *)c->deathrow);
    kivlist_free(c->unrouted);
    c->unrouted = nullptr;
    fdinfo_clear(&c->fd);
    ozm_oh_clear(&c->oh_default);
    ozm_oh_clear(&c->oh_forced);
    sslinfo_free(c->sslinfo);
    c->sslinfo = nullptr;
  }
  tree_free_ptr(&connector_tree);
}

void connectors_free(void) {
  connectors_clear();
  connector_retired_free();  // the settings the last configuration run replaced
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++)
    connector_free(static_cast<connector_t *>(pbuf_getat(connectors, i)));
  pbuf_free_ptr(&connectors);
}

// ---- connectors ----

connector_t *connector_create(const char *name) {
  connector_t *c = static_cast<connector_t *>(calloc(1, sizeof(connector_t)));
  c->conntype = 1;
  c->loglevel = cc_loglevel;
  c->dlr_loglevel = dlr_loglevel;
  // Values whose zero would mean something (a forced DCS 0, a validity period of 0 minutes) start
  // as "not set", so a connector used before its configuration is applied forces nothing.
  for (int *field : {&c->default_vp, &c->force_vp, &c->force_charcode, &c->default_charcode_text_in,
                     &c->default_charcode_text_in_soft, &c->default_charcode_text_out})
    *field = INT32_MIN;
  for (int *field : {&c->force_dcs, &c->force_dlr_in, &c->force_dlr_out, &c->smpp_ussd_service_op,
                     &c->maxmessagelength, &c->opsmaxpersession, &c->maxqueuesize,
                     &c->maxqueuesize_soft, &c->max_vp, &c->force_dcs_text, &c->replace_if_present})
    *field = -1;
  c->queue = connector_queue_list_create();
  c->childlock = mutex_create();
  c->sessions_lock = mutex_create();
  for (auto field : clearable_locks) c->*field = mutex_create();
  c->children = pbuf_create(4, 4, PBUF_NOFREE);
  c->deathrow = pbuf_create(4, 4, connectorchild_destroy);
  c->protodriver = protodriver_create();
  c->qstats = qstats_create();
  c->parts = tree_create(qe_mergeinfo_free);
  c->queues = tree_create(PBUF_NOFREE);
  c->merge_in_entries = pbuf_create(10, 10, PBUF_NOFREE);
  c->waiters = connector_waiters_create();
  c->sessions = tcmapnew();
  c->rotate_params = static_cast<rotate_params_t *>(calloc(1, sizeof(rotate_params_t)));
  vbuf_init0(&c->name_buf);
  vbuf_append2(&c->name_buf, "", 0);  // set even when empty
  vbuf_append(&c->name_buf, name);
  c->name = vbuf_tostring(&c->name_buf);
  ozm_oh_init(&c->oh_default, 0);
  ozm_oh_init(&c->oh_forced, 0);
  oauth_token_info_init(&c->oauth_token_info);
  for (auto field : keyed_texts) vbuf_init0(&(c->*field));
  vbuf_init0(&c->waitfor);
  for (auto &kind : c->addressinfo)
    for (auto &addr : kind)
      for (typed_address_t &ta : addr) typed_address_init(&ta);
  addressinfo_reset(c);
  c->fd.nfd = 0;
  c->fd.fds = nullptr;
  notifiers_init(&c->notifiers);
  c->dcs_for_latin1 = 3;
  c->dcs_for_ia5 = 1;
  c->dummychild = connectorchild_create(c, -1);
  return c;
}

void connector_clear(connector_t *c, int everything) {
  if (c == nullptr) return;
  cc_log(c->dummychild, XLOG_DEBUG, "%s: %s enter\n", "connector_clear", c->name);
  for (auto field : owned_arrays) pbuf_free_ptr(&(c->*field));
  acl_destroy(c->aclblack);
  acl_destroy(c->aclwhite);
  c->aclblack = c->aclwhite = nullptr;
  for (auto field : replacement_lists) {
    kivlist_free(c->*field);
    c->*field = nullptr;
  }
  connector_retryscheme_destroy(c->retryscheme);
  c->retryscheme = nullptr;
  c->satpool_create = c->satpool_create_in = nullptr;  // owned by the pool registry
  mapping_free(c->mapping);
  c->mapping = nullptr;
  throttle_destroy(c->throttle);
  c->throttle = nullptr;
  for (auto field : sublists) {
    sublist_free(c->*field);
    c->*field = nullptr;
  }
  clear_patterns(c);
  proxy_clear(c->proxies);
  c->proxies = nullptr;
  if (c->perlinfo != nullptr) {
    cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n",
           "connector_clear", c->name, (void *)c->perlinfo);
    http_pluginconfig_free(c->perlinfo);
    c->perlinfo = nullptr;
  }
  // The driver is shut down and its table emptied before its library goes: nothing may be left
  // pointing into it.
  connector_unload_plugins(c, nullptr);
  c->dllconfig = nullptr;
  map_free(static_cast<map_t *>(c->errorcode_map));
  c->errorcode_map = nullptr;
  sslinfo_free(c->sslinfo);
  c->sslinfo = nullptr;
  flood_free(static_cast<flood_t *>(c->flood_filter));
  c->flood_filter = nullptr;
  for (auto field : keyed_texts) vbuf_init(&(c->*field));
  addressinfo_reset(c);
  ozm_oh_clear(&c->oh_default);
  ozm_oh_clear(&c->oh_forced);
  if (c->protocol == PROTOCOL_UCP) ucp_cleanup_connector(c);
  if (c->protocol == PROTOCOL_SMPP) smpp_cleanup_connector(c);
  c->dcs_for_latin1 = 3;
  c->dcs_for_ia5 = 1;
  notifiers_clear(&c->notifiers);
  if (!everything) return;

  mutex_lock(c->childlock);
  int n = 0;
  for (int i = 0; i < pbuf_size(c->children); i++) n += pbuf_getat(c->children, i) != nullptr;
  if (n > 0)
    cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s clear plugin_info for %d children\n",
           "connector_clear", c->name, n);
  for (int i = 0; i < pbuf_size(c->children); i++) {
    connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
    if (cc != nullptr) http_plugin_info_free(cc);
  }
  mutex_unlock(c->childlock);
  accessuserholder_free(c->auh);
  c->auh = nullptr;
  vbuf_init(&c->name_buf);
  qstats_free(c->qstats);
  c->qstats = nullptr;
  connector_queues_free(c);  // the per-user lists and what is left in them
  for (auto field : clearable_locks) {
    mutex_free(c->*field);
    c->*field = nullptr;
  }
  kivlist_free(c->queue);
  c->queue = nullptr;
  tree_free_ptr(&c->queues);
  pbuf_free_ptr(&c->urlhandlers);
  url_free_ptr(&c->full_url);
  pbuf_free_ptr(&c->merge_in_entries);
  vbuf_init(&c->waitfor);
}

void connector_unload_plugins(connector_t *c, void * /*unused*/) {
  if (c == nullptr) return;
  bool done = false;
  // A connector removed by a reload is unloaded then and again when it is freed: the driver is
  // shut down once, and no hook into a closed library is left to be called the second time.
  if (c->protodriver != nullptr && c->protodriver->shutdown != nullptr) {
    void (*shutdown)(connector_t *) = c->protodriver->shutdown;
    c->protodriver->shutdown = nullptr;
    shutdown(c);
    done = true;
  }
  if (c->dllhandle != nullptr) {
    c->dllconfig = nullptr;
    if (c->protodriver != nullptr) *c->protodriver = protodriver_t{};
    dll_close(c->dllhandle);
    c->dllhandle = nullptr;
    done = true;
  }
  if (done) cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s done\n", "connector_unload_plugins", c->name);
}

void connector_free(connector_t *c) {
  if (c == nullptr) return;
  // No instance thread runs any more: the live instances go with the ended ones.
  mutex_lock(c->childlock);
  for (int i = 0; i < pbuf_size(c->children); i++) {
    void *cc = pbuf_getat(c->children, i);
    if (cc == nullptr) continue;
    cc_summary_leave(static_cast<connectorchild_t *>(cc));
    pbuf_append(c->deathrow, cc);
  }
  pbuf_clear(c->children);
  mutex_unlock(c->childlock);
  connector_unload_plugins(c, nullptr);
  connector_clear(c, 1);
  for (auto &kind : c->addressinfo)
    for (auto &addr : kind)
      for (typed_address_t &ta : addr) typed_address_destroy(&ta);
  protodriver_free(c->protodriver);
  c->protodriver = nullptr;
  connector_sessions_free(c);
  free(c->rotate_params);
  connectorchild_destroy(c->dummychild);
  c->dummychild = nullptr;
  mutex_free(c->childlock);
  pbuf_free_ptr(&c->children);
  pbuf_free_ptr(&c->deathrow);
  tree_free_ptr(&c->parts);
  oauth_token_info_destroy(&c->oauth_token_info);
  for (auto field : keyed_texts) vbuf_freeptr(&(c->*field));
  vbuf_freeptr(&c->waitfor);
  vbuf_freeptr(&c->name_buf);
  fdinfo_clear(&c->fd);
  notifiers_destroy(&c->notifiers);
  connector_waiters_free(c->waiters);
  free(c);
}

void connector_free_ptr(connector_t **connectorp) {
  if (connectorp == nullptr) return;
  connector_free(*connectorp);
  *connectorp = nullptr;
}

void connector_retryscheme_destroy(list_t *list) { kivlist_free(list); }

void proxy_clear(proxyconfig_t *config) {
  if (config == nullptr) return;
  mutex_destroy(&config->lock);
  pbuf_destroy(&config->entries);
  free(config);
}

// ---- lookups ----

connectorchild_t *connector_getdummychild(connector_t *c) { return c ? c->dummychild : nullptr; }

const char *connector_name(const connector_t *c) { return c ? c->name : nullptr; }

const char *connector_getprotocolstr(int protocol) {
  if (protocol < 0 || protocol >= PROTOCOL_COUNT) return nullptr;
  return protocol_names[protocol];
}

const char *connector_getstatestr(int state) {
  if (state < 0 || state >= (int)(sizeof state_names / sizeof state_names[0])) return "";
  return state_names[state];
}

// ---- log decisions ----

int connector_get_loglevels(connector_t *c, int *dlr_level) {
  if (c == nullptr) return 1;
  // The levels are stored atomically: one alone needs no lock (every event line asks for it).
  if (dlr_level == nullptr) return __atomic_load_n(&c->loglevel, __ATOMIC_RELAXED);
  mutex_lock(c->log_lock);
  int level = c->loglevel;
  if (dlr_level != nullptr) *dlr_level = c->dlr_loglevel;
  mutex_unlock(c->log_lock);
  return level;
}

void connector_set_loglevels(connector_t *c, int loglevel, int dlr_level) {
  if (c == nullptr) return;
  mutex_lock(c->log_lock);
  __atomic_store_n(&c->loglevel, loglevel, __ATOMIC_RELAXED);
  __atomic_store_n(&c->dlr_loglevel, dlr_level, __ATOMIC_RELAXED);
  mutex_unlock(c->log_lock);
}

// Asked for every line about an instance, so it reads the levels without the lock: the levels
// are stored atomically (connector_set_loglevels), and a decision made on a level that changes at
// that moment is as good as one made just before the change.
int connector_logcheck(connector_t *c, int flags) {
  if (c == nullptr) return 1;
  int level = flags & XLOG_LEVEL_MASK;
  int facility = flags & 0xFF;
  if (facility >= XLOG_FAC_DLR && facility < XLOG_FAC_DLR + 16)
    return __atomic_load_n(&c->dlr_loglevel, __ATOMIC_RELAXED) >= level;
  return __atomic_load_n(&c->loglevel, __ATOMIC_RELAXED) >= level;
}

int connectorchild_logcheck(connectorchild_t *cc, int flags) {
  if (cc == nullptr) return 1;
  return connector_logcheck(cc->connector, flags);
}

int connectorinfo_logcheck(connectorinfo_t *info, int flags) {
  if (info == nullptr) return 1;
  return info->loglevel >= (flags & XLOG_LEVEL_MASK);
}
