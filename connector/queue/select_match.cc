// The selection context of an instance (qe_match_t) and the test whether a queued entry may be
// sent by that instance now, with the idle selection built on them: the first entry in queue
// order that the instance may send, taken out under the list's lock.
//
// A context is filled from the instance at one moment (its user, client tag, peer address and the
// addresses of the user's other sessions, under the instance's userlock) and then read without
// locks by the list predicate, which runs under the list's lock.
#include <stdlib.h>
#include <string.h>

#include "base/list.h"
#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/receive.h"
#include "connector/session/sessions.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/proxy.h"

namespace {

// Seconds of the fetch window of a selection.
constexpr int kWindowSecs = 15;

bool before(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// The listing's entries are not owned by the context.
void keep_item(void *) {}

slice_t vslice(const vbuf_t *v) {
  slice_t s = {vbuf_length(v), vbuf_notnull(v)};
  return s;
}

}  // namespace

void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags) {
  if (match == nullptr) return;
  memset(match, 0, sizeof(*match));
  match->flags = flags;
  if (now != nullptr) match->now = *now;
  match->deltime = (flags & QE_MATCH_DELTIME) ? match->now.tv_sec : 0;
  match->cc = cc;
  match->result =
      static_cast<qe_match_out_t *>(log_calloc(1, sizeof(qe_match_out_t), "qe_match_init"));
  vbuf_init0(&match->my_ip);
  vbuf_init0(&match->client);
  pbuf_init(&match->other_ips, 4, 4, nullptr);
  if (cc == nullptr) {
    vbuf_init0(&match->username);
  } else {
    if (cc_getproxystate(cc) != PROXY_STATE_FREE) match->flags |= QE_MATCH_PROXY;
    connector_get_username(cc, &match->username);
    const time_t oldest = cc->connector != nullptr ? cc->connector->oldest : 0;
    match->oldest.tv_sec = oldest;
    match->newest.tv_sec = oldest + kWindowSecs;
    if (before(match->now, match->newest)) match->newest = match->now;
    mutex_lock(&cc->userlock);
    vbuf_appendbuf(&match->my_ip, &cc->remoteip_buf);
    if (cc->au != nullptr) vbuf_appendbuf(&match->client, &cc->au->client);
    mutex_unlock(&cc->userlock);
    // The sessions map has its own lock, taken after (never inside) the userlock.
    cc_get_other_ips(cc, &match->other_ips);
  }
  match->list = list_create(LISTTYPE_LL, nullptr, keep_item);
}

void qe_match_clear(qe_match_t *match) {
  if (match == nullptr) return;
  free(match->result);
  match->result = nullptr;
  vbuf_freeptr(&match->username);
  vbuf_freeptr(&match->my_ip);
  vbuf_freeptr(&match->client);
  pbuf_destroy(&match->other_ips);
  kivlist_free(match->list);
  match->list = nullptr;
}

int qe_oktosend(void *item, const void *arg) {
  static const char kFunc[] = "qe_oktosend";
  QE *qe = static_cast<QE *>(item);
  const qe_match_t *match = static_cast<const qe_match_t *>(arg);
  if (qe == nullptr || match == nullptr) return 0;
  if (qe_ismerging(qe)) return 0;
  if (!(match->flags & QE_MATCH_IGNORE_HOLD) && before(match->now, qe->holduntil)) {
    if (match->next != nullptr && before(qe->holduntil, *match->next)) *match->next = qe->holduntil;
    return 0;
  }
  if ((match->flags & QE_MATCH_DELTIME) && qe->deltime > match->deltime) return 0;
  if (qe->instance < 0) {
    if (match->flags & QE_MATCH_PROXY) return 0;
  } else if (match->cc == nullptr || qe->instance != match->cc->instance) {
    return 0;
  }
  slice_t xclient = qe_option_get_slice(qe, OZM_KEY_XCLIENT);
  if (xclient.len > 0) {
    if (!slice_equal(xclient, vslice(&match->client))) return 0;
  } else if (vbuf_length(&match->client) > 0) {
    return 0;
  }
  if (vbuf_length(&match->my_ip) > 0) {
    slice_t dlrip = qe_option_get_slice(qe, OZM_KEY_REMOTEIP_OUT);
    if (dlrip.len > 0) {
      const char *name = match->cc != nullptr ? match->cc->nameno : "";
      if (slice_equal(dlrip, vslice(&match->my_ip))) {
        cc_log(match->cc, XLOG_DEBUG2, "%s: %s yes, qe `%s' is my dlr!\n", kFunc, name,
               qe_id_s(qe));
        return 1;
      }
      for (int i = 0; i < pbuf_size(&match->other_ips); i++) {
        const char *ip = static_cast<const char *>(pbuf_getat(&match->other_ips, i));
        if (ip != nullptr && slice_equal(dlrip, slice_t{(uint32_t)strlen(ip), ip})) {
          cc_log(match->cc, XLOG_DEBUG2, "%s: %s no, qe `%s' is for another connection\n", kFunc,
                 name, qe_id_s(qe));
          return 0;
        }
      }
    }
  }
  return 1;
}

QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next) {
  qe_match_t match;
  qe_match_init(cc, &match, now, flags);
  match.next = next;
  QE *qe = static_cast<QE *>(list_extractbyfunc(list, qe_oktosend, &match));
  if (qe == nullptr && !(flags & QE_MATCH_NO_SERVICE)) qe = qe_db_next(&match);
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe `%s' at %p\n", "connector_getidleqe",
         cc != nullptr ? cc->nameno : "", qe != nullptr ? qe_id_s(qe) : "",
         static_cast<void *>(qe));
  qe_match_clear(&match);
  return qe;
}
