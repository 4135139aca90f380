// The per-user lists of a connector's queue and their sizes.
//
// `queues` maps a user name to that user's list; an empty name is the key " " (one blank), whose
// list is the connector's own `queue`, entered into `queues` when first used. Outgoing connectors
// have only the list " "; on an incoming connector an entry for a user sits in the list of its
// XUSERNAME, and entries pinned to an instance (or without user) in the list " ". Lists are in
// queue order with the selection index of queue/index.h, created on first insert and kept while
// the connector lives.
//
// Locks: the connector's queuelock guards `queues` (look-up, creation, the walk of the sizes); a
// list's own lock guards its entries (list_size takes it, so queuelock comes first).
#include <string.h>

#include "base/list.h"
#include "base/log.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/index.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "connector/receive/seams.h"
#include "message/option/qeops.h"

namespace {

constexpr int kIncoming = 1;  // connector type of an incoming connector

constexpr uint32_t kKeyBuf = 64;  // user names fit without a heap block

// The key of a user name: " " for an empty one. buf (kKeyBuf bytes) is the key's first store.
void make_key(const vbuf_t *username, vbuf_t *key, char *buf) {
  vbuf_initbuf(key, buf, kKeyBuf);
  if (username != nullptr && vbuf_length(username) > 0)
    vbuf_appendbuf(key, username);
  else
    vbuf_append(key, " ");
}

bool is_blank_key(const vbuf_t *key) { return vbuf_length(key) == 1 && key->ptr[0] == ' '; }

// REQUIRES: connector->queuelock held.
list_t *lookup(connector_t *connector, const vbuf_t *key) {
  return static_cast<list_t *>(tree_getvalue(connector->queues, key));
}

void free_list(void *item, void *arg) {
  auto *list = static_cast<list_t *>(item);
  while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free2(qe, 0);
  if (list != static_cast<connector_t *>(arg)->queue) kivlist_free(list);
}

}  // namespace

list_t *connector_getqueue_for(connector_t *connector, int createit, const vbuf_t *username,
                               list_t **list2p) {
  if (list2p != nullptr) *list2p = nullptr;
  if (connector == nullptr) return nullptr;
  char keybuf[kKeyBuf];
  vbuf_t key;
  make_key(username, &key, keybuf);
  mutex_lock(connector->queuelock);
  list_t *list = lookup(connector, &key);
  if (list == nullptr && createit) {
    list = is_blank_key(&key)
               ? connector->queue
               : connector_queue_list_create();
    tree_setvalue(connector->queues, &key, list);
    cc_log(connector->dummychild, XLOG_DEBUG2, "%s: %s creating new queue list at %p for user `%s'\n",
           "connector_getqueue_for", connector->name, static_cast<void *>(list), key.ptr);
  } else if (!createit && !is_blank_key(&key) && connector->type == kIncoming) {
    // An instance of a user also serves the entries pinned to it or without user.
    char blankbuf[kKeyBuf];
    vbuf_t blank;
    make_key(nullptr, &blank, blankbuf);
    list_t *list2 = lookup(connector, &blank);
    vbuf_freeptr(&blank);
    if (list == nullptr)
      list = list2;
    else if (list2p != nullptr)
      *list2p = list2;
  }
  cc_log(connector->dummychild, XLOG_DEBUG2,
         "%s: %s done, returning list keyed `%s' at %p, size %d\n", "connector_getqueue_for",
         connector->name, key.ptr, static_cast<void *>(list), list_size(list));
  mutex_unlock(connector->queuelock);
  vbuf_freeptr(&key);
  return list;
}

list_t *connector_getqueue(connectorchild_t *cc, const QE *qe, int createit, list_t **list2p,
                           vbuf_t *username) {
  if (list2p != nullptr) *list2p = nullptr;
  if (cc == nullptr || cc->connector == nullptr) return nullptr;
  connector_t *connector = cc->connector;
  char keybuf[kKeyBuf];
  vbuf_t key;
  vbuf_initbuf(&key, keybuf, kKeyBuf);
  const int instance = qe != nullptr ? qe->instance : -1;
  if (connector->type == kIncoming && instance < 0) {
    if (qe != nullptr) {
      const slice_t x = qe_xusername(qe);
      if (x.len > 0) vbuf_append2(&key, x.ptr, static_cast<int>(x.len));
    } else {
      vbuf_freeptr(&key);
      connector_get_username(cc, &key);
    }
  }
  if (username != nullptr) {
    vbuf_init(username);
    vbuf_appendbuf(username, &key);
  }
  list_t *list = connector_getqueue_for(connector, createit, &key, list2p);
  vbuf_freeptr(&key);
  return list;
}

int connectorchild_queuesize(connectorchild_t *cc) {
  list_t *list2 = nullptr;
  list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
  const int total = list_size(list) + list_size(list2);
  cc_log(cc, XLOG_DEBUG2, "%s: %s list at %p and %p => total size %d\n", "connectorchild_queuesize",
         connector_ccname(cc), static_cast<void *>(list), static_cast<void *>(list2), total);
  return total;
}

void connector_queues_free(connector_t *connector) {
  if (connector == nullptr || connector->queues == nullptr) return;
  mutex_lock(connector->queuelock);
  tree_foreach(connector->queues, free_list, connector);
  tree_clear(connector->queues);
  mutex_unlock(connector->queuelock);
}
