// Connector groups: the group list, the build from the CONNECTORGROUP sections of a configuration,
// the lookups by name and the listings (GETGROUPINFO, the walk of the log rotation and plug-ins).
//
// The list only grows. `groups_lock` guards it and, together with each group's own lock, the
// members, type and weights of every group (see connectorgroup.h); it is the innermost lock and
// nothing logs under it. The build prepares a group's new members with no lock held (it logs as it
// goes), then installs them under the group's lock and the list lock; groups whose sections are
// gone are marked absent at the end of the run, so routing meanwhile never misses a group that
// stays.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"

namespace {

mutex_t groups_lock = MUTEX_INITIALIZER;
pbuf_t *groups = nullptr;  // connectorgroup_t *, owned, in creation order

void connectorgroup_free(void *item) {
  connectorgroup_t *g = static_cast<connectorgroup_t *>(item);
  if (g == nullptr) return;
  pbuf_destroy(&g->items);
  vbuf_freeptr(&g->name);
  mutex_destroy(&g->lock);
  free(g);
}

void item_free(void *item) { free(item); }

connectorgroup_t *connectorgroup_create(slice_t name) {
  connectorgroup_t *g = static_cast<connectorgroup_t *>(calloc(1, sizeof(connectorgroup_t)));
  g->current = -1;
  g->flags = CONNECTORGROUP_ABSENT;  // until its first members are installed
  g->gcd = 1;
  g->type = CONNECTORGROUP_TYPE_FAILOVER;
  mutex_init(&g->lock);
  pbuf_init(&g->items, 0, 0, item_free);
  vbuf_init0(&g->name);
  vbuf_set_slice(&g->name, name);
  return g;
}

// The group of that name, absent ones included; REQUIRES groups_lock.
connectorgroup_t *find_locked(slice_t name) {
  for (int i = 0; groups != nullptr && i < pbuf_size(groups); i++) {
    connectorgroup_t *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
    if (g != nullptr && vbuf_length(&g->name) == name.len &&
        (name.len == 0 || memcmp(g->name.ptr, name.ptr, name.len) == 0))
      return g;
  }
  return nullptr;
}

// The groups as they are now (the list only grows, and groups live until cleanup).
std::vector<connectorgroup_t *> snapshot_locked() {
  std::vector<connectorgroup_t *> out;
  for (int i = 0; groups != nullptr && i < pbuf_size(groups); i++)
    out.push_back(static_cast<connectorgroup_t *>(pbuf_getat(groups, i)));
  return out;
}

// What one section makes of a group, before it is installed.
struct group_plan {
  connectorgroup_type_t type = CONNECTORGROUP_TYPE_FAILOVER;
  std::vector<connectoritem_t> items;
  int gcd = 1;
  int max_weight = 0;
  int total_weight = 0;
};

// Add a member to the plan (weights below 1 leave it out, 1000 and more become 999).
void connectorgroup_add(group_plan *plan, const char *group, connector_t *connector, int weight) {
  const char *name = connector_name(connector);
  if (weight < 1) {
    xlog(XLOG_INFO, "%s: group `%s' ignores connector %s as weight < 1\n", "connectorgroup_add",
         group, name);
    return;
  }
  if (weight >= 1000) {
    xlog(XLOG_INFO, "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n",
         "connectorgroup_add", name, group, weight);
    weight = 999;
  }
  if (plan->type == CONNECTORGROUP_TYPE_LB)
    plan->gcd = plan->items.empty() ? weight : std::gcd(plan->gcd, weight);
  plan->items.push_back(connectoritem_t{weight, connector});
  plan->max_weight = std::max(plan->max_weight, weight);
  plan->total_weight += weight;
  xlog(XLOG_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n",
       "connectorgroup_add", name, weight, group, plan->total_weight);
}

// "name" or "name:weight" (decimal; without a colon the weight is 1).
void add_entry(group_plan *plan, const char *group, const vbuf_t *entry) {
  const char *text = vbuf_notnull(entry);
  xlog(XLOG_DEBUG2, "%s: connector entry `%s'\n", "connectorgroup_create_one", text);
  const char *colon = static_cast<const char *>(memchr(text, ':', vbuf_length(entry)));
  int namelen = static_cast<int>(colon != nullptr ? colon - text : vbuf_length(entry));
  int weight = colon != nullptr ? atoi(colon + 1) : 1;
  std::string name(text, static_cast<size_t>(namelen));
  connector_t *c = connector_get_by_name_and_len(namelen, text, 0);
  if (c == nullptr) {
    xlog(XLOG_WARNING, "%s: group `%s' uses connector `%s' which does not exist\n",
         "connectorgroup_create_one", group, name.c_str());
    return;
  }
  xlog(XLOG_DEBUG2, "%s: group `%s' uses connector `%s' with weight %d\n",
       "connectorgroup_create_one", group, name.c_str(), weight);
  connectorgroup_add(plan, group, c, weight);
}

void vbuf_item_free(void *item) { vbuf_destroy(static_cast<vbuf_t *>(item)); }

// Build one section into its group (returned in *built); 0, or -1 when the section failed.
int connectorgroup_create_one(const conf_section_t *section, int test, connectorgroup_t **built) {
  slice_t name = dynconf3_section_name(section);
  std::string gname(name.ptr != nullptr ? name.ptr : "", name.len);
  mutex_lock(&groups_lock);
  connectorgroup_t *g = find_locked(name);
  bool created = g == nullptr;
  if (created) {
    g = connectorgroup_create(name);
    if (groups == nullptr) groups = pbuf_create(4, 4, connectorgroup_free);
    pbuf_append(groups, g);
  }
  mutex_unlock(&groups_lock);
  xlog(XLOG_DEBUG2,
       created ? "%s: creating new group `%s' at %p\n" : "%s: find existing group `%s' at %p\n",
       "connectorgroup_create_one", gname.c_str(), (void *)g);
  xlog(XLOG_DEBUG2, "%s: create connector group `%s' at %p\n", "connectorgroup_create_one",
       gname.c_str(), (void *)g);

  int rc = 0;
  group_plan plan;
  const vbuf_t *type = dynconf3_section_get_string_ref(section, CONF_CONNECTORGROUP_TYPE);
  if (type == nullptr || vbuf_strcmp(type, "FAILOVER") == 0) {
    plan.type = CONNECTORGROUP_TYPE_FAILOVER;
  } else if (vbuf_strcmp(type, "LB") == 0) {
    plan.type = CONNECTORGROUP_TYPE_LB;
  } else {
    // At ERROR: the group then behaves other than configured, and the check fails on it.
    xlog(XLOG_ERROR, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n",
         "connectorgroup_create_one", gname.c_str(), vbuf_notnull(type));
    if (test) rc = -1;
  }
  xlog(XLOG_DEBUG2, "%s: group `%s' has type %d\n", "connectorgroup_create_one", gname.c_str(),
       (int)plan.type);

  pbuf_t entries;
  pbuf_init(&entries, 0, 0, vbuf_item_free);
  dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, &entries);
  for (int i = 0; i < pbuf_size(&entries); i++)
    add_entry(&plan, gname.c_str(), static_cast<const vbuf_t *>(pbuf_getat(&entries, i)));
  pbuf_destroy(&entries);

