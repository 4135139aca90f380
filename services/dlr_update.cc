// Re-keying a record when the SMSC accepted its message: the SMSC's id becomes the record's
// keyword (so its receipts find it), the charge and the ids of the message's parts are noted, a
// receipt held for that id is reported, and a message a client deleted meanwhile gets its delete
// forwarded to the SMSC.
//
// Runs on the outgoing instance that got the SMSC's answer. The record is held (busy) from the
// lookup to the release at the end; the store's lock is taken only inside the store's calls.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/route.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlr_held.h"
#include "services/dlr_messageinfo.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

namespace {

constexpr const char *kFunc = "dlr_update";
constexpr int kEventOk = 1;  // event-log flags of a message handed straight to a connector

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

void free_part(void *part) { vbuf_destroy(static_cast<vbuf_t *>(part)); }

// A message sent as several messages reports through each of them: the parts' ids replace the
// record's part list.
void note_parts(dlr_t *dlr, const QE *qe) {
  const pbuf_t *parts = qe_more_ro(qe)->parts;
  if (parts == nullptr || pbuf_size(parts) == 0) return;
  pbuf_free(dlr->parts);
  dlr->parts = pbuf_create(pbuf_size(parts), 0, free_part);
  for (int i = 0; i < pbuf_size(parts); i++) {
    const QE *part = static_cast<const QE *>(pbuf_getat(parts, i));
    if (part == nullptr) continue;
    vbuf_t *id = vbuf_createbuf2(qe_id_slice(part).ptr, qe_id_slice(part).len);
    if (id == nullptr || pbuf_append(dlr->parts, id) != 0) vbuf_destroy(id);
  }
}

// The record under its new keyword in the index; with PERSISTDLRS the release stores it.
void index_rekeyed(dlr_t *dlr) {
  (void)dlr_cache_and_flag(dlr, dlr_get_persist() ? DLR_FLAG_DIRTY : 0);
}

// The client deleted the message before its SMSC id was known: the delete goes to the SMSC now.
void forward_delete(connectorchild_t *cc, const dlr_t *dlr) {
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s message %s was deleted: forwarding the delete\n",
         kFunc, name_of(cc), vbuf_notnull(&dlr->id));
  dlr_messageinfo_t info = {};
  vbuf_init_slice(&info.id, slice_from_vbuf(&dlr->id));
  vbuf_init_slice(&info.keyword, slice_from_vbuf(&dlr->keyword));
  vbuf_init_slice(&info.destaddr, slice_from_vbuf(&dlr->destaddr));
  vbuf_init_slice(&info.sourceaddr, slice_from_vbuf(&dlr->sourceaddr));
  vbuf_init0(&info.qeid);
  info.cc = cc;
  QE *qe = connector_build_forward_delete_qe(cc, &info, -1, -1);
  if (qe != nullptr) connector_routeto(cc, qe, kEventOk, cc != nullptr ? cc->connector : nullptr,
                                       nullptr);
  vbuf_freeptr(&info.id);
  vbuf_freeptr(&info.keyword);
  vbuf_freeptr(&info.destaddr);
  vbuf_freeptr(&info.sourceaddr);
  vbuf_freeptr(&info.qeid);
}

}  // namespace

// Weak, so a test program records the SMSC ids.
__attribute__((weak)) void dlr_update(connectorchild_t *cc, QE *qe, slice_t key) {
  dlr_t *dlr = dlr_extractbyqe(qe);
  if (dlr == nullptr) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s dlr for QE %s not found\n", kFunc, name_of(cc),
           qe != nullptr ? qe_id_s(qe) : "-");
    return;
  }
  vbuf_set_slice(&dlr->keyword, key);
  dlr_update_charge(cc, dlr, qe);
  note_parts(dlr, qe);
  index_rekeyed(dlr);
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s record %s has the SMSC id `%.*s'\n", kFunc,
         name_of(cc), vbuf_notnull(&dlr->id), static_cast<int>(key.len),
         key.ptr != nullptr ? key.ptr : "");
  dlr_post_delayed_reponse(cc, dlr);
  if ((dlr_get_flags(dlr) & DLR_FLAG_DEAD) != 0) forward_delete(cc, dlr);
  dlr_release_unsynced(dlr);  // an update: written without a sync
}
