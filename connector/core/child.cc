// Instances of a connector: creation into a free slot, the thread's exit onto deathrow, release,
// the description handed to plug-ins, new connections and transaction numbers.
//
// Slots: `children` holds live instances by instance number (holes allowed) under the
// connector's `childlock`; an instance is counted in the connector's state summary while it is
// there. An instance whose thread ended moves to `deathrow` and is freed with the connector, so a
// pointer to an instance stays valid as long as its connector lives. The dummy instance (-1) is
// never in `children`. `trn` is guarded by the instance's `trnlock`.
#include <limits.h>
#include <stdlib.h>

#include "connector/connector.h"
#include "connector/config/driver.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/statesummary.h"
#include "connector/send/windowsize.h"
#include "connector/session/session.h"

namespace {

mutex_t connectorchild_t::*const instance_locks[] = {
    &connectorchild_t::opssent_lock,  &connectorchild_t::pending_messages_lock,
    &connectorchild_t::pending_replies_lock, &connectorchild_t::queuelock,
    &connectorchild_t::readerlock,    &connectorchild_t::refreshlock,
    &connectorchild_t::threadlock,    &connectorchild_t::trnlock,
    &connectorchild_t::userlock,
};

vbuf_t connectorchild_t::*const instance_texts[] = {
    &connectorchild_t::remoteip_buf, &connectorchild_t::systemid, &connectorchild_t::remoteport,
    &connectorchild_t::namenobuf,    &connectorchild_t::username_buf,
};

void set_nameno(connectorchild_t *cc) {
  const char *name = cc->connector != nullptr ? cc->connector->name : nullptr;
  vbuf_init(&cc->namenobuf);
  vbuf_append(&cc->namenobuf, "(");
  vbuf_append(&cc->namenobuf, name != nullptr && *name ? name : "<unknown>");
  vbuf_append_s_i_s(&cc->namenobuf, ",", cc->instance, ")");
  cc->nameno = const_cast<char *>(vbuf_tostring(&cc->namenobuf));
}

}  // namespace

connectorchild_t *connectorchild_create(connector_t *connector, int instance) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(calloc(1, sizeof(connectorchild_t)));
  cc->bindtype = BINDTYPE_UNKNOWN;
  cc->instance = instance;
  cc->connector = connector;
  cc->bind_op_sent = (connector != nullptr && connector->type == 2) ? -1 : 0;
  cc->FD = fd_create();
  cc->proxyinfo = proxyinfo_create();
  if (connector != nullptr && connector->proxies != nullptr)
    cc->proxyinfo->flags |= connector->proxies->flags & 0x18;
  cc->qstats = qstats_create();
  pbuf_init(&cc->pending_messages, 4, 4, PBUF_NOFREE);
  pbuf_init(&cc->pending_replies, 4, 4, PBUF_NOFREE);
  pbuf_init(&cc->opssent, 4, 4, PBUF_NOFREE);
  pbuf_init(&cc->failures, 0, 0, free);
  zrtcond_init(&cc->cond);
  for (auto field : instance_locks) mutex_init(&(cc->*field));
  for (auto field : instance_texts) vbuf_init0(&(cc->*field));
  ipaddr_init(&cc->inaddr);
  ipaddr_init(&cc->remoteaddr);
  set_nameno(cc);
  mutex_lock(&cc->trnlock);
  cc->trn = connector != nullptr ? connector->first_trn : 0;
  mutex_unlock(&cc->trnlock);
  if (connector != nullptr && connector->error_limit_interval > 0 &&
      connector->error_limit_maxcount > 0) {
    cc->error_limit =
        error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
    cc_log(cc, XLOG_DEBUG2, "%s: %s error limit interval %d maxcount %d\n",
           "connectorchild_create", cc->nameno, connector->error_limit_interval,
           connector->error_limit_maxcount);
  }
  vbuf_set_slice(&cc->remoteip_buf, slice_from_str(""));
  cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
  vbuf_set_slice(&cc->username_buf, slice_from_str(""));
  cc->username = const_cast<char *>(vbuf_tostring(&cc->username_buf));
  cc->readerthreadstate = ZRTTHREADSTATE_NULL;
  cc_setreaderstate(cc, ZRTTHREADSTATE_DEAD);
  return cc;
}

