// Connector groups: a routing name for a set of outgoing connectors, choosing one member per
// message by weighted round robin (LB) or by failover order (FAILOVER).
//
// The global group list only grows: a group whose section disappeared stays in it, marked absent
// (flag bit 0), so pointers held by routes stay valid for the process's life. A group's name never
// changes once it is made.
//
// Locks: each group's `lock` guards the whole group: a choice runs under it and a configuration run
// re-initialises the group under it, so a choice in progress finishes first. The list lock (inside
// the module) guards the list and is taken innermost: a group's members, type and weights are
// written with both the group's lock and the list lock held, so the listings (GETGROUPINFO, the
// walk) read them under the list lock alone. Nothing logs or calls out under the list lock, so the
// log rotation may walk the groups from inside the logger while a choice logs under a group lock.
#ifndef KIV_CONNECTOR_CONNECTORGROUP_H
#define KIV_CONNECTOR_CONNECTORGROUP_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/routelisttype.h"

typedef struct connector_s connector_t;

typedef enum connectorgroup_type_e {
  CONNECTORGROUP_TYPE_LB = 0,
  CONNECTORGROUP_TYPE_FAILOVER = 1
} connectorgroup_type_t;

#define CONNECTORGROUP_ABSENT 0x1  // flags: not in the current configuration

typedef struct connectoritem_s {
  int weight;              // 1..999
  connector_t *connector;  // the member; not owned
} connectoritem_t;

struct connectorgroup_s {
  int current;         // LB: index of the member chosen last (-1 after (re)creation)
  int current_weight;  // LB: the weight threshold of the current cycle
  int flags;           // CONNECTORGROUP_ABSENT
  int gcd;             // LB: greatest common divisor of the member weights
  int max_weight;      // largest member weight
  int total_weight;    // sum of member weights
  connectorgroup_type_t type;
  mutex_t lock;        // guards the whole group
  pbuf_t items;        // connectoritem_t *, owned, in configuration order
  vbuf_t name;         // the section name
};

// The group list: created once at start-up, destroyed at exit.
void connectorgroups_init(void);
void connectorgroups_cleanup(void);

// (Re)build the groups of a configuration, after its connectors; 0, or -1 when a section failed
// (test: the verification mode, where an unknown TYPE fails the section).
int connectorgroup_create_all(const dynconf3_t *dc3, int test);

// The group of that name, or null (also for a group marked absent).
connectorgroup_t *connectorgroup_get(int len, const char *name);

// The connector a route name stands for: the connector of that name (not one being removed), else
// the next member of the group of that name, else null. Clears the message's preferred routes and
// GROUP first. *err: 0, or 17 when only full queues were seen.
connector_t *connector_get_routing_target(slice_t name, QE *qe, int *err);

// Choose the next member: the first locks the group, the second expects it locked and unlocks it.
// A chosen member at its soft queue limit slows the calling thread down after the group lock is
// released, never under it.
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err);

// Append the description of every group to an option header (the OZM GETGROUPINFO reply); 0.
int ozm_gengroupinfo(ozm_oh_t *oh);

// func(name, items, arg) for every group, absent ones included, in creation order. func gets a
// copy of the members taken under the list lock and runs with no lock of this module held.
typedef void (*connectorgroup_func_t)(const vbuf_t *name, const pbuf_t *items, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);

// The route targets' group lookup (installed with the connector lookups).
connectorgroup_t *find_group(slice_t name);

#endif  // KIV_CONNECTOR_CONNECTORGROUP_H
