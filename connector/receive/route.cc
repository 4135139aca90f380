// The routing hand-off: route a received message (or queue it for the connector's route
// workers), stop a message routed back to its own ROUTE-protocol connector, and hand the result to
// the target's queue. Also the routing on behalf of a connector without a session.
//
// connector_route2 holds one lock per connector across attaching the QE's user to the dummy
// instance, routing and detaching it, so concurrent callers never route by each other's user.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/receive/route_int.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/access.h"
#include "services/proxy.h"

namespace {

void give_id(const QE *qe, qeid_t *idout) {
  if (idout == nullptr) return;
  idout->i = qe_id_i(qe);
  snprintf(idout->s, sizeof idout->s, "%s", qe_id_s(qe));
}

// The route workers' path. The message gets its id and (with PERSISTFILES) is saved first with no
// connector name, so that a restart loads it as an orphan to be routed again (the worker's
// hand-off saves it under its target). The sender gets the id at once.
int queue_for_workers(connectorchild_t *cc, QE *qe, qeid_t *idout) {
  if (qe_db_getid(qe) != 0) {
    qe_free(qe);
    return 7;
  }
  const bool persist = dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0;
  if (persist && qe_db_save(nullptr, qe, nullptr) != 0) {
    qe_free(qe);
    return 1;
  }
  give_id(qe, idout);
  cc_log(cc, XLOG_DEBUG2, "%s: %s Queueing %s for routing\n", "connector_doroute", cc->nameno,
         qe_id_s(qe));
  list_insertx(cc->connector->unrouted, qe);
  return 0;
}

// The target of a proxied session's message; null (and *proxied false) without partners.
connector_t *proxy_target(connectorchild_t *cc, QE *qe, bool *proxied) {
  int instance = -1;
  connector_t *partner = proxy_nextroutingtarget(cc, qe, &instance, nullptr);
  *proxied = partner != nullptr;
  if (partner == nullptr) return nullptr;
  slice_t routedlr = connector_option_get_slice(cc->connector, OZM_KEY_ROUTEDLR);
  if (routedlr.len > 0 && qe_option_getint(qe, OZM_KEY_MSGTYPE, 1) == OZM_MSGTYPE_DLR)
    return connector_get_by_name_and_len((int)routedlr.len, routedlr.ptr, 0);
  qe_option_replaceint(qe, OZM_KEY_INSTANCE, instance);
  qe->flags |= QE_FLAG_PROXY_PARTNER;
  return partner;
}

std::mutex route2_locks_lock;
std::map<const connector_t *, std::unique_ptr<std::mutex>> route2_locks;

std::mutex &route2_lock(const connector_t *connector) {
  std::lock_guard<std::mutex> hold(route2_locks_lock);
  std::unique_ptr<std::mutex> &m = route2_locks[connector];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

int connector_doroute(connectorchild_t *cc, QE *qe, int eventlogflags, qeid_t *idout) {
  if (qe == nullptr) return 0;
  if (connector_route_to_workers(cc)) return queue_for_workers(cc, qe, idout);
  return connector_doroute2(cc, qe, eventlogflags, idout);
}

bool connector_route_to_workers(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr && cc->connector->unrouted != nullptr;
}

int connector_route_decide(connectorchild_t *cc, QE *qe, connector_t **targetp) {
  *targetp = nullptr;
  connector_t *in = cc != nullptr ? cc->connector : nullptr;
  bool proxied = false;
  connector_t *target = in != nullptr ? proxy_target(cc, qe, &proxied) : nullptr;
  if (!proxied) {
    int err = 0;
    target = connector_xroute2(cc, qe, 1, &err);
    if (err != 0) {
      qe_free(qe);
      return err;
    }
  }
  if (target != nullptr && target == in && in->protocol == PROTOCOL_ROUTE) {
    cc_log(cc, XLOG_ERROR,
           "%s: %s message `%s' routed back to the same connector and is therefore killed to "
           "avoid a loop\n",
           "connector_doroute2", cc->nameno, qe_id_s(qe));
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_REJECT, 0, OZM_STATUS_REJECTED, 20, nullptr);
    return 20;
  }
  *targetp = target;
  return CONNECTOR_ROUTE_GO_ON;
}

int connector_doroute2(connectorchild_t *cc, QE *qe, int eventlogflags, qeid_t *idout) {
  if (qe == nullptr) return 0;
  connector_t *target = nullptr;
  const int refused = connector_route_decide(cc, qe, &target);
  if (refused != CONNECTOR_ROUTE_GO_ON) return refused;
  return connector_routeto(cc, qe, eventlogflags, target, idout);
}

int connector_routeto(connectorchild_t *cc, QE *qe, int eventlogflags, connector_t *target,
                      qeid_t *idout) {
  if (qe == nullptr) return 0;
  // Queued, a message is the gateway's: routed again later, it keeps the options it carries.
  qe->flags &= ~QE_FLAG_FROM_PEER;
  target = connector_follow_redirect(cc, target, qe);
  return connector_addqe_and_log(cc, target, qe, eventlogflags, idout);
}

connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int use_connector_route) {
  connector_t *target = connector_xroute2(cc, qe, use_connector_route, nullptr);
  if (target == nullptr) return nullptr;
  if (connector_getflags(target, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) return nullptr;
  return connector_follow_redirect(cc, target, qe);
}

connector_t *connector_route2(connector_t *connector, QE *qe, int use_connector_route) {
  if (connector == nullptr || qe == nullptr) return nullptr;
  connectorchild_t *dummy = connector_getdummychild(connector);
  if (dummy == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(route2_lock(connector));

  slice_t name = qe_text_slice(&qe->username);
  std::string username(name.ptr != nullptr ? name.ptr : "", name.len);
  mutex_lock(&dummy->userlock);
  accessuser_t *saved = dummy->au;
  vbuf_t user;
  vbuf_init0(&user);
  vbuf_append_slice(&user, name);
  accessuser_t *au = username.empty() ? nullptr : accessuser_getau(dummy, &user);
  vbuf_freeptr(&user);
  dummy->au = au;
  mutex_unlock(&dummy->userlock);

  connector_t *target = connector_xroute(dummy, qe, use_connector_route);

  mutex_lock(&dummy->userlock);
  dummy->au = saved;
  if (au != nullptr) accessuser_release(dummy, au);
  mutex_unlock(&dummy->userlock);
  return target;
}

bool connector_havepermission(connectorchild_t *cc, int wanted) {
  if (cc == nullptr) return false;
  int mask = access_getpermission(cc);
  cc_log(cc, XLOG_DEBUG2, "%s: %s got permission mask 0x%02x want bit 0x%02x\n",
         "connector_havepermission", cc->nameno, (unsigned)mask, (unsigned)wanted);
  return (mask & wanted) == wanted;
}
