// Firing the notifier rules: each of the four events checks the rules of its type and sends an
// operator notice (a new QE of the instance) directly to the rule's carrier connector.
//
// A rule's lock guards its `not_before`; it is released while the notice is routed, since routing
// may insert into a queue and so check the queue-size rules again. A thread that is routing a
// notice fires no rules at all, so a notice can never trigger another notice on its own thread.
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/log/notifiertype.h"
#include "connector/log/notify_int.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

thread_local bool routing_notice = false;
std::atomic<notify_state_change_observer_t> state_observer{nullptr};

}  // namespace

const char *notify_ccname(const connectorchild_t *cc) {
  return cc->nameno != nullptr ? cc->nameno : "";
}

pbuf_t *notify_rules(connectorchild_t *cc, notifier_type_t type) {
  if (cc == nullptr || cc->connector == nullptr || routing_notice) return nullptr;
  pbuf_t *list = &cc->connector->notifiers.lists[type];
  return pbuf_size(list) > 0 ? list : nullptr;
}

namespace {

// Called with the rule's lock held; it is released while the notice is routed.
void notifier_notify(notifier_t *n, connectorchild_t *cc, const std::string &text) {
  QE *qe = connector_createqe(cc);
  if (qe == nullptr) return;
  qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), (int)text.size());
  connector_t *target = connector_getbyname_vbuf(&n->connector, 0);
  if (target == nullptr) {
    qe_free(qe);
    return;
  }
  qe_option_addvbuf(qe, OZM_KEY_ROUTE, &n->connector);
  qe_option_addvbuf(qe, OZM_KEY_DESTADDR, &n->destaddr);
  for (int i = 0; i < ozm_oh_noptions(&n->oh); i++) {
    const ozm_option_t *opt = ozm_oh_at(&n->oh, i);
    if (opt == nullptr || opt->key <= 0 || ozm_option_isdeleted(opt)) continue;
    qe_option_add0(qe, ozm_option_dup(opt));
  }
  mutex_unlock(&n->lock);
  routing_notice = true;
  connector_routeto(cc, qe, 1, target, nullptr);
  routing_notice = false;
  mutex_lock(&n->lock);
}

bool before(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

void notify_fire(pbuf_t *list, connectorchild_t *cc, const std::string &text, int *size) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  for (int i = 0; i < pbuf_size(list); i++) {
    notifier_t *n = static_cast<notifier_t *>(pbuf_getat(list, i));
    if (n == nullptr) continue;
    mutex_lock(&n->lock);
    if (before(n->not_before, now)) {
      bool due = true;
      std::string body = text;
      if (size != nullptr) {
        if (*size < 0) *size = connector_queuesize(cc->connector, now.tv_sec, 1) + 1;
        due = n->value < *size;
        body = "Connector " + std::string(cc->connector->name) + " has queue size " +
               std::to_string(*size) + ".\n";
      }
      if (due) {
        n->not_before = now;
        n->not_before.tv_sec += n->interval;
        notifier_notify(n, cc, body);
      }
    }
    mutex_unlock(&n->lock);
  }
}

void notify_state_change_set_observer(notify_state_change_observer_t fn) {
  state_observer.store(fn);
}

void notify_state_change(connectorchild_t *cc, int new_state) {
  if (notify_state_change_observer_t observe = state_observer.load()) observe(cc, new_state);
  pbuf_t *list = notify_rules(cc, NOTIFIER_STATE_CHANGE);
  if (list == nullptr) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s new state 0x%02x, checking %d notifiers\n", "notify_state_change",
         notify_ccname(cc), new_state, pbuf_size(list));
  const char *state = connector_getstatestr(new_state);
  notify_fire(list, cc,
       std::string("Connector instance ") + notify_ccname(cc) + " has new state " +
           (state != nullptr ? state : "") + ".\n",
       nullptr);
}

void notify_queue_size(connectorchild_t *cc) {
  pbuf_t *list = notify_rules(cc, NOTIFIER_QUEUE_SIZE_OVER);
  if (list == nullptr) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s queue size changed, checking %d notifiers\n",
         "notify_queue_size", notify_ccname(cc), pbuf_size(list));
  int size = -1;
  notify_fire(list, cc, std::string(), &size);
}

void notify_flood(connectorchild_t *cc, int len, const char *destaddr) {
  if (destaddr == nullptr || len <= 0) return;
  pbuf_t *list = notify_rules(cc, NOTIFIER_FLOOD);
  if (list == nullptr) return;
  const std::string dest(destaddr, (size_t)len);
  const char *user = cc->username != nullptr ? cc->username : "";
  cc_log(cc, XLOG_DEBUG, "%s: %s flooding by `%s' to `%s'\n", "notify_flood", notify_ccname(cc), user,
         dest.c_str());
  std::string text = "Flooding";
  if (*user != 0) text += std::string(" by ") + user;
  text += std::string(" on ") + notify_ccname(cc) + " to destination " + dest + ".\n";
  notify_fire(list, cc, text, nullptr);
}
