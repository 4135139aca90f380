// Listing a queue for the administration interfaces: the entries of one user (or, for an
// administrator, of every user) on a connector, or the orphans; the callback sees the last
// `maxsize` of them in queue order, the count covers them all.
//
// The callback runs while the entries are still in their lists: the connector's queuelock and
// the lock of every list walked (or the orphan lock) are held from the walk until the last
// callback returned, so no instance can take and free an entry meanwhile. The callback must not
// queue into the same connector. The list locks are the lists' own locks, taken one after the
// other in trie order (nothing else holds two list locks at once); the walk itself uses the
// list's back-end directly, since its lock is already held.
#include <vector>

#include "base/list.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/store/qe-db.h"
#include "services/orphans.h"

namespace {

constexpr int kListPermission = 64;

void no_free(void *) {}

// Counts and keeps an entry of the listed user; the list keeps the last maxsize.
void collect_one(void *item, void *arg) {
  auto *match = static_cast<qe_match_t *>(arg);
  QE *qe = static_cast<QE *>(item);
  if (!qe_matchuser_forced(qe, match)) return;
  match->size++;
  list_insertx(match->list, qe);
  if (list_size(match->list) > match->maxsize) list_extractfirst(match->list);
}

void collect_orphan(QE *qe, void *arg) { collect_one(qe, arg); }

void encode_one(void *item, void *arg) {
  auto *match = static_cast<qe_match_t *>(arg);
  match->foreach_func(static_cast<QE *>(item), match->foreach_arg);
}

void encode(qe_match_t *match) {
  cc_log(match->cc, XLOG_DEBUG2, "%s: encoding %d qe's\n", "connectorqueue_collect_list",
         list_size(match->list));
  if (match->foreach_func != nullptr) list_foreach(match->list, encode_one, match);
}

// Walks the lists with each one's lock held, calls back, then releases them.
void collect_lists(qe_match_t *match, const std::vector<list_t *> &lists) {
  for (list_t *list : lists) {
    zrtcond_lock(&list->nonempty);
    list->func_foreach(list->list, collect_one, match);
  }
  encode(match);
  for (auto it = lists.rbegin(); it != lists.rend(); ++it) zrtcond_unlock(&(*it)->nonempty);
}

void connectorqueue_collect_list(qe_match_t *match, const vbuf_t *connectorname,
                                 const vbuf_t *username) {
  if (connectorname == nullptr || vbuf_length(connectorname) == 0) {
    orphans_foreach(collect_orphan, match, 0);
    encode(match);
    orphans_unlock();
    return;
  }
  connector_t *named = connector_getbyname_vbuf(connectorname, 0);
  if (named == nullptr) return;
  if (username == nullptr || vbuf_length(username) == 0) {
    mutex_lock(named->queuelock);
    collect_lists(match, connector_queue_lists_locked(named));
    mutex_unlock(named->queuelock);
    return;
  }
  connector_t *own = match->cc != nullptr ? match->cc->connector : nullptr;
  list_t *list = connector_getqueue_for(own, 0, username, nullptr);
  if (list != nullptr) collect_lists(match, {list});
}

}  // namespace

int qe_matchuser_forced(const QE *qe, const qe_match_t *match) {
  const slice_t requser = slice_from_vbuf(match->requser);
  const slice_t user = qe_text_slice(&qe->username);
  if (match->isadmin & 1) return requser.len == 0 || slice_equal(user, requser);
  if (requser.len == 0) return 0;
  // A delivery report belongs to the user it goes to.
  if (qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_DLR)
    return slice_equal(qe_xusername(qe), requser);
  return slice_equal(user, requser);
}

int connectorqueue_collect(connectorthread_t *ct, const vbuf_t *connectorname,
                           const vbuf_t *username, int maxsize, qe_match_foreach_t foreach_func,
                           void *foreach_arg) {
  if (ct == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter connector %s user %s\n", "connectorqueue_collect",
         qops_ccname(cc), connectorname != nullptr ? vbuf_tostring(connectorname) : "",
         username != nullptr ? vbuf_tostring(username) : "");
  qe_match_t match{};
  qe_match_init(cc, &match, &ct->now.wall, 0);
  list_t *own_list = nullptr;
  if (match.list == nullptr) match.list = own_list = list_create(LISTTYPE_LL, nullptr, no_free);
  match.maxsize = maxsize;
  match.size = 0;
  match.foreach_func = foreach_func;
  match.foreach_arg = foreach_arg;
  match.isadmin = connector_havepermission(cc, kListPermission) ? 1 : 0;
  vbuf_t requser;
  if (match.isadmin) {
    vbuf_init0(&requser);
    vbuf_appendbuf(&requser, username);
  } else {
    connector_get_username(cc, &requser);
  }
  match.requser = &requser;
  if (qe_db_queue_internally()) connectorqueue_collect_list(&match, connectorname, username);
  const int size = match.size;
  // The collected entries belong to their queues: the list is emptied, never freed with them.
  while (list_extractfirst(match.list) != nullptr) {
  }
  match.requser = nullptr;
  if (own_list != nullptr) {
    match.list = nullptr;
    kivlist_free(own_list);
  }
  qe_match_clear(&match);
  vbuf_freeptr(&requser);
  return size;
}
