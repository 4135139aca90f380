// Route targets and parsed routing files: where a route sends a message (connectors or one
// connector group), with the load-balancing state and the options the route sets, and the lines
// of a routing file as the parser builds them.
//
// A target holds either connectors in `outs` or one `group`, never both. `outs` does not own its
// connectors; `options` owns its options; `url` is owned. `lock` guards `indexlastout` during a
// choice; the rest is fixed once the target is built.
//
// The lines of a parsed file are immutable once the file is published (policy/routelist_int.h):
// only a target's `indexlastout`, under its lock, changes afterwards.
#ifndef KIV_POLICY_ROUTELISTTYPE_H
#define KIV_POLICY_ROUTELISTTYPE_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#include <stddef.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorgroup_s connectorgroup_t;
typedef struct url_s url_t;
typedef struct routelist_s routelist_t;
typedef struct pluginusage_s pluginusage_t;
typedef struct qe_s QE;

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

// One address prefix of a line.
typedef struct routeprefix_s {
  int option;            // the address it tests: OZM_KEY_DESTADDR (8) or OZM_KEY_SOURCEADDR (2)
  vbuf_t prefix;         // the text; for an expression, the pattern as compiled
  pcre2_code *re;        // owned; null for a text, and for an expression that did not compile
  int usewildcardmatch;  // 1 when the text holds "*", "?", "[" or "]"
  int isregexp;          // 1 for an expression (a failed one matches nothing)
} routeprefix_t;

#define ROUTEFILTER_WEAKKEYWORD 0x1

// The conditions of a line besides its selector and prefixes.
typedef struct routefilter_s {
  int kwsessionlifetime;  // seconds; a keyword session is made only when above 0
  int flags;              // ROUTEFILTER_ bits
  vbuf_t kw;              // the keyword, escapes decoded; empty when the line has none
  vbuf_t kwdestaddr;      // the destination pattern that goes with the keyword
  vbuf_t destnetwork;     // required DESTNETWORK; empty when not required
  pbuf_t *conditions;     // owned condition list of a "?" line; null when none
} routefilter_t;

#define ROUTELISTENTRY_DISABLED 0x1

// One line of a routing file.
typedef struct routelistentry_s {
  vbuf_t in;               // the in-connector selector; empty for other kinds of line
  pcre2_code *in_re;       // owned; the selector as an expression; null for a plain name
  size_t erroroffset;      // where compiling the selector failed
  pbuf_t prefixes;         // routeprefix_t *, owned
  routefilter_t *filter;   // owned, always present
  pluginusage_t *plugin;   // owned; the routing plug-in of a plug-in line; null otherwise
  routetarget_t *target;   // owned, always present
  int flags;               // ROUTELISTENTRY_ bits
  int row;                 // the line's row in its file (from 1)
} routelistentry_t;

// A new, empty target: no connectors, no options, no group, empty texts.
routetarget_t *routetarget_create(void);
// A copy that takes the connectors, the group, the user name, the plug-in argument and the SET:
// options; it fails over in list order and has no URL. A copy of null is an empty target.
routetarget_t *routetarget_dup(const routetarget_t *orig);
// Free a target and what it owns; null ignored. Usable as a pointer-array free function.
void routetarget_free(void *target);
// 1 when the target holds neither a connector nor a group (also for null).
int routetarget_isempty(const routetarget_t *target);

// Add the connector or connector group called outname to the target (a connector is appended to
// outs unless the target holds a group; a group becomes the target's group unless it holds
// anything); a refused or unknown name is ignored with a WARNING. filename, when not empty, is
// named in the warnings.
void rle_addout(routetarget_t *target, const slice_t outname, const vbuf_t *filename);

// The name of the connector at index of outs (empty when out of range).
slice_t routetarget_outname(const routetarget_t *target, int index);

// The queue_limit results: the framework's limit check in the terms of a target choice.
#define ROUTETARGET_QUEUE_ROOM 0       // below both limits, or none set
#define ROUTETARGET_QUEUE_FULL 1       // at MAXQUEUESIZE: the choice passes the connector over
#define ROUTETARGET_QUEUE_SLOW_DOWN 2  // at MAXQUEUESIZE_SOFT: usable; pause once no lock is held

// How route targets reach the connector framework's objects: the framework installs its hooks at
// start-up, before any thread routes; they are only read afterwards. Until then no name resolves,
// no group chooses and every connector counts as usable with room in its queue.
typedef struct routetarget_names_s {
  connector_t *(*find_connector)(slice_t name);  // not one being removed by a reload
  connectorgroup_t *(*find_group)(slice_t name);
  slice_t (*connector_name)(const connector_t *connector);
  // The group's own choice under the group's lock (clears the preferred routes, sets GROUP);
  // *err gets 17 when it met only full queues.
  connector_t *(*group_next)(connectorgroup_t *group, QE *qe, int *err);
  // 1 when a reload is removing the connector.
  int (*connector_removed)(const connector_t *connector);
  // 1 when the connector may be chosen by its state: not removed, not forced closed, its
  // instances neither ERROR nor DEAD.
  int (*connector_usable)(connector_t *connector);
  // A ROUTETARGET_QUEUE_* value; never sleeps. *nowp: monotonic seconds, 0 to read the clock
  // (stored back so that one choice reads it once).
  int (*queue_limit)(connector_t *connector, time_t *nowp);
  // The soft limit's pause of the calling thread.
  void (*queue_pause)(void);
} routetarget_names_t;

void routetarget_set_names(const routetarget_names_t *names);
// The installed lookups (all null before installation); never null.
const routetarget_names_t *routetarget_names(void);

#endif  // KIV_POLICY_ROUTELISTTYPE_H
