// After the sections of a run: the references between connectors (proxy partners, failover,
// redirect and copy targets), the connectors that left the configuration or were forced closed
// (their queue goes elsewhere), and the re-arming of the instances' retry state.
//
// The reference check and the re-route run on the configuration thread (the re-route also on
// the daemon's main loop, the same thread). The set of connectors already reported as gone
// belongs to that thread. An instance's retry state is changed under its connector's child lock.
#include <unordered_set>

#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/connectorgroup.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/send/send.h"

namespace {

// Connectors whose removal or forced close was already reported (cleared when they return).
std::unordered_set<const connector_t *> reported_gone;

bool is_removed(const connector_t *c) {
  return (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// A failover-like target: a connector not being removed, or a connector group.
bool target_exists(const vbuf_t *name) {
  if (connector_getbyname_vbuf(name, 0) != nullptr) return true;
  return connectorgroup_get((int)vbuf_length(name), vbuf_tostring(name)) != nullptr;
}

struct Check {
  int *rc;
};

void check_proxies(connector_t *c, int *rc) {
  proxyconfig_t *proxies = c->proxies;
  if (proxies == nullptr) return;
  const char *option = (proxies->flags & 8) ? "PROXYRAW" : "PROXY";
  for (int i = 0; i < pbuf_size(&proxies->entries); i++) {
    proxyentry_t *e = static_cast<proxyentry_t *>(pbuf_getat(&proxies->entries, i));
    if (e == nullptr) continue;
    if (e->connector == nullptr)
      e->connector = connector_getbyname_vbuf(&e->name, 0);
    if (e->connector == nullptr) {
      // A partner that does not exist shows only at run time otherwise: report it now.
      xlog(XLOG_ERROR, "%s: %s %s target `%s' not found\n", "connector_isok", c->name, option,
           vbuf_tostring(&e->name));
      *rc = -1;
    } else if (e->connector->type != 2) {
      xlog(XLOG_ERROR, "%s: %s PROXY target %s must have TYPE=OUTGOING\n", "connector_isok",
           c->name, e->connector->name);
      *rc = -1;
    }
  }
}

void connector_isok(void *item, void *arg) {
  connector_t *c = static_cast<connector_t *>(item);
  int *rc = static_cast<Check *>(arg)->rc;
  if (c == nullptr || is_removed(c)) return;
  check_proxies(c, rc);
  const struct {
    const char *option;
    const vbuf_t *target;
  } targets[] = {
      {"FAILOVER", &c->failover},         {"FAILOVER_ALL", &c->failover_all},
      {"DLR_FAILOVER", &c->dlr_failover}, {"REDIRECT", &c->redirect},
      {"COPY_TO", &c->copy_to},
  };
  for (const auto &t : targets) {
    if (vbuf_length(t.target) == 0 || target_exists(t.target)) continue;
    xlog(XLOG_WARNING, "%s: %s %s target `%s' not found\n", "connector_isok", c->name, t.option,
         vbuf_tostring(t.target));
    *rc = -1;
  }
}

void connector_reroute_if_gone(void *item, void * /*arg*/) {
  connector_t *c = static_cast<connector_t *>(item);
  if (c == nullptr) return;
  int flags2 = connector_getflags(c, CONNECTOR_FLAGS_WORD1);
  if (!(flags2 & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSED))) {
    reported_gone.erase(c);
    return;
  }
  if (reported_gone.insert(c).second)
    cc_log(c->dummychild, XLOG_INFO, "%s: %s connector removed from config\n",
           "connector_reroute_if_gone", c->name);
  mutex_lock(c->lock);
  fdinfo_clear(&c->fd);
  mutex_unlock(c->lock);
  c->last_reroute = 0;
  connector_reroute_queue(c, 1);
}

}  // namespace

void connectors_check_references(int *rc) {
  if (connector_tree == nullptr || rc == nullptr) return;
  Check check{rc};
  tree_foreach(connector_tree, connector_isok, &check);
}

void connector_reroute_if_needed(void) {
  if (connector_tree == nullptr) return;
  tree_foreach(connector_tree, connector_reroute_if_gone, nullptr);
}

void connector_resetretry(connector_t *c) {
  if (c == nullptr) return;
  mutex_lock(c->childlock);
  for (int i = 0; i < pbuf_size(c->children); i++) {
    connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
    if (cc == nullptr) continue;
    cc_log(cc, XLOG_DEBUG2, "%s: %s level %d command %d error %d\n", "connector_resetretry",
           cc->nameno != nullptr ? cc->nameno : c->name, cc->lastlevel, (int)cc->lastcommand,
           cc->lasterror);
    connector_retries_compute(cc, cc->lastlevel, (int)cc->lastcommand, cc->lasterror);
    error_filter_free(cc->error_limit);
    cc->error_limit = nullptr;
    if (c->error_limit_interval > 0 && c->error_limit_maxcount > 0)
      cc->error_limit = error_filter_create(c->error_limit_interval, c->error_limit_maxcount);
  }
  mutex_unlock(c->childlock);
}
