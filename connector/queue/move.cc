// Moving chosen waiting entries from one connector to another (an administration request): all
// of the requester's entries, or those whose ids are listed. An administrator (every permission
// bit of 0xbffff) moves any user's entries, anyone else only entries whose USERNAME or XUSERNAME
// is its own name.
//
// The wanted ids are a set in a Tokyo Cabinet in-memory map; an id leaves the set when its entry
// is taken, and once the set is empty no further list is scanned. Entries are taken out under
// fromconn's queuelock and each list's own lock, and queued on toconn (its REDIRECT followed,
// saved there, no event or route log, no COPY_TO) after the locks are released, so toconn may be
// fromconn. A moved entry was acknowledged long ago: it is re-queued, not handed off anew, so a
// failed save logs an error and keeps it queued instead of dropping it (nor is its delivery
// report registered a second time).
#include <tcutil.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"

namespace {

constexpr int kAdminPermissions = 0xbffff;

typedef struct connector_move_arg_s {
  connectorchild_t *cc;
  connector_t *fromconn, *toconn;
  TCMAP *idmap;  // wanted ids, or null for all
  int n;
  int isadmin;
  vbuf_t username;
  pbuf_t *extracted;
} connector_move_arg_t;

int take_wanted(void *item, void *arg) {
  auto *move = static_cast<connector_move_arg_t *>(arg);
  QE *qe = static_cast<QE *>(item);
  if (!move->isadmin && !qe_owned_by(qe, slice_from_vbuf(&move->username))) return 0;
  if (move->idmap == nullptr) return 1;
  const slice_t id = qe_id_slice(qe);
  int len = 0;
  if (tcmapget(move->idmap, id.ptr, static_cast<int>(id.len), &len) == nullptr) return 0;
  tcmapout(move->idmap, id.ptr, static_cast<int>(id.len));
  return 1;
}

}  // namespace

int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids) {
  if (cc == nullptr || fromconn == nullptr || toconn == nullptr) return 0;
  static const char *const fn = "connector_movemessages";
  const char *name = qops_ccname(cc);
  pbuf_t extracted;
  pbuf_init(&extracted, 0, 0, PBUF_NOFREE);
  connector_move_arg_t move = {cc, fromconn, toconn, nullptr, 0, 0, {}, &extracted};
  if (pbuf_size(ids) > 0) {
    move.idmap = tcmapnew();
    for (int i = 0; i < pbuf_size(ids); i++) {
      const auto *id = static_cast<const vbuf_t *>(pbuf_getat(ids, i));
      if (id == nullptr || vbuf_length(id) == 0) continue;
      cc_log(cc, XLOG_DEBUG, "%s: %s id_s=%s\n", fn, name, vbuf_tostring(id));
      tcmapput(move.idmap, id->ptr, static_cast<int>(vbuf_length(id)), "", 0);
    }
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s pbuf size=%d idmap size=%lld\n", fn, name, pbuf_size(ids),
         move.idmap != nullptr ? static_cast<long long>(tcmaprnum(move.idmap)) : 0LL);
  move.isadmin = connector_havepermission(cc, kAdminPermissions) ? 1 : 0;
  connector_get_username(cc, &move.username);

  mutex_lock(fromconn->queuelock);
  for (list_t *list : connector_queue_lists_locked(fromconn)) {
    if (move.idmap != nullptr && tcmaprnum(move.idmap) == 0) break;
    cc_log(cc, XLOG_DEBUG, "%s: %s queuesize=%d\n", fn, name, list_size(list));
    list_extract_to_pbuf(list, take_wanted, &move, &extracted);
  }
  mutex_unlock(fromconn->queuelock);

  for (int i = 0; i < pbuf_size(&extracted); i++) {
    QE *qe = static_cast<QE *>(pbuf_getat(&extracted, i));
    cc_remove_qe_from_pending(cc, qe);
    connector_t *target = connector_follow_redirect(cc, toconn, qe);
    if (connector_add_to_user(target, qe, connector_persistfiles(), 0) == 0) move.n++;
  }
  cc_log(cc, XLOG_INFO, "%s: %s messages moved %d by user %s\n", fn, name, move.n,
         vbuf_tostring(&move.username));
  if (move.idmap != nullptr) tcmapdel(move.idmap);
  vbuf_freeptr(&move.username);
  pbuf_destroy(&extracted);
  return move.n;
}
