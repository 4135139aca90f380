// The hand-off of a routed message to its connector's queue (or to the orphans), in a blocking
// and a completion form.
//
// A hand-off runs in two halves around the save. The first half (on the caller's thread) refuses
// what cannot be queued (a free or leaving proxy partner 11, no route without orphan queue 20, no
// id 7), gives the id and settles the flags and the delivery-report request; the entry is then
// saved as it will be queued. Only once the save succeeded does the second half write the event
// and route-log rows, queue the COPY_TO copy, register the delivery report and the SMSC id, and
// insert the entry and wake its instances (nothing is saved again). A failed save answers 1 and
// leaves no trace: no row, no copy, no report that a retry by the sender would duplicate.
//
// The completion form saves through the group commit: its second half runs on the commit thread
// once the synced write holding the entry completed, so hand-offs in flight together share one
// sync; a refusal, or a save with nothing to write, completes on the caller's thread. Nothing is
// acknowledged before its sync. The blocking form saves on the caller's thread (so that a hand-off
// made from within a completion, such as a queue-size notice, never waits on the commit thread).
//
// The QE belongs to the hand-off from the call until it is queued or freed; between the save and
// its completion nobody touches it.
#include <string.h>

#include <memory>

#include "base/log.h"
#include "base/repeat.h"
#include "base/vbuftype.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/connector_queue_int.h"
#include "connector/connectorflags.h"
#include "connector/connectoropts.h"
#include "connector/logdata.h"
#include "connector/queue.h"
#include "connector/route.h"
#include "connector/seams.h"
#include "message/ozm.h"
#include "message/qe-db.h"
#include "message/qe_commit.h"
#include "message/qeops.h"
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
constexpr int kGoOn = -1;  // the first half let the entry through

// One hand-off between its two halves.
struct Handoff {
  connectorchild_t *cc = nullptr;
  connector_t *connector = nullptr;  // null: no route
  QE *qe = nullptr;
  int flags = 0;  // event-log flags
  ozm_status_t status = OZM_STATUS_QUEUED;
  dlrvalue_t dlr = 0;  // the delivery-report request remembered before the first half
  qeid_t id = {};
  bool has_id = false;
  connector_addqe_done_t done = nullptr;
  void *arg = nullptr;
};

const char *ccname(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

int persistfiles() { return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 0) != 0; }

slice_t option_text(const QE *qe, int key) {
  slice_t s = qe_option_get_slice(qe, key);
  if (s.ptr == nullptr) s = slice_t{0, ""};
  return s;
}

// A pinned entry from a session with proxy partners: refused (true) when the partner instance
// is free or its pairing is leaving.
bool refuse_for_partner(Handoff *h, int instance) {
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
             ccname(cc), ccname(target), static_cast<int>(cc_getstate(target)));
      return true;
    }
    const int pflags = cc_getproxyflags(target);
    cc_log(cc, XLOG_DEBUG2, "%s: %s target %s has state %d proxy state %d proxy flags 0x%02x\n",
           kFunc, ccname(cc), ccname(target), static_cast<int>(cc_getstate(target)),
           static_cast<int>(state), pflags);
    if (pflags & (PROXY_FLAG_PARTNER_GONE | PROXY_FLAG_DISCONNECTING)) return true;
  }
  h->dlr |= DLRVALUE_NO_EXPIRY_REPORT;
  return false;
}

void report_no_route(Handoff *h) {
  connectorchild_t *cc = h->cc;
  const char *user = cc != nullptr && cc->username != nullptr ? cc->username : "";
  const slice_t source = option_text(h->qe, OZM_KEY_SOURCEADDR);
  const slice_t dest = option_text(h->qe, OZM_KEY_DESTADDR);
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "message received on connector `");
  vbuf_append(&text, ccname(cc));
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
         kFunc, ccname(cc), static_cast<int>(source.len), source.ptr, static_cast<int>(dest.len),
         dest.ptr, user);
}

