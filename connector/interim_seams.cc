// INTERIM versions of the queue and sending side that the receiving and routing road calls, until
// the queue, sending and notifier work lands. Every definition is weak,
// so a test program scripts one by defining it.
//
// - The hand-off gives the id (7 when none can be given), sends a message without target to the
//   orphans (20 when ORPHANSSIZE is -1), saves it (an orphan with no connector name) when
//   PERSISTFILES is on (1 when the save fails) and appends it to the connector's list " " in
//   arrival order. No event log, route log, COPY_TO, delivery-report registration or wake-up
//   yet; the connector's queue-size notifiers are checked before the append.
// - Incoming throttling asks the three rule sets and never waits.
//
// Locks: the connector's queuelock guards its lists (taken to append and to register the list
// " "); the instance's queuelock guards its current entry; the user lock guards the user's
// throttle name while it is read.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/tree.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectoropts.h"
#include "connector/msgbody.h"
#include "connector/seams.h"
#include "message/qe-db.h"
#include "message/qeops.h"
#include "policy/accesstype.h"
#include "services/orphans.h"

#define KIV_WEAK __attribute__((weak))

namespace {

// The list " " of the connector: its own list, entered into `queues` under " " on first use so
// that the queue sizes count it. REQUIRES: connector->queuelock held.
list_t *default_list(connector_t *connector) {
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, " ");
  if (tree_getvalue(connector->queues, &key) == nullptr)
    tree_setvalue(connector->queues, &key, connector->queue);
  vbuf_freeptr(&key);
  return connector->queue;
}

const char *ccname(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

}  // namespace

KIV_WEAK int connector_addqe_and_log(connectorchild_t *cc, connector_t *connector, QE *qe,
                                     int flags, qeid_t *id) {
  if (qe == nullptr) return 0;
  const int persist = dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 0) != 0;
  if (connector == nullptr) {
    if (dynconf3_get_long_value(nullptr, CONF_ORPHANSSIZE, 0) == -1) {
      const slice_t source = qe_text_slice(&qe->sourceaddr);
      const slice_t dest = qe_text_slice(&qe->destaddr);
      cc_log(cc, XLOG_INFO,
             "%s: %s message with source `%.*s' destination `%.*s' by username `%s' rejected, "
             "no valid route found\n",
             "connector_addqe_and_log", ccname(cc), static_cast<int>(source.len),
             source.ptr != nullptr ? source.ptr : "", static_cast<int>(dest.len),
             dest.ptr != nullptr ? dest.ptr : "",
             cc != nullptr && cc->username != nullptr ? cc->username : "");
      qe_free(qe);
      return 20;
    }
    flags |= CONNECTOR_ADDQE_ORPHAN;
  }
  if (qe_db_getid(qe) != 0) {
    qe_free(qe);
    return 7;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s routing qe %s with flags 0x%02x and proxy state %d to %s,%d\n",
         "connector_addqe_and_log", ccname(cc), qe_id_s(qe), flags,
         cc != nullptr ? static_cast<int>(cc->proxy_state) : 0,
         connector != nullptr ? connector->name : "orphan queue",
         qe_option_getint(qe, OZM_KEY_INSTANCE, -1));
  if (id != nullptr) {
    memset(id, 0, sizeof(*id));
    id->i = qe_id_i(qe);
    snprintf(id->s, sizeof(id->s), "%s", qe_id_s(qe));
  }
  // An acknowledged message is in the store first (an orphan with no connector name), so a
  // failed save refuses it.
  if (persist && qe_db_save(connector, qe, nullptr) != 0) {
    qe_free(qe);
    return 1;
  }
  if (connector == nullptr) {
    orphan_add(qe, 0);
    return 0;
  }
  notify_queue_size(connector_getdummychild(connector));
  mutex_lock(connector->queuelock);
  list_insert(default_list(connector), qe);
  mutex_unlock(connector->queuelock);
  return 0;
}

KIV_WEAK int connectors_totalqueuesize(time_t now) {
  int total = 0;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr) continue;
    int words[CONNECTOR_FLAGS_NWORDS];
    connector_get_all_flags(c, words);
    if (words[1] & CONNECTOR_FLAG2_REMOVED) continue;
    total += connector_queuesize(c, now, 1);
  }
  return total;
}

KIV_WEAK throttling_verdict_t cc_throttle_in(connectorchild_t *cc, const QE *qe,
                                             throttling_result_t *result) {
  QE *message = const_cast<QE *>(qe);  // the rules count the message; they do not change it
  const time_t now = xgetsecs2("cc_throttle_in");  // the gateway's wall clock, offset included
  slice_t general = {0, nullptr};
  throttling_verdict_t v = throttling_check(general, message, 1, now, result);
  if (v != THROTTLING_PASS) return v;
  if (cc != nullptr && cc->connector != nullptr) {
    v = throttling_check_list(cc->connector->throttle_in, message, 1, now, result);
    if (v != THROTTLING_PASS) return v;
  }
  if (cc == nullptr) return THROTTLING_PASS;
  vbuf_t name;
  vbuf_init0(&name);
  mutex_lock(&cc->userlock);
  if (cc->au != nullptr) {
    mutex_lock(&cc->au->lock);
    vbuf_appendbuf(&name, &cc->au->throttle);
    mutex_unlock(&cc->au->lock);
  }
  mutex_unlock(&cc->userlock);
  if (vbuf_length(&name) > 0) v = throttling_check(slice_from_vbuf(&name), message, 1, now, result);
  vbuf_freeptr(&name);
  return v;
}
