// Stand-in until the session and message services land: record lifetimes, nothing stored.
//
// The session and message services that the lower layers call. They hold the lifetimes of the
// records that only the services use (the stored records' lifetimes are in
// message/record/recordtypes.cc) and the least behaviour that lets the base, configuration,
// message and connector code build and be tested. The services' own code replaces this file;
// nothing here stores records or talks to a backend. The only state is in the records callers
// own: a rate counter's minutes under its lock, a proxy record's flags under its flag lock and its
// partner list under its lock.
#include <stdlib.h>
#include <string.h>
#include <tcutil.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "message/option/qeops.h"
#include "services/cmr.h"
#include "message/db.h"
#include "services/dlr.h"
#include "services/dlrtype.h"
#include "services/proxy.h"
#include "services/sat.h"
#include "services/sattype.h"
#include "services/services.h"

// ---- services used by the message store and the queue entry ----

service_t *service_find(slice_t /*name*/) { return nullptr; }  // no service is configured

namespace {

// The profiles' credit services are found through the hook the profiles offer.
struct db_service_hook {
  db_service_hook() { db_set_service_find(service_find); }
} db_service_hook_registered;

}  // namespace

void proxyentryinfo_free(void *entryinfo) {
  if (entryinfo == nullptr) return;
  xlog(XLOG_DEBUG2, "%s: entryinfo at %p\n", "proxyentryinfo_free", entryinfo);
  free(entryinfo);
}

// ---- connector services: failure back-off, SAT pools, rate counters and proxy pairings ----
//
// No failure back-off, SAT pool or proxy partner is configured yet: destinations are never
// blocked, SAT steps leave the addresses alone and pairings stay free. Rate counters and the
// proxy records have their real lifetimes, and the proxy flags their real locking, because every
// connector instance owns one of each.

int failure_blocked(const vbuf_t * /*destaddr*/) { return 0; }

int sat_create(connectorchild_t * /*cc*/, QE * /*qe*/, int /*incoming*/, vbuf_t * /*sourceaddr*/,
               vbuf_t * /*destaddr*/) {
  return 0;
}

int sat_restore(connectorchild_t * /*cc*/, QE * /*qe*/, int /*incoming*/, vbuf_t * /*sourceaddr*/,
                vbuf_t * /*destaddr*/) {
  return 0;
}

// The events of the current minute and of the fifteen minutes before it; all times are the
// callers' monotonic seconds. `lock` guards the rest.
struct qstats_s {
  int cur_ntrans;
  int ntrans[15];
  time_t starttime;
  mutex_t lock;
};

namespace {

// Starts the first minute, or shifts the finished minutes down. REQUIRES: stats->lock held.
void qstats_check_locked(qstats_t *stats, time_t now) {
  if (stats->starttime == 0) stats->starttime = now;
  while (stats->starttime + 60 < now) {
    memmove(&stats->ntrans[1], &stats->ntrans[0], sizeof(stats->ntrans) - sizeof(int));
    stats->ntrans[0] = stats->cur_ntrans;
    stats->cur_ntrans = 0;
    stats->starttime += 60;
    if (stats->starttime + 15 * 60 < now) stats->starttime = now;  // idle long enough: all zero
  }
}

}  // namespace

qstats_t *qstats_create(void) {
  auto *q = static_cast<qstats_t *>(log_calloc(1, sizeof(qstats_t), "qstats_create"));
  mutex_init(&q->lock);
  return q;
}

void qstats_free(qstats_t *q) {
  if (q == nullptr) return;
  mutex_destroy(&q->lock);
  free(q);
}

void qstats_check(qstats_t *stats, time_t now) {
  if (stats == nullptr) return;
  MutexGuard guard(&stats->lock);
  qstats_check_locked(stats, now);
}

void qstats_inc2(qstats_t *stats, int count, time_t now) {
  if (stats == nullptr) return;
  MutexGuard guard(&stats->lock);
  qstats_check_locked(stats, now);
  stats->cur_ntrans += count;
}