connectorchild_t *connector_createchild(connector_t *connector) {
  if (connector == nullptr) return nullptr;
  mutex_lock(connector->childlock);
  int slot = 0;
  while (slot < pbuf_size(connector->children) && pbuf_getat(connector->children, slot) != nullptr)
    slot++;
  cc_log(connector->dummychild, XLOG_DEBUG2, "%s: %s Creating child %d\n", "connector_createchild",
         connector->name, slot);
  connectorchild_t *cc = connectorchild_create(connector, slot);
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  pbuf_putat(connector->children, slot, cc);
  cc_summary_enter(cc);
  connector->current_instances++;
  mutex_unlock(connector->childlock);
  cc->info = connectorinfo_create(cc);
  return cc;
}

namespace {

// REQUIRES: the connector's childlock. An instance already moved to deathrow by the shutdown
// (connectors_clear) is not appended twice.
void leave_slot_locked(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  if (pbuf_getat(c->children, cc->instance) == cc) {
    pbuf_clearat(c->children, cc->instance);
    cc_summary_leave(cc);
    pbuf_append(c->deathrow, cc);
  }
  int n = 0;
  for (int i = 0; i < pbuf_size(c->children); i++) n += pbuf_getat(c->children, i) != nullptr;
  c->current_instances = n;
}

}  // namespace

void connector_childexit(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr || cc->instance < 0) return;
  connector_t *c = cc->connector;
  mutex_lock(c->childlock);
  leave_slot_locked(cc);
  mutex_unlock(c->childlock);
}

void connector_childretire(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr || cc->instance < 0) return;
  connector_t *c = cc->connector;
  mutex_lock(c->childlock);
  leave_slot_locked(cc);
  // Out of the summary now, so the state changes without a move; whoever sees DEAD under the
  // childlock knows the thread is done with the instance.
  mutex_lock(&cc->threadlock);
  cc->threadstate = ZRTTHREADSTATE_DEAD;
  mutex_unlock(&cc->threadlock);
  mutex_unlock(c->childlock);
}

void connectorchild_destroy(void *item) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  if (cc == nullptr) return;
  // A message the machine still holds goes back to its queue while the instance is whole.
  if (QE *held = csm_take_qe(cc->csm); held != nullptr) retryornotbusy(held, cc);
  connector_release_owner_ref(cc->FD);
  fd_free_ptr(&cc->FD);
  connector_clearmyproxy(cc);
  http_plugin_info_free(cc);
  if (cc->connector != nullptr && cc->connector->func_trninfo_free != nullptr)
    cc->connector->func_trninfo_free(cc);
  pbuf_destroy(&cc->pending_messages);
  for (int i = 0; i < pbuf_size(&cc->pending_replies); i++)
    oppending_free(pbuf_getat(&cc->pending_replies, i));
  pbuf_destroy(&cc->pending_replies);
  pbuf_destroy(&cc->opssent);
  cc_failures_free(cc);
  connectorinfo_free(cc->info);
  proxyinfo_free(cc->proxyinfo);
  error_filter_free(cc->error_limit);
  qstats_free(cc->qstats);
  cc_windowsize_free(cc);
  csm_free(cc->csm);
  for (auto field : instance_locks) mutex_destroy(&(cc->*field));
  zrtcond_destroy(&cc->cond);
  for (auto field : instance_texts) vbuf_freeptr(&(cc->*field));
  ipaddr_free(&cc->inaddr);
  ipaddr_free(&cc->remoteaddr);
  free(cc);
}

connectorchild_t *connector_getchild(connector_t *connector, int n) {
  if (connector == nullptr) return nullptr;
  mutex_lock(connector->childlock);
  connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, n));
  mutex_unlock(connector->childlock);
  return cc;
}