  // Install: a choice in progress finishes first. The LB cycle starts afresh: a threshold kept
  // from the old weights could lie above every new weight and pass every member over.
  mutex_lock(&g->lock);
  mutex_lock(&groups_lock);
  g->current = -1;
  g->current_weight = 0;
  g->gcd = plan.gcd;
  g->max_weight = plan.max_weight;
  g->total_weight = plan.total_weight;
  g->type = plan.type;
  pbuf_clear(&g->items);
  for (const connectoritem_t &item : plan.items) {
    connectoritem_t *copy = static_cast<connectoritem_t *>(malloc(sizeof(connectoritem_t)));
    *copy = item;
    pbuf_append(&g->items, copy);
  }
  g->flags = rc == 0 ? 0 : CONNECTORGROUP_ABSENT;
  mutex_unlock(&groups_lock);
  mutex_unlock(&g->lock);
  *built = g;
  return rc;
}

struct build_run {
  int test;
  int rc;
  std::vector<connectorgroup_t *> built;
};

void build_section(slice_t /*name*/, conf_section_t *section, void *arg) {
  build_run *run = static_cast<build_run *>(arg);
  connectorgroup_t *g = nullptr;
  if (connectorgroup_create_one(section, run->test, &g) != 0) run->rc = -1;
  run->built.push_back(g);
}

}  // namespace

