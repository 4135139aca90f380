// The two halves of the hand-off of a routed message to its connector's queue (or to the
// orphans), around the save that queue/addqe.cc (blocking) and queue/handoff_async.cc
// (group commit) make between them.
//
// The first half refuses what cannot be queued (a free or leaving proxy partner 11, no route
// without orphan queue 20, no id 7), gives the id and settles the flags and the delivery-report
// request; the entry is then saved as it will be queued. Only once the save succeeded does the
// second half register the delivery report, write the event and route-log rows, queue the
// COPY_TO copy, register the SMSC id, and insert the entry and wake its instances (nothing is
// saved again). A failed save answers 1 and leaves no trace: no row, no copy, no report that a
// retry by the sender would duplicate. A saved entry that cannot be queued after all (its report
// record not written, no instance to put it on) has its save undone before it answers 1, and
// still leaves no trace. Nothing is acknowledged before its save is on disk, and an entry that
// is answered 0 is queued. The line of a failed save goes through the repeat suppression: on a
// full disk every submit fails the same way.
//
// The second half is also offered in three steps (connector_handoff_saved, the report request,
// connector_handoff_place) for the completion form, whose report record is saved
// asynchronously: the entry is queued only once its record is on disk.
//
// The QE belongs to the hand-off from the call until it is queued or freed; between the save and
// its completion nobody touches it. No lock of this module.
#include <stdio.h>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/vbuftype.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/queue/queue_int.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/logdata.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "policy/routelist.h"
#include "services/dlr.h"
#include "services/kwstore.h"
#include "services/orphans.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "connector_addqe_and_log";
constexpr int kRefuseNoId = 7;
constexpr int kRefusePartner = 11;
constexpr int kRefuseNoRoute = 20;
constexpr int kRefuseNotSaved = 1;

int persistfiles() { return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0; }

slice_t option_text(const QE *qe, int key) {
  slice_t s = qe_option_get_slice(qe, key);
  if (s.ptr == nullptr) s = slice_t{0, ""};
  return s;
}

// A pinned entry from a session with proxy partners: refused (true) when the partner instance
// is free or its pairing is leaving.
bool refuse_for_partner(connector_handoff_t *h, int instance) {
  connectorchild_t *cc = h->cc;
  if (instance < 0 || h->connector == nullptr || cc == nullptr || cc->proxyinfo == nullptr)
    return false;
  mutex_lock(&cc->proxyinfo->lock);
  const bool partners = pbuf_size(&cc->proxyinfo->entries) > 0;
  mutex_unlock(&cc->proxyinfo->lock);
  if (!partners) return false;
  if (connectorchild_t *target = connector_getchild(h->connector, instance)) {
    const proxy_state_t state = cc_getproxystate(target);
    if (state == PROXY_STATE_FREE) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s target %s has state %d proxy state FREE\n", kFunc,
             connector_ccname(cc), connector_ccname(target), static_cast<int>(cc_getstate(target)));
      return true;
    }
    const int pflags = cc_getproxyflags(target);
    cc_log(cc, XLOG_DEBUG2, "%s: %s target %s has state %d proxy state %d proxy flags 0x%02x\n",
           kFunc, connector_ccname(cc), connector_ccname(target),
           static_cast<int>(cc_getstate(target)), static_cast<int>(state), pflags);
    if (pflags & (PROXY_FLAG_PARTNER_GONE | PROXY_FLAG_DISCONNECTING)) return true;
  }
  h->dlr |= DLRVALUE_NO_EXPIRY_REPORT;
  return false;
}

void report_no_route(connector_handoff_t *h) {
  connectorchild_t *cc = h->cc;
  const char *user = cc != nullptr && cc->username != nullptr ? cc->username : "";
  const slice_t source = option_text(h->qe, OZM_KEY_SOURCEADDR);
  const slice_t dest = option_text(h->qe, OZM_KEY_DESTADDR);
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "message received on connector `");
  vbuf_append(&text, connector_ccname(cc));
  vbuf_append(&text, "' by user `");
  vbuf_append(&text, user);
  vbuf_append(&text, "' with source '");
  vbuf_append2(&text, source.ptr, static_cast<int>(source.len));
  vbuf_append(&text, "' has no valid route and is therefore rejected");
  periodic_entry(cc, XLOG_WARNING, &text);
  vbuf_freeptr(&text);
  cc_log(cc, XLOG_DEBUG,
         "%s: %s message with source `%.*s' destination `%.*s' by username `%s' rejected, no "
         "valid route found\n",
         kFunc, connector_ccname(cc), static_cast<int>(source.len), source.ptr,
         static_cast<int>(dest.len), dest.ptr, user);
}

int flags3_of(const connector_t *connector) {
  return connector != nullptr ? connector_getflags(connector, CONNECTOR_FLAGS_WORD2) : 0;
}

// One failed save: the repeated line without the entry's id (which would make every line new),
// the id at DEBUG.
void report_not_saved(connectorchild_t *cc, const QE *qe) {
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, kFunc);
  vbuf_append(&text, ": ");
  vbuf_append(&text, connector_ccname(cc));
  vbuf_append(&text, " messages could not be saved, refused");
  periodic_entry(cc, XLOG_ERROR, &text);
  vbuf_freeptr(&text);
  cc_log(cc, XLOG_DEBUG, "%s: %s qe %s could not be saved, refused\n", kFunc, connector_ccname(cc),
         qe_id_s(qe));
}

