// The queues and the message store: the start-up loader that puts every stored entry back on its
// connector (or among the orphans), the re-queue of entries restored from the queue file or the
// XML import, and the walk over every queued entry that the store's save-all and exports use.
// connector_queue_install_hooks adds the loader and the walk to the store's hooks, keeping the
// ones set before (the connector names).
//
// The queue file is read before the store: every entry it re-queues is saved into the store on
// the way, so the store loader meets it again and must not queue it a second time. The ids the
// re-queue took are kept until the store loader has met them (guarded by requeued_lock).
//
// Loading runs at start before instance threads run. The walk holds each connector's queuelock
// and, inside it, one list's lock at a time while it calls its function.
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/list.h"
#include "base/log.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "policy/routelist.h"
#include "services/orphans.h"

namespace {

struct Walk {
  connector_t *connector;
  qe_db_queued_func_t func;
  void *arg;
  bool stopped;
};

void walk_entry(void *item, void *arg) {
  Walk *w = static_cast<Walk *>(arg);
  if (w->stopped) return;
  if (w->func(w->connector, static_cast<QE *>(item), w->arg) != 0) w->stopped = true;
}

void walk_list(void *item, void *arg) {
  if (static_cast<Walk *>(arg)->stopped) return;
  list_foreach(static_cast<list_t *>(item), walk_entry, arg);
}

std::mutex requeued_lock;
std::unordered_set<std::string> requeued;  // ids queued by queues_insert, not yet met in the store

void note_requeued(const QE *qe) {
  if (qe_id_s(qe)[0] == '\0') return;
  std::lock_guard<std::mutex> hold(requeued_lock);
  requeued.insert(qe_id_s(qe));
}

// True (and the id forgotten) when queues_insert queued the entry already.
bool take_requeued(const QE *qe) {
  std::lock_guard<std::mutex> hold(requeued_lock);
  return requeued.erase(qe_id_s(qe)) != 0;
}

bool removed_by_reload(const connector_t *connector) {
  return (connector_getflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

void foreach_queued(qe_db_queued_func_t func, void *arg) {
  if (func == nullptr) return;
  Walk w{nullptr, func, arg, false};
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors) && !w.stopped; i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || removed_by_reload(c)) continue;
    w.connector = c;
    mutex_lock(c->queuelock);
    tree_foreach(c->queues, walk_list, &w);
    mutex_unlock(c->queuelock);
  }
}

}  // namespace

int connector_load_one(QE *qe, const char *connectorname, void *arg) {
  if (qe == nullptr) return 0;
  if (qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_LOGIN) {
    xlog(XLOG_DEBUG, "%s: qe %s has message type login, which should not be restored\n",
         "connector_load_one", qe_id_s(qe));
    qe_db_remove(qe);  // it would come back at every start
    qe_free2(qe, 0);
    return 0;
  }
  if (take_requeued(qe)) {
    xlog(XLOG_DEBUG, "%s: qe %s was queued from the queue file already\n", "connector_load_one",
         qe_id_s(qe));
    qe_free2(qe, 0);
    return 0;
  }
  const int save = arg != nullptr ? *static_cast<const int *>(arg) : 0;
  connector_t *connector =
      connectorname != nullptr && connectorname[0] != '\0' ? connector_getbyname2(connectorname, 0)
                                                           : nullptr;
  if (connector != nullptr) {
    connector_add_to_user(connector, qe, save, 0);
    return 0;
  }
  if (connectorname != nullptr && connectorname[0] != '\0')
    xlog(XLOG_WARNING, "%s: qe %s is orphaned, can't find connector `%s'\n", "connector_load_one",
         qe_id_s(qe), connectorname);
  else
    xlog(XLOG_WARNING, "%s: qe %s is orphaned\n", "connector_load_one", qe_id_s(qe));
  orphan_add(qe, 0);
  return 0;
}

int queues_insert(QE *qe) {
  if (qe == nullptr) return 0;
  const slice_t name = qe_option_get_slice(qe, OZM_KEY_CONNECTOR);
  xlog(XLOG_DEBUG, "%s: id=%s connector=%.*s\n", "queues_insert", qe_id_s(qe),
       static_cast<int>(name.len), name.ptr != nullptr ? name.ptr : "");
  connector_t *from = name.len > 0 ? connector_get_by_name_and_len(static_cast<int>(name.len),
                                                                    name.ptr, 0)
                                   : nullptr;
  note_requeued(qe);
  if (connector_t *target = connector_route2(from, qe, 1)) {
    connector_add_to_user(target, qe, 1, 0);
    return 1;
  }
  xlog(XLOG_WARNING, "%s: orphaned id=%s\n", "queues_insert", qe_id_s(qe));
  routelog_update(qe, OZM_STATUS_ORPHANED, nullptr, 0, 0);
  orphan_add(qe, 1);
  return 0;
}

void connector_queue_install_hooks(void) {
  qe_db_hooks_t hooks = {};
  if (const qe_db_hooks_t *current = qe_db_get_hooks(); current != nullptr) hooks = *current;
  hooks.load_one = connector_load_one;
  hooks.load_one_arg = nullptr;  // entries loaded from the store are not written again
  hooks.foreach_queued = foreach_queued;
  qe_db_set_hooks(&hooks);
}