// Weak, so a test records what the road counts.
__attribute__((weak))
void qstats_inc(qstats_t *stats, time_t now) { qstats_inc2(stats, 1, now); }

proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc) {
  if (cc == nullptr) return nullptr;
  auto *e = static_cast<proxyentryinfo_t *>(
      log_calloc(1, sizeof(proxyentryinfo_t), "proxyentryinfo_create"));
  e->connector = cc->connector;
  e->instance = cc->instance;
  return e;
}

proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo) {
  auto *t =
      static_cast<proxytrninfo_t *>(log_calloc(1, sizeof(proxytrninfo_t), "proxytrninfo_create"));
  t->trn = trn;
  t->entryinfo = entryinfo;
  return t;
}

void proxytrninfo_free(proxytrninfo_t *info) {
  if (info == nullptr) return;
  proxyentryinfo_free(info->entryinfo);
  free(info);
}

proxyinfo_t *proxyinfo_create(void) {
  auto *p = static_cast<proxyinfo_t *>(log_calloc(1, sizeof(proxyinfo_t), "proxyinfo_create"));
  p->current = -1;
  mutex_init(&p->flaglock);
  mutex_init(&p->lock);
  pbuf_init(&p->entries, 4, 4, proxyentryinfo_free);
  p->trnmap = tcmapnew();
  return p;
}

void proxyinfo_free(proxyinfo_t *p) {
  if (p == nullptr) return;
  pbuf_destroy(&p->entries);
  tcmapiterinit(p->trnmap);
  int klen = 0;
  while (const void *key = tcmapiternext(p->trnmap, &klen)) {
    int vlen = 0;
    const void *value = tcmapget(p->trnmap, key, klen, &vlen);
    if (value != nullptr && vlen == static_cast<int>(sizeof(proxytrninfo_t *))) {
      proxytrninfo_t *info = nullptr;
      memcpy(&info, value, sizeof(info));
      proxytrninfo_free(info);
    }
  }
  tcmapdel(p->trnmap);
  qe_free(p->login_qe);
  mutex_destroy(&p->flaglock);
  mutex_destroy(&p->lock);
  free(p);
}

// The flags and the state are weak, so a test scripts a proxied session.
__attribute__((weak))
int cc_getproxyflags(connectorchild_t *cc) {
  if (cc == nullptr || cc->proxyinfo == nullptr) return 0;
  MutexGuard guard(&cc->proxyinfo->flaglock);
  return cc->proxyinfo->flags;
}

int cc_setproxyflag(connectorchild_t *cc, int bits) {
  if (cc == nullptr || cc->proxyinfo == nullptr) return 0;
  MutexGuard guard(&cc->proxyinfo->flaglock);
  cc->proxyinfo->flags |= bits;
  return cc->proxyinfo->flags;
}

void cc_clearproxyflag(connectorchild_t *cc, int bits) {
  if (cc == nullptr || cc->proxyinfo == nullptr) return;
  MutexGuard guard(&cc->proxyinfo->flaglock);
  cc->proxyinfo->flags &= ~bits;
}

__attribute__((weak))
proxy_state_t cc_getproxystate(connectorchild_t *cc) {
  if (cc == nullptr) return PROXY_STATE_FREE;
  MutexGuard guard(&cc->threadlock);
  return cc->proxy_state;
}

void cc_setproxystate(connectorchild_t *cc, proxy_state_t state) {
  if (cc == nullptr) return;
  {
    MutexGuard guard(&cc->threadlock);
    cc->proxy_state = state;
  }
  if (state == PROXY_STATE_FREE) cc_clearproxyflag(cc, PROXY_FLAG_DISCONNECTING);
}

void connector_clearmyproxy(connectorchild_t *cc) {
  if (cc == nullptr) return;
  if (cc->proxyinfo != nullptr) {
    MutexGuard guard(&cc->proxyinfo->lock);
    pbuf_clear(&cc->proxyinfo->entries);
    cc->proxyinfo->current = -1;
  }
  cc_setproxystate(cc, PROXY_STATE_FREE);
}