// Steps up to the save: kGoOn, or the refusing code (the QE is freed).
int first_half(Handoff *h) {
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
         kFunc, ccname(h->cc), qe_id_s(qe), h->flags,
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
  return kGoOn;
}

// Whether the entry must be written before it is acknowledged: with PERSISTFILES, and always
// when the queue service takes it (the write is the hand-over).
bool must_save(const Handoff *h) {
  if (persistfiles()) return true;
  return h->connector != nullptr && !connector_enqueue_local(h->qe);
}

int flags3_of(const connector_t *connector) {
  return connector != nullptr ? connector_getflags(connector, CONNECTOR_FLAGS_WORD2) : 0;
}

// Steps after the save (rc its result): the code of the hand-off.
int second_half(Handoff *h, int rc) {
  QE *qe = h->qe;
  connectorchild_t *cc = h->cc;
  if (rc != 0) {
    cc_log(cc, XLOG_ERROR, "%s: %s qe %s could not be saved, refused\n", kFunc, ccname(cc),
           qe_id_s(qe));
    qe_free(qe);
    return kRefuseNotSaved;
  }
  if (!(h->flags & CONNECTOR_ADDQE_NOLOG)) {
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(h->flags, h->status));
    if (!(h->flags & CONNECTOR_ADDQE_NOROUTELOG)) {
      const int f3 = flags3_of(h->connector);
      routelog_add(qe, h->status, h->connector != nullptr ? h->connector->name : nullptr,
                   (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                   (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
    }
    connector_submit_copy(cc, qe);
  }
  if (h->connector == nullptr) {
    orphan_add(qe, 0);  // saved already
    return 0;
  }
  if (qe->wants_dlr > 0) dlr_add(cc, qe, h->dlr);
  const int in2 = cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) : 0;
  const int out2 = connector_getflags(h->connector, CONNECTOR_FLAGS_WORD1);
  if (((in2 & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) || (out2 & CONNECTOR_FLAG2_SAVE_SMSCIDS)) &&
      qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_NORMAL)
    kwstore_add(cc, qe, nullptr, nullptr, slice_t{0, ""});
  return connector_enqueue_place(h->connector, qe, 0, 1, 1) != 0 ? kRefuseNotSaved : 0;
}

void copy_id(const Handoff *h, qeid_t *id) {
  if (id != nullptr && h->has_id) *id = h->id;
}

void finish_async(void *arg, int rc) {
  std::unique_ptr<Handoff> h(static_cast<Handoff *>(arg));
  const int result = second_half(h.get(), rc);
  if (h->done != nullptr) h->done(h->arg, result, h->has_id ? &h->id : nullptr);
}

}  // namespace

int connector_addqe_and_log(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                            qeid_t *id) {
  if (qe == nullptr) return 0;
  Handoff h;
  h.cc = cc;
  h.connector = connector;
  h.qe = qe;
  h.flags = flags;
  const int refused = first_half(&h);
  copy_id(&h, id);
  if (refused != kGoOn) return refused;
  int rc = 0;
  if (must_save(&h)) {
    vbuf_t scratch;
    vbuf_init3(&scratch, 4096, 0);
    rc = qe_db_save(connector, qe, &scratch);
    vbuf_freeptr(&scratch);
  }
  return second_half(&h, rc);
}

void connector_addqe_and_log_async(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                                   connector_addqe_done_t done, void *arg) {
  if (qe == nullptr) {
    if (done != nullptr) done(arg, 0, nullptr);
    return;
  }
  auto h = std::make_unique<Handoff>();
  h->cc = cc;
  h->connector = connector;
  h->qe = qe;
  h->flags = flags;
  h->done = done;
  h->arg = arg;
  const int refused = first_half(h.get());
  if (refused != kGoOn) {
    if (done != nullptr) done(arg, refused, h->has_id ? &h->id : nullptr);
    return;
  }
  if (!must_save(h.get())) {
    finish_async(h.release(), 0);
    return;
  }
  qe_db_save_async(connector, qe, finish_async, h.release());
}