void connector_get_children(connector_t *connector, pbuf_t *out) {
  if (connector == nullptr || out == nullptr) return;
  mutex_lock(connector->childlock);
  for (int i = 0; i < pbuf_size(connector->children); i++) {
    void *cc = pbuf_getat(connector->children, i);
    if (cc != nullptr) pbuf_append(out, cc);
  }
  mutex_unlock(connector->childlock);
}

connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc) { return cc ? cc->info : nullptr; }

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc) {
  if (cc == nullptr || cc->proxyinfo == nullptr) return nullptr;
  connector_t *partner_connector = nullptr;
  int partner_instance = -1;
  mutex_lock(&cc->proxyinfo->lock);
  int n = pbuf_size(&cc->proxyinfo->entries);
  auto *first = static_cast<proxyentryinfo_t *>(pbuf_getat(&cc->proxyinfo->entries, 0));
  if (first != nullptr) {
    partner_connector = first->connector;
    partner_instance = first->instance;
  }
  mutex_unlock(&cc->proxyinfo->lock);
  connectorchild_t *partner =
      partner_connector != nullptr ? connector_getchild(partner_connector, partner_instance) : nullptr;
  cc_log(cc, XLOG_DEBUG2, "%s: %s first proxy partner of %d is %p %s\n", "connector_getmyproxycc",
         cc->nameno, n, (void *)partner, partner != nullptr ? partner->nameno : "none");
  return partner;
}

// ---- description for plug-ins ----

connectorinfo_t *connectorinfo_create(connectorchild_t *cc) {
  connectorinfo_t *info = static_cast<connectorinfo_t *>(calloc(1, sizeof(connectorinfo_t)));
  vbuf_init0(&info->name);
  vbuf_init0(&info->username);
  vbuf_init0(&info->password);
  if (cc == nullptr) return info;
  info->instance = cc->instance;
  connector_t *c = cc->connector;
  if (c == nullptr) return info;
  info->loglevel = connector_get_loglevels(c, nullptr);
  vbuf_appendbuf(&info->name, &c->name_buf);
  vbuf_append_slice(&info->username, ozm_oh_get_slice(&c->oh_default, OZM_KEY_USERNAME));
  vbuf_append_slice(&info->password, ozm_oh_get_slice(&c->oh_default, OZM_KEY_PASSWORD));
  return info;
}

void connectorinfo_free(connectorinfo_t *info) {
  if (info == nullptr) return;
  vbuf_freeptr(&info->name);
  vbuf_freeptr(&info->username);
  vbuf_freeptr(&info->password);
  free(info);
}

// ---- connections and transaction numbers ----

void cc_new_connection(connectorchild_t *cc, int fd) {
  if (cc == nullptr) return;
  // A connection the disconnect did not release would keep its descriptor open for ever.
  if (cc->FD->fd != -1 && cc->FD->fd != fd) connector_release_owner_ref(cc->FD);
  fd_fb_create(cc->FD, fd);
  mutex_lock(&cc->trnlock);
  cc->trn = cc->connector != nullptr ? cc->connector->first_trn : 0;
  mutex_unlock(&cc->trnlock);
  cc->unbindreceived = 0;
  if (cc->connector != nullptr && cc->connector->func_trninfo_init != nullptr)
    cc->connector->func_trninfo_init(cc);
}

int cc_trninc(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  const connector_t *c = cc->connector;
  mutex_lock(&cc->trnlock);
  int t = cc->trn;
  // Each step tests for the top of the range before adding: a signed overflow is undefined, and
  // a test after it may be optimised away.
  if (c != nullptr && c->protocol == PROTOCOL_CIMD2) {
    int next = t >= INT_MAX - 1 ? 1 : t + 2;
    cc->trn = c->subprotocol == SUBPROTOCOL_SMSCI ? next : next % 256;
  } else {
    cc->trn = t == INT_MAX ? 1 : t + 1;
  }
  mutex_unlock(&cc->trnlock);
  return t;
}

protodriver_t *protodriver_create(void) {
  return static_cast<protodriver_t *>(calloc(1, sizeof(protodriver_t)));
}

void protodriver_free(protodriver_t *p) { free(p); }
