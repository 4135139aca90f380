// Where a message for a connector really goes (REDIRECT and the redirect routing list), and the
// removal of one given entry from a queue list.
//
// The redirect settings are read under the connector's flaglock: a configuration run swaps a
// connector's settings under that lock, and instances of incoming connectors may keep running
// through it.
#include <string>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "message/queuetype.h"
#include "policy/routelist.h"

connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe) {
  if (connector == nullptr) return nullptr;
  mutex_lock(connector->flaglock);
  slice_t text = slice_from_vbuf(&connector->redirect);
  std::string name(text.ptr != nullptr ? (const char *)text.ptr : "", text.len);
  routelist_t *list = connector->redirect_routelist;
  mutex_unlock(connector->flaglock);

  connector_t *target =
      name.empty() ? nullptr : connector_get_by_name_and_len((int)name.size(), name.data(), 0);
  if (target != nullptr) {
    cc_log(cc != nullptr ? cc : connector->dummychild, XLOG_DEBUG,
           "%s: %s redirected qe `%s' from %s to %s\n", "connector_follow_redirect",
           cc != nullptr ? cc->nameno : connector->name, qe != nullptr ? qe_id_s(qe) : "",
           connector->name, target->name);
    return target;
  }
  target = routelist_route(cc, list, qe, nullptr);
  return target != nullptr ? target : connector;
}

int connector_isnodeqe(void *item, const void *qe) { return item == qe; }

QE *connector_queue_extractqe(list_t *list, QE *qe) {
  if (list == nullptr || qe == nullptr) return nullptr;
  return static_cast<QE *>(list_extractbyfunc(list, connector_isnodeqe, qe));
}