// ---- list ----

void connectorgroups_init(void) {
  MutexGuard guard(&groups_lock);
  if (groups == nullptr) groups = pbuf_create(4, 4, connectorgroup_free);
}

void connectorgroups_cleanup(void) {
  mutex_lock(&groups_lock);
  pbuf_t *old = groups;
  groups = nullptr;
  mutex_unlock(&groups_lock);
  pbuf_free(old);
}

// The groups whose sections are gone are marked only after the others are built, so a group that
// stays in the configuration is never absent while the run is under way.
int connectorgroup_create_all(const dynconf3_t *dc3, int test) {
  build_run run = {test, 0, {}};
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTORGROUP, build_section, &run);
  for (connectorgroup_t *g : [] {
         MutexGuard guard(&groups_lock);
         return snapshot_locked();
       }()) {
    if (std::find(run.built.begin(), run.built.end(), g) != run.built.end()) continue;
    MutexGuard group(&g->lock);
    MutexGuard list(&groups_lock);
    g->flags |= CONNECTORGROUP_ABSENT;
  }
  return run.rc;
}

// ---- lookups ----

connectorgroup_t *connectorgroup_get(int len, const char *name) {
  if (name == nullptr || len <= 0) return nullptr;
  slice_t key;
  slice_set(&key, name, static_cast<uint32_t>(len));
  MutexGuard guard(&groups_lock);
  connectorgroup_t *g = find_locked(key);
  return g != nullptr && !(g->flags & CONNECTORGROUP_ABSENT) ? g : nullptr;
}

connectorgroup_t *find_group(slice_t name) {
  return connectorgroup_get(static_cast<int>(name.len), name.ptr);
}

// ---- listings ----

int ozm_gengroupinfo(ozm_oh_t *oh) {
  if (oh == nullptr) return 0;
  MutexGuard guard(&groups_lock);
  for (connectorgroup_t *g : snapshot_locked()) {
    ozm_option_addbuf(oh, OZM_KEY_NAME, &g->name);
    ozm_option_addint(oh, OZM_KEY_TYPE, (int)g->type);
    for (int i = 0; i < pbuf_size(&g->items); i++) {
      const connectoritem_t *item = static_cast<const connectoritem_t *>(pbuf_getat(&g->items, i));
      ozm_option_addint(oh, OZM_KEY_INSTANCE, i);
      ozm_option_add(oh, OZM_KEY_CONNECTORNAME, connector_name(item->connector));
      ozm_option_addint(oh, OZM_KEY_PRIORITY, item->weight);
    }
  }
  return 0;
}

void connectorgroup_foreach(connectorgroup_func_t func, void *arg) {
  if (func == nullptr) return;
  struct copy {
    connectorgroup_t *group;
    std::vector<connectoritem_t> items;
  };
  std::vector<copy> copies;
  {
    MutexGuard guard(&groups_lock);
    for (connectorgroup_t *g : snapshot_locked()) {
      copy c{g, {}};
      for (int i = 0; i < pbuf_size(&g->items); i++)
        c.items.push_back(*static_cast<const connectoritem_t *>(pbuf_getat(&g->items, i)));
      copies.push_back(std::move(c));
    }
  }
  for (copy &c : copies) {
    pbuf_t items;
    pbuf_init(&items, static_cast<int>(c.items.size()), 0, PBUF_NOFREE);
    for (connectoritem_t &item : c.items) pbuf_append(&items, &item);
    func(&c.group->name, &items, arg);
    pbuf_destroy(&items);
  }
}