// The rows and the COPY_TO copy of an entry that is saved and will be queued or orphaned.
void record_received(connector_handoff_t *h) {
  if (h->flags & CONNECTOR_ADDQE_NOLOG) return;
  QE *qe = h->qe;
  connector_log_qe(h->cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(h->flags, h->status));
  if (!(h->flags & CONNECTOR_ADDQE_NOROUTELOG)) {
    const int f3 = flags3_of(h->connector);
    routelog_add(qe, h->status, h->connector != nullptr ? h->connector->name : nullptr,
                 (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                 (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
  }
  connector_submit_copy(h->cc, qe, h->async);
}

// Whether the daemon's lists can take the saved entry: an instance to put it on (its pinned one,
// else the connector's dummy), or the external queue service holding it.
bool can_place(const connector_handoff_t *h) {
  const QE *qe = h->qe;
  if (!connector_enqueue_local(qe)) return true;
  if (qe->instance >= 0 && connector_getchild(h->connector, qe->instance) != nullptr) return true;
  const connectorchild_t *dummy = connector_getdummychild(h->connector);
  return dummy != nullptr && dummy->connector != nullptr;
}

}  // namespace

int connector_handoff_first(connector_handoff_t *h) {
  QE *qe = h->qe;
  h->dlr = qe->wants_dlr;
  const int instance = qe->instance;
  if (refuse_for_partner(h, instance)) {
    qe_free(qe);
    return kRefusePartner;
  }
  if (h->connector == nullptr) {
    if (dynconf3_get_long_value(nullptr, CONF_ORPHANSSIZE, 0) == -1) {
      report_no_route(h);
      qe_free(qe);
      return kRefuseNoRoute;
    }
    h->flags |= CONNECTOR_ADDQE_ORPHAN;
    h->status = OZM_STATUS_ORPHANED;
  }
  if (qe_db_getid(qe) != 0) {
    qe_free(qe);
    return kRefuseNoId;
  }
  cc_log(h->cc, XLOG_DEBUG2, "%s: %s routing qe %s with flags 0x%02x and proxy state %d to %s,%d\n",
         kFunc, connector_ccname(h->cc), qe_id_s(qe), h->flags,
         h->cc != nullptr ? static_cast<int>(h->cc->proxy_state) : 0,
         h->connector != nullptr ? h->connector->name : "orphan queue", instance);
  h->id.i = qe_id_i(qe);
  snprintf(h->id.s, sizeof(h->id.s), "%s", qe_id_s(qe));
  h->has_id = true;
  if (qe->flags & QE_FLAG_PROXY_PARTNER) qe->flags |= QE_FLAG_NOT_PERSISTED;
  if (h->connector != nullptr && h->cc != nullptr && h->cc->connector != nullptr &&
      h->cc->connector->func_update_id != nullptr)
    h->cc->connector->func_update_id(h->cc, h->connector, qe);
  if (qe->wants_dlr > 0 && qe_option_get_slice(qe, OZM_KEY_EXTRA_DESTADDR).ptr != nullptr) {
    qe->wants_dlr = 0;
    qe_option_replaceint(qe, OZM_KEY_DLR, 0);
  }
  // The entry is saved as it will be queued.
  if (h->connector != nullptr) connector_enqueue_prepare(qe);
  return CONNECTOR_HANDOFF_GO_ON;
}

bool connector_handoff_must_save(const connector_handoff_t *h) {
  if (persistfiles()) return true;
  return h->connector != nullptr && !connector_enqueue_local(h->qe);
}

int connector_handoff_undo(connector_handoff_t *h, const char *why) {
  QE *qe = h->qe;
  // The same failure repeats for every message while it lasts: the line without the entry's id
  // goes through the repeat suppression, the id at DEBUG.
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, kFunc);
  vbuf_append(&text, ": ");
  vbuf_append(&text, connector_ccname(h->cc));
  vbuf_append(&text, " messages saved but ");
  vbuf_append(&text, why);
  vbuf_append(&text, ", saves undone and refused");
  periodic_entry(h->cc, XLOG_ERROR, &text);
  vbuf_freeptr(&text);
  cc_log(h->cc, XLOG_DEBUG, "%s: %s qe %s saved but %s, save undone and refused\n", kFunc,
         connector_ccname(h->cc), qe_id_s(qe), why);
  qe_db_remove(qe);
  qe_free(qe);
  return kRefuseNotSaved;
}

int connector_handoff_saved(connector_handoff_t *h, int rc) {
  QE *qe = h->qe;
  if (rc != 0) {
    report_not_saved(h->cc, qe);
    qe_free(qe);
    return kRefuseNotSaved;
  }
  if (h->connector == nullptr) {
    record_received(h);
    orphan_add(qe, 0);  // saved already
    return 0;
  }
  if (!can_place(h)) return connector_handoff_undo(h, "there is no instance to queue it on");
  return CONNECTOR_HANDOFF_GO_ON;
}

bool connector_handoff_wants_dlr(const connector_handoff_t *h) {
  return h->connector != nullptr && h->qe->wants_dlr > 0;
}

int connector_handoff_place(connector_handoff_t *h) {
  QE *qe = h->qe;
  connectorchild_t *cc = h->cc;
  record_received(h);
  const int in2 = cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) : 0;
  const int out2 = connector_getflags(h->connector, CONNECTOR_FLAGS_WORD1);
  if (((in2 & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) || (out2 & CONNECTOR_FLAG2_SAVE_SMSCIDS)) &&
      qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_NORMAL)
    kwstore_add(cc, qe, nullptr, nullptr, slice_t{0, ""});
  // The insert of a saved entry with a place (connector_handoff_saved checked it) does not fail.
  connector_enqueue_place(h->connector, qe, 0, 1, 1);
  return 0;
}

int connector_handoff_second(connector_handoff_t *h, int rc) {
  const int saved = connector_handoff_saved(h, rc);
  if (saved != CONNECTOR_HANDOFF_GO_ON) return saved;
  if (connector_handoff_wants_dlr(h)) dlr_add(h->cc, h->qe, h->dlr);
  return connector_handoff_place(h);
}
