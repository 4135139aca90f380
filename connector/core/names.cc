// How the rest of the system reaches connectors by name and writes lines about instances: the
// name lookups installed in the message store, the lookups, group choice, usability and queue
// limits installed in the route targets, and the log decision of an instance installed in the
// repeat suppression.
//
// The hooks are installed once at start-up, before worker threads run; the lookups read the
// registry, which only the main thread changes.
#include <stdarg.h>

#include "base/log/repeat.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/statesummary.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/connectorgroup.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "message/record/messagetype.h"
#include "message/store/qe-db.h"
#include "policy/routelisttype.h"

namespace {

int instance_logcheck(void *obj, int flags) {
  return connectorchild_logcheck(static_cast<connectorchild_t *>(obj), flags);
}

const rotate_params_t *instance_rotate_params(connectorchild_t *cc) {
  return (cc != nullptr && cc->connector != nullptr) ? cc->connector->rotate_params : nullptr;
}

// Route targets never name a connector whose section a reload removed.
connector_t *route_target_connector(slice_t name) {
  return connector_get_by_name_and_len((int)name.len, (const char *)name.ptr, 0);
}

slice_t name_of(const connector_t *connector) {
  return connector != nullptr ? slice_from_vbuf(&connector->name_buf) : slice_t{};
}

static_assert(ROUTETARGET_QUEUE_ROOM == CONNECTOR_QUEUE_ROOM &&
                  ROUTETARGET_QUEUE_FULL == CONNECTOR_QUEUE_FULL &&
                  ROUTETARGET_QUEUE_SLOW_DOWN == CONNECTOR_QUEUE_SLOW_DOWN,
              "route targets read the queue limit results as they are");

int route_target_removed(const connector_t *connector) {
  return (connector_peekflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// The usability a route target's choice asks for, read as a group's choice reads it: the flags2
// word and the instances' state with single atomic loads, no lock taken.
int route_target_usable(connector_t *connector) {
  const int flags2 = connector_peekflags(connector, CONNECTOR_FLAGS_WORD1);
  if (flags2 & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSED)) return 0;
  int state = connector_summary_state(connector);
  if (state < 0) state = connector_instances_state(connector);
  const int base = state & 0xF;  // the hold and forced-closed marks ride above the state
  return base != ZRTTHREADSTATE_ERROR && base != ZRTTHREADSTATE_DEAD;
}

}  // namespace

void(cc_log)(connectorchild_t *cc, int flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr) {
    vxlog(flags, format, ap);
  } else {
    if ((flags & XLOG_FAC_MASK) == 0) flags |= XLOG_FAC_CONNECTOR;
    vxlog_cb3(instance_logcheck, cc, &c->name_buf, c->rotate_params, flags, format, ap);
  }
  va_end(ap);
}

void connector_install_hooks(void) {
  periodic_set_instance_hooks(instance_logcheck, instance_rotate_params);

  qe_db_hooks_t hooks = {};
  if (const qe_db_hooks_t *current = qe_db_get_hooks(); current != nullptr) hooks = *current;
  hooks.connector_name = name_of;
  qe_db_set_hooks(&hooks);
  connector_queue_install_hooks();  // the loader and the walk over the queues

  routetarget_names_t names = {};
  names.find_connector = route_target_connector;
  names.find_group = find_group;
  names.connector_name = name_of;
  names.group_next = connectorgroup_get_next_target;
  names.connector_removed = route_target_removed;
  names.connector_usable = route_target_usable;
  names.queue_limit = connector_maxqueuesize_reached;
  names.queue_pause = connector_queue_pause;
  routetarget_set_names(&names);

  // A message's PDUs are the framework's records: the message model frees them through this.
  message_set_pdu_free([](void *pdu) { qepdu_free(static_cast<qepdu_t *>(pdu)); });
}
