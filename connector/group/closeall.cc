// Closing every connection gracefully (a refresh with close, the shutdown): the per-instance
// steps walked over all instances by connector_foreach, and the rounds that wait for written
// operations to be answered and for the instances to become idle.
//
// Locks: the steps run under the instance's connector childlock (connector_foreach); they read
// instance flags and states under threadlock and the written operations under opssent_lock. No
// instance lock is held while an event is posted to a state machine.
#include <initializer_list>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/session/session.h"
#include "services/proxy.h"

namespace {

// An outgoing instance that serves a proxy session of another connector is left to that session.
bool is_outgoing_proxy(connectorchild_t *cc) {
  if (cc->connector == nullptr || cc->connector->type != 2 || cc->proxyinfo == nullptr)
    return false;
  mutex_lock(&cc->proxyinfo->lock);
  bool partner = pbuf_size(&cc->proxyinfo->entries) > 0;
  mutex_unlock(&cc->proxyinfo->lock);
  return partner;
}

// Paused for a refresh: the writer is paused and the reader was not asked or is paused too.
bool paused_for_refresh(int flags) {
  return (flags & CC_FLAG_WRITER_PAUSED) &&
         (!(flags & CC_FLAG_REFRESH_READER) || (flags & CC_FLAG_READER_PAUSED));
}

int connector_type(const connectorchild_t *cc) {
  return cc->connector != nullptr ? cc->connector->type : 0;
}

// Remove and free the written operations with any of the bits; the number removed.
int drop_written(connectorchild_t *cc, int bits, int *left) {
  mutex_lock(&cc->opssent_lock);
  int removed = 0;
  for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
    opsent_t *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
    if (op == nullptr || !(op->flags & bits)) continue;
    pbuf_putat(&cc->opssent, i, nullptr);
    opsent_free(op);
    removed++;
  }
  if (removed > 0) pbuf_compress(&cc->opssent);
  if (left != nullptr) *left = pbuf_size(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  return removed;
}

}  // namespace

void cc_clear_logouts(connectorchild_t *cc) {
  if (cc == nullptr) return;
  // The logout's answer is no longer awaited.
  if (drop_written(cc, OPSENT_LOGOUT, nullptr) > 0)
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
}

int cc_clear_logins(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  int left = 0;
  drop_written(cc, OPSENT_LOGIN, &left);
  return left;
}

void cc_count_outstanding(void *item, void *arg) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  if (cc == nullptr || paused_for_refresh(cc_getflags(cc))) return;
  cc_clear_logouts(cc);
  int left = cc_clear_logins(cc);
  if (left <= 0) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s %d operations still remaining\n", "cc_count_outstanding",
         cc->nameno, left);
  if (arg != nullptr) *static_cast<int *>(arg) += left;
}

void connectorchild_closeall0(void *item, void *arg) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  const connector_closeall_t *close = static_cast<const connector_closeall_t *>(arg);
  if (cc == nullptr || close == nullptr) return;
  if (is_outgoing_proxy(cc)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy with proxy state %d\n",
           "connectorchild_closeall0", cc->nameno, (int)cc_getproxystate(cc));
    return;
  }
  connector_clearflags(cc->connector, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC);
  if (connector_type(cc) != close->type) return;
  int event = close->terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE;
  if (csm_handle_event(cc->csm, event, nullptr) == 0) cc_bounce(cc);
}

void connectorchild_closeall1(void *item, void *arg) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  const connector_closeall_t *close = static_cast<const connector_closeall_t *>(arg);
  if (cc == nullptr || close == nullptr || connector_type(cc) != close->type) return;
  if (is_outgoing_proxy(cc)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", "connectorchild_closeall1",
           cc->nameno);
    return;
  }
  cc_log(cc, XLOG_DEBUG, "%s: enter %s\n", "connectorchild_closeall1", cc->nameno);
  cc_clearflags(cc, CC_FLAG_BOUNCE);
  if (close->terminate)
    cc_signalone(cc, nullptr);
  else if (csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr) == 0)
    cc_setflags(cc, CC_FLAG_ABORT);
  cc_clearflags(cc, CC_FLAG_JUST_CONNECTED);
  cc_log(cc, XLOG_DEBUG, "%s: abort %s\n", "connectorchild_closeall1", cc->nameno);
}

void connectorchild_closeall2(void *item, void *arg) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  connector_closeall_t *close = static_cast<connector_closeall_t *>(arg);
  if (cc == nullptr || close == nullptr || cc == close->initiator) return;
  mutex_lock(&cc->threadlock);
  int flags = cc->flags;
  thread_state_t state = cc->threadstate;
  thread_state_t reader = cc->readerthreadstate;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x reader state 0x%02x flags 0x%02x\n",
         "connectorchild_closeall2", cc->nameno, state, reader, flags);
  cc_clear_logouts(cc);
  // An instance waiting for the accept lock or paused for a refresh cannot touch its session.
  if (connector_state_bound_or_connected(state) && !(flags & CC_FLAG_WAIT_ACCEPT) &&
      !paused_for_refresh(flags)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s not idle yet\n", "connectorchild_closeall2", cc->nameno);
    close->count++;
  }
}

void connector_gentlecloseall(int terminate, connectorchild_t *initiator) {
  static const char fn[] = "connector_gentlecloseall";
  xlog(XLOG_DEBUG2, "%s: enter\n", fn);
  connector_closeall_t close = {2, terminate, 0, nullptr};
  connector_foreach(connectorchild_closeall0, &close);
  xpause(100);

  for (int round = 0; round < 50; round++) {
    int total = 0;
    connector_foreach(cc_count_outstanding, &total);
    xlog(XLOG_DEBUG2, "%s: outstanding ops: %d\n", fn, total);
    if (total == 0) break;
    xpause(100);
  }

  // Outgoing sessions first, then incoming ones.
  for (int type : {2, 1}) {
    close.type = type;
    connector_foreach(connectorchild_closeall1, &close);
    xpause(1000);
  }

  int event = terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED))
      continue;
    connector_wakeup(c, event);
  }

  close.initiator = initiator;
  for (int round = 0; round < 200; round++) {
    close.count = 0;
    connector_foreach(connectorchild_closeall2, &close);
    xlog(XLOG_DEBUG, "%s: count=%d\n", fn, close.count);
    if (close.count == 0) break;
    xpause(100);
  }
}
