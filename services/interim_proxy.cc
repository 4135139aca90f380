// Stand-in until the proxy service lands: login and logout of proxy pairings on existing links.
//
// The pairing itself links nobody yet (connector_getproxyinstance, interim_road.cc), so these work
// on the partner links a session already has: a client's login or logout is kept with its answer
// function and a copy goes to each partner's queue pinned to that instance; the first partner's
// login reply answers the client once; a logout without partners is answered at once. Weak, so a
// test program replaces one by defining it.
//
// Locks: a session's proxy information lock only around its own fields; answers and hand-offs run
// after it is released, so no two of these locks are ever held together.
#include <string.h>

#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "services/proxy.h"

#define KIV_WEAK __attribute__((weak))

namespace {

struct Link {
  connector_t *connector;
  int instance;
};

std::vector<Link> links_locked(const proxyinfo_t *p) {
  std::vector<Link> out;
  for (int i = 0; i < pbuf_size(&p->entries); i++) {
    auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(&p->entries, i));
    if (e != nullptr && e->connector != nullptr) out.push_back({e->connector, e->instance});
  }
  return out;
}

// A copy of qe, pinned to each partner instance, into the partner connector's queue.
void pass_to_partners(connectorchild_t *cc, const QE *qe, const std::vector<Link> &links) {
  for (const Link &l : links) {
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr) continue;
    qe_option_replaceint(copy, OZM_KEY_INSTANCE, l.instance);
    (void)connector_addqe_and_log(cc, l.connector, copy,
                                  CONNECTOR_ADDQE_NOROUTELOG | 0x1, nullptr);
  }
}

}  // namespace

KIV_WEAK int proxy_login(connectorchild_t *cc, QE *qe, int trn, post_login_response_t answer) {
  if (cc == nullptr || cc->proxyinfo == nullptr) {
    qe_free(qe);
    return 0;
  }
  proxyinfo_t *p = cc->proxyinfo;
  cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_REPLIED);
  std::vector<Link> links;
  {
    MutexGuard guard(&p->lock);
    p->login_trn = trn;
    p->post_login_response = answer;
    qe_free(p->login_qe);
    p->login_qe = qe;
    links = links_locked(p);
  }
  // The stored login is read only by this thread and freed only by the next login or the
  // session's end, both on this thread.
  // Each partner binds as the client asked.
  const int bindtype = cc_getbindtype(cc);
  for (const Link &l : links)
    if (connectorchild_t *partner = connector_getchild(l.connector, l.instance))
      cc_setbindtype(partner, bindtype);
  if (qe != nullptr) pass_to_partners(cc, qe, links);
  return 0;
}

KIV_WEAK void proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal) {
  if (cc == nullptr || cc->proxyinfo == nullptr) {
    qe_free(qe);
    return;
  }
  std::vector<Link> masters;
  {
    MutexGuard guard(&cc->proxyinfo->lock);
    masters = links_locked(cc->proxyinfo);
  }
  if (!fatal) cc_setproxystate(cc, PROXY_STATE_SLAVE);
  for (const Link &l : masters) {
    connectorchild_t *master = connector_getchild(l.connector, l.instance);
    if (master == nullptr || master->proxyinfo == nullptr) continue;
    if (fatal) cc_setproxyflag(master, PROXY_FLAG_DISCONNECTING);
    post_login_response_t answer = nullptr;
    int trn = 0;
    {
      MutexGuard guard(&master->proxyinfo->lock);
      if ((cc_getproxyflags(master) & PROXY_FLAG_LOGIN_REPLIED) == 0) {
        cc_setproxyflag(master, PROXY_FLAG_LOGIN_REPLIED);
        answer = master->proxyinfo->post_login_response;
        trn = master->proxyinfo->login_trn;
      }
    }
    if (answer == nullptr || qe == nullptr) continue;
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr) continue;
    qe_option_replaceint(copy, OZM_KEY_INSTANCE, master->instance);
    answer(master, copy, trn);
  }
  qe_free(qe);
}

KIV_WEAK int proxy_logout(connectorchild_t *cc, QE *qe, int trn, post_login_response_t answer) {
  if (cc == nullptr || cc->proxyinfo == nullptr) {
    qe_free(qe);
    return 0;
  }
  proxyinfo_t *p = cc->proxyinfo;
  cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
  std::vector<Link> links;
  {
    MutexGuard guard(&p->lock);
    p->logout_trn = trn;
    p->post_logout_response = answer;
    links = links_locked(p);
  }
  if (links.empty()) {
    // Nobody to log out: the client is answered now.
    if (answer != nullptr) answer(cc, nullptr, trn);
    MutexGuard guard(&p->lock);
    p->post_logout_response = nullptr;
  } else if (qe != nullptr) {
    pass_to_partners(cc, qe, links);
  }
  qe_free(qe);
  return 0;
}

KIV_WEAK void proxy_logout_reply(connectorchild_t *cc) {
  if (cc == nullptr || cc->proxyinfo == nullptr) return;
  cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
  std::vector<Link> masters;
  {
    MutexGuard guard(&cc->proxyinfo->lock);
    masters = links_locked(cc->proxyinfo);
  }
  for (const Link &l : masters) {
    connectorchild_t *master = connector_getchild(l.connector, l.instance);
    if (master == nullptr || master->proxyinfo == nullptr) continue;
    post_login_response_t answer = nullptr;
    int trn = 0;
    {
      MutexGuard guard(&master->proxyinfo->lock);
      answer = master->proxyinfo->post_logout_response;
      trn = master->proxyinfo->logout_trn;
      master->proxyinfo->post_logout_response = nullptr;
    }
    if (answer != nullptr) answer(master, nullptr, trn);
  }
}

KIV_WEAK connector_t *proxy_get_for_messageid(connectorchild_t *cc, const vbuf_t *messageid) {
  if (cc == nullptr || cc->proxyinfo == nullptr || messageid == nullptr) return nullptr;
  const slice_t id = slice_from_vbuf(messageid);
  MutexGuard guard(&cc->proxyinfo->lock);
  for (const Link &l : links_locked(cc->proxyinfo)) {
    const vbuf_t *prefix = &l.connector->messageid_prefix;
    const size_t n = vbuf_length(prefix);
    if (n > 0 && n <= id.len && memcmp(vbuf_notnull(prefix), id.ptr, n) == 0) return l.connector;
  }
  return nullptr;
}
