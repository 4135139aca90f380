// Route targets: where a route sends a message (connectors or one connector group), with the
// load-balancing state and the options the route sets.
//
// A target holds either connectors in `outs` or one `group`, never both. `outs` does not own its
// connectors; `options` owns its options; `url` is owned. `lock` guards `indexlastout` during a
// choice; the rest is fixed once the target is built.
#ifndef KIV_POLICY_ROUTELISTTYPE_H
#define KIV_POLICY_ROUTELISTTYPE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/slice.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorgroup_s connectorgroup_t;
typedef struct url_s url_t;
typedef struct routelist_s routelist_t;

typedef struct routetarget_s {
  int lb;              // 0 failover over outs in order, 1 round robin
  int indexlastout;    // index in outs of the connector chosen last; -1 none yet
  mutex_t lock;        // guards indexlastout
  pbuf_t outs;         // connector_t *, not owned, in the order of the route
  url_t *url;          // owned; may be null
  vbuf_t pluginarg;    // PLUGINARG for routed messages; empty when not set
  vbuf_t username;     // XUSERNAME for routed messages; empty when not set
  pbuf_t options;      // ozm_option_t *, owned: the options the route sets
  connectorgroup_t *group;  // not owned; may be null
} routetarget_t;

// A new, empty target: no connectors, no options, no group, empty texts.
routetarget_t *routetarget_create(void);
// A deep copy (connectors, group, user name, plug-in argument, options); the copy fails over in
// list order and has no URL. A copy of null is an empty target.
routetarget_t *routetarget_dup(const routetarget_t *orig);
// Free a target and what it owns; null ignored. Usable as a pointer-array free function.
void routetarget_free(void *target);

// Add the connector or connector group called name to the target (a connector is appended to outs
// unless the target holds a group; a group becomes the target's group unless it holds anything);
// an unknown name is ignored with a warning. filename, when not empty, is named in the warnings.
// Returns 0.
int rle_addout(routetarget_t *target, int namelen, const char *name, const vbuf_t *filename);

// The name of the connector at index of outs (empty when out of range).
slice_t routetarget_outname(const routetarget_t *target, int index);

// How route targets reach the connector framework's objects by name: the framework installs its
// lookups at start-up. Until then no name resolves.
typedef struct routetarget_names_s {
  connector_t *(*find_connector)(slice_t name);
  connectorgroup_t *(*find_group)(slice_t name);
  slice_t (*connector_name)(const connector_t *connector);
} routetarget_names_t;

void routetarget_set_names(const routetarget_names_t *names);

#endif  // KIV_POLICY_ROUTELISTTYPE_H
