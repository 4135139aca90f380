// The selection context of an instance (qe_match_t) and the test whether a queued entry may be
// sent by that instance now, with the idle selection built on them: the first entry in queue
// order that the instance may send, taken out under the list's lock (through the list's index,
// queue/index.h, which gives the result of qe_oktosend without visiting the other entries).
//
// A context is filled from the instance at one moment (its user, client tag, peer address and the
// addresses of the user's other sessions, under the instance's userlock) and then read without
// locks by the list predicate, which runs under the list's lock. The idle selection reuses one
// context per thread (each instance selects on its own thread): refilling it copies into the
// stores it kept, so a selection allocates nothing but the other sessions' addresses, and those
// only for an instance with a peer address.
#include <stdlib.h>
#include <string.h>

#include <new>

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

namespace {

// The reusable context of the calling thread's idle selections.
class IdleContext {
 public:
  IdleContext() {
    memset(&match_, 0, sizeof(match_));
    vbuf_init0(&match_.username);
    vbuf_init0(&match_.my_ip);
    vbuf_init0(&match_.client);
    pbuf_init(&match_.other_ips, 4, 4, nullptr);
  }
  ~IdleContext() {
    vbuf_freeptr(&match_.username);
    vbuf_freeptr(&match_.my_ip);
    vbuf_freeptr(&match_.client);
    pbuf_destroy(&match_.other_ips);
  }
  IdleContext(const IdleContext &) = delete;
  IdleContext &operator=(const IdleContext &) = delete;

  bool busy = false;  // in use by a selection on this thread

  // The context of qe_match_init, without the listing and the mail outcome, which the idle
  // selection does not use (result points to a record of the context).
  qe_match_t *Fill(connectorchild_t *cc, const struct timeval *now, int flags,
                   struct timeval *next) {
    qe_match_t &m = match_;
    m.flags = flags;
    m.now = now != nullptr ? *now : timeval{0, 0};
    m.deltime = (flags & QE_MATCH_DELTIME) ? m.now.tv_sec : 0;
    m.cc = cc;
    m.next = next;
    m.oldest = timeval{0, 0};
    m.newest = timeval{0, 0};
    result_ = qe_match_out_t{nullptr, nullptr};
    m.result = &result_;
    vbuf_init(&m.username);
    vbuf_init(&m.my_ip);
    vbuf_init(&m.client);
    pbuf_clear(&m.other_ips);
    if (cc == nullptr) return &m;
    if (cc_getproxystate(cc) != PROXY_STATE_FREE) m.flags |= QE_MATCH_PROXY;
    const time_t oldest = cc->connector != nullptr ? cc->connector->oldest : 0;
    m.oldest.tv_sec = oldest;
    m.newest.tv_sec = oldest + kWindowSecs;
    if (before(m.now, m.newest)) m.newest = m.now;
    mutex_lock(&cc->userlock);
    vbuf_appendbuf(&m.my_ip, &cc->remoteip_buf);
    if (cc->au != nullptr) vbuf_appendbuf(&m.client, &cc->au->client);
    mutex_unlock(&cc->userlock);
    // The sessions map has its own lock, taken after (never inside) the userlock.
    if (vbuf_length(&m.my_ip) > 0) cc_get_other_ips(cc, &m.other_ips);
    return &m;
  }
  // The user name, which only the queue service reads.
  void FillUsername(connectorchild_t *cc) {
    vbuf_t name;
    connector_get_username(cc, &name);
    vbuf_init(&match_.username);
    vbuf_appendbuf(&match_.username, &name);
    vbuf_freeptr(&name);
  }

 private:
  qe_match_t match_;
  qe_match_out_t result_ = {nullptr, nullptr};
};

thread_local IdleContext t_idle;

// Marks the thread's context busy for a scope.
class IdleUse {
 public:
  IdleUse() : ctx_(t_idle.busy ? nullptr : &t_idle) {
    if (ctx_ != nullptr) ctx_->busy = true;
  }
  ~IdleUse() {
    if (ctx_ != nullptr) ctx_->busy = false;
  }
  IdleUse(const IdleUse &) = delete;
  IdleUse &operator=(const IdleUse &) = delete;
  IdleContext *get() { return ctx_; }

 private:
  IdleContext *ctx_;
};

}  // namespace

QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next) {
  IdleUse use;
  // A selection started inside another on the same thread gets a context of its own.
  IdleContext *own = use.get() != nullptr ? nullptr : new (std::nothrow) IdleContext;
  IdleContext *ctx = use.get() != nullptr ? use.get() : own;
  if (ctx == nullptr) return nullptr;
  qe_match_t *match = ctx->Fill(cc, now, flags, next);
  QE *qe = static_cast<QE *>(list_extractindexed(list, qe_oktosend, match));
  if (qe == nullptr && !(flags & QE_MATCH_NO_SERVICE)) {
    if (cc != nullptr) ctx->FillUsername(cc);
    qe = qe_db_next(match);
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe `%s' at %p\n", "connector_getidleqe",
         cc != nullptr ? cc->nameno : "", qe != nullptr ? qe_id_s(qe) : "",
         static_cast<void *>(qe));
  delete own;
  return qe;
}
