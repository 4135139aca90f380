// Putting an entry into a connector's queue: the list insert (save, earliest expiry, queue-time
// probe, queue-size notifiers), the choice between the daemon's lists and the external queue
// service, and the wake-up of the instance that sends it: the instance it is pinned to, else one
// instance parked on its list (queue/waiters.h), none when every instance is awake.
//
// A save that fails refuses only a new entry (the QE is freed, -1): an entry that is queued again
// (retry, failover, move back, throttle delay, reschedule) was acknowledged to its sender long
// ago, so it is logged at ERROR and queued anyway rather than lost without status.
//
// Locks: the list's inbox lock for the insert (after queuelock inside connector_getqueue, released
// before; the list's own lock is not taken, see queue/index.h); expire_at_lock alone; nothing is
// held while the notifiers run or instances are woken.
#include <string.h>

#include <string>

#include "base/list.h"
#include "base/log.h"
#include "base/log/profiling.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/queue/queue_int.h"
#include "connector/csm.h"
#include "connector/log/notifiertype.h"
#include "connector/queue/queue.h"
#include "connector/queue/waiters.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"

namespace {

bool has_post_response(const QE *qe) { return qe_more_ro(qe)->post_response != nullptr; }

// The instance an entry is put on: its pinned instance when that exists, else the dummy.
connectorchild_t *target_instance(connector_t *connector, const QE *qe, bool *pinned) {
  *pinned = false;
  if (qe->instance >= 0) {
    if (connectorchild_t *cc = connector_getchild(connector, qe->instance)) {
      *pinned = true;
      return cc;
    }
  }
  return connector_getdummychild(connector);
}

void lower_expire_at(connectorchild_t *cc, connector_t *connector, const QE *qe) {
  const time_t at = qe_expire_at(qe);
  if (at <= 0) return;
  mutex_lock(connector->expire_at_lock);
  const time_t before = connector->expire_at;
  if (at < before) connector->expire_at = at;
  mutex_unlock(connector->expire_at_lock);
  if (at < before)
    cc_log(cc, XLOG_DEBUG2, "%s: %s next expire changed from %ld to %ld\n", "connector_add_to_list",
           connector_ccname(cc), static_cast<long>(before), static_cast<long>(at));
}

constexpr int kIncoming = 1;  // connector type of an incoming connector

// The key of the list an unpinned entry goes to, copied out of the entry (which belongs to its
// list, and may be taken and freed, once it is in): its user's on an incoming connector, else
// " " (as connector_getqueue picks the list).
class ListKey {
 public:
  ListKey(const connector_t *connector, const QE *qe) {
    const slice_t user = connector->type == kIncoming && qe->instance < 0 ? qe_xusername(qe)
                                                                          : slice_t{0, nullptr};
    if (user.len == 0) return;
    if (user.len <= sizeof(buf_)) {
      memcpy(buf_, user.ptr, user.len);
      key_ = slice_t{user.len, buf_};
    } else {
      long_.assign(user.ptr, user.len);
      key_ = slice_t{user.len, long_.data()};
    }
  }
  ListKey(const ListKey &) = delete;
  ListKey &operator=(const ListKey &) = delete;
  slice_t get() const { return key_; }

 private:
  char buf_[64];
  std::string long_;
  slice_t key_ = {1, " "};
};

int persistfiles() { return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0; }

}  // namespace

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *qebuf, int saveit, int is_new) {
  if (qe == nullptr) return -1;
  if (cc == nullptr || cc->connector == nullptr) {
    qe_free(qe);
    return -1;
  }
  connector_t *connector = cc->connector;
  list_t *list = connector_getqueue(cc, qe, 1, nullptr, nullptr);
  cc_log(cc, XLOG_DEBUG, "%s: %s adding qe %s at %p to list with %d entries\n",
         "connector_add_to_list", connector_ccname(cc), qe_id_s(qe), static_cast<void *>(qe),
         list_size(list));
  if (saveit && !has_post_response(qe) && qe_db_save(connector, qe, qebuf) != 0) {
    if (is_new) {
      cc_log(cc, XLOG_ERROR, "%s: %s qe %s could not be saved, refused\n", "connector_add_to_list",
             connector_ccname(cc), qe_id_s(qe));
      qe_free(qe);
      return -1;
    }
    cc_log(cc, XLOG_ERROR, "%s: %s qe %s could not be saved again, queued anyway\n",
           "connector_add_to_list", connector_ccname(cc), qe_id_s(qe));
  }
  lower_expire_at(cc, connector, qe);
  profiling_start(&qe->profdata);
  notify_queue_size(cc);
  list_insert(list, qe);
  return 0;
}

void connector_enqueue_prepare(QE *qe) {
  const int msgtype = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  if (qe->instance >= 0 || (qe->flags & QE_FLAG_STORED_TC) || msgtype == OZM_MSGTYPE_QUERY ||
      msgtype == OZM_MSGTYPE_QUERY_RESP)
    qe->flags |= QE_FLAG_KEEP_LOCAL;
  qe->flags &= ~QE_FLAG_MERGING;
  qe_option_replaceint(qe, OZM_KEY_PDUSEQMAX, 0);
  qe->npdusacked = 0;
  qe->npdusnaked = 0;
}

int connector_enqueue_local(const QE *qe) {
  return qe_db_queue_internally() || (qe->flags & QE_FLAG_KEEP_LOCAL);
}

int connector_enqueue_place(connector_t *connector, QE *qe, int saveit, int is_new, int saved) {
  if (!connector_enqueue_local(qe)) {
    // The queue service holds the entry: the save is the hand-over.
    if (saved || qe_db_save(connector, qe, nullptr) == 0) {
      qe_db_release(qe);
      connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
      return 0;
    }
    if (is_new) {
      cc_log(connector->dummychild, XLOG_ERROR,
             "%s: %s qe %s could not be handed to the queue service, refused\n",
             "connector_add_to_user", connector->name, qe_id_s(qe));
      qe_free(qe);
      return -1;
    }
    cc_log(connector->dummychild, XLOG_ERROR,
           "%s: %s qe %s could not be handed to the queue service, kept in the daemon's queue\n",
           "connector_add_to_user", connector->name, qe_id_s(qe));
    qe->flags |= QE_FLAG_KEEP_LOCAL;
    saved = 1;
  }
  bool pinned = false;
  connectorchild_t *cc = target_instance(connector, qe, &pinned);
  const ListKey key(connector, qe);
  // A save here brings its own buffer (qe_db_save), only when it writes the record itself.
  if (connector_add_to_list(cc, qe, nullptr, saveit && !saved, is_new) != 0) return -1;
  if (pinned)
    cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
  else
    connector_wake_taker(connector, key.get());
  return 0;
}

int connector_add_to_user(connector_t *connector, QE *qe, int saveit, int is_new) {
  if (qe == nullptr) return -1;
  if (connector == nullptr) {
    qe_free(qe);
    return -1;
  }
  connector_enqueue_prepare(qe);
  return connector_enqueue_place(connector, qe, saveit, is_new, 0);
}

void connector_addqe(connector_t *connector, QE *qe) {
  if (qe == nullptr) return;
  connector_add_to_user(connector, qe, persistfiles(), 0);
}
