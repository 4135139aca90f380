// The search for a replace or modify request: take out of any connector's queue the first
// entry with the request's message id and addresses.
//
// Only the requester's own entries are found (USERNAME or XUSERNAME equal to the match's user
// name), unless the match has the administrator bit: a client can never replace another user's
// message. Raw messages never match. Connectors are searched in registry order, each under its
// queuelock, list after list under the list's own lock.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"

namespace {

bool given(slice_t s) { return s.len > 0; }

int queue_match(void *item, const void *arg) {
  const QE *qe = static_cast<const QE *>(item);
  const qe_match_t *match = static_cast<const qe_match_t *>(arg);
  cc_log(match->cc, XLOG_DEBUG2, "%s: check qe %s\n", "queue_match", qe_id_s(qe));
  if (qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_RAW) return 0;
  if (!(match->isadmin & 1) && !qe_owned_by(qe, slice_from_vbuf(&match->username))) return 0;
  bool has = false;
  const slice_t idin = qe_option_present(qe, OZM_KEY_MESSAGEIDIN, &has);
  if (has) {
    if (given(match->id) && !slice_equal(idin, match->id)) return 0;
  } else if (match->flags & QE_MATCH_NEED_ID) {
    return 0;
  }
  if (given(match->dest)) {
    const slice_t dest = qe_option_present(qe, OZM_KEY_DESTADDR, &has);
    if (has && !slice_equal(dest, match->dest)) return 0;
  }
  if (given(match->source)) {
    const slice_t source = qe_option_present(qe, OZM_KEY_SOURCEADDR, &has);
    if (!has && (match->flags & QE_MATCH_NEED_SOURCE)) return 0;
    if (has && !slice_equal(source, match->source)) return 0;
  }
  cc_log(match->cc, XLOG_DEBUG2, "%s: qe %s matches\n", "queue_match", qe_id_s(qe));
  return 1;
}

}  // namespace

void connector_find_qe(qe_match_t *match) {
  if (match == nullptr) return;
  match->qe = nullptr;
  match->target = nullptr;
  for (int i = 0; match->qe == nullptr && connectors != nullptr && i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || connector_is_removed(c)) continue;
    mutex_lock(c->queuelock);
    for (list_t *list : connector_queue_lists_locked(c)) {
      match->qe = static_cast<QE *>(list_extractbyfunc(list, queue_match, match));
      if (match->qe != nullptr) break;
    }
    mutex_unlock(c->queuelock);
    if (match->qe != nullptr) match->target = c;
  }
  cc_log(match->cc, XLOG_DEBUG, "%s: leave with qe `%s'\n", "connector_find_qe",
         match->qe != nullptr ? qe_id_s(match->qe) : "");
}
