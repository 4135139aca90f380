// How the rest of the system reaches connectors by name and writes lines about instances: the
// name lookups installed in the message store and the route targets, and the log decision of an
// instance installed in the repeat suppression.
//
// The hooks are installed once at start-up, before worker threads run; the lookups read the
// registry, which only the main thread changes.
#include <stdarg.h>

#include "base/repeat.h"
#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/qepdu.h"
#include "connector/queue.h"
#include "message/messagetype.h"
#include "message/qe-db.h"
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

}  // namespace

void cc_log(connectorchild_t *cc, int flags, const char *format, ...) {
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
  routetarget_set_names(&names);

  // A message's PDUs are the framework's records: the message model frees them through this.
  message_set_pdu_free([](void *pdu) { qepdu_free(static_cast<qepdu_t *>(pdu)); });
}
