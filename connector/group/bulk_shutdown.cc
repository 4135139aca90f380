// Ending the instance threads of one connector type at shutdown (outgoing first, then incoming),
// and the count of instances still alive.
//
// A connector whose threads do not end within the attempts stays allocated: it leaves the
// registry's list for a list of its own that is never freed, so the release of the registry that
// follows the shutdown cannot free memory that those threads still use. Instances are walked under
// their connector's childlock.
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/session/session.h"

namespace {

constexpr int kAttempts = 60;
constexpr int kAttemptPauseMs = 250;

// Connectors kept for threads that outlived the shutdown; never freed.
pbuf_t *leftover_connectors = nullptr;

bool has_proxies(const connector_t *c) {
  return c->proxies != nullptr && pbuf_size(&c->proxies->entries) > 0;
}

// Connectors of the type whose proxy configuration matches; others are logged as skipped.
std::vector<connector_t *> matching(int type, int isproxy, bool log) {
  std::vector<connector_t *> out;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || c->type != type) continue;
    if ((isproxy != 0) != has_proxies(c)) {
      if (log)
        cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n",
               "connector_shutdownbytype", c->name, isproxy, (void *)c->proxies);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

int count_alive(connector_t *c) {
  int alive = 0;
  mutex_lock(c->childlock);
  for (int i = 0; i < pbuf_size(c->children); i++)
    cc_countalive(pbuf_getat(c->children, i), &alive);
  mutex_unlock(c->childlock);
  return alive;
}

// Move the connector out of the registry's list so that nothing frees it.
void keep_for_leftover_threads(connector_t *c, int alive) {
  cc_log(c->dummychild, XLOG_INFO, "%s: Connector %s keeps %d running thread%s, not freed\n",
         "connector_shutdownbytype", c->name, alive, alive == 1 ? "" : "s");
  if (leftover_connectors == nullptr) leftover_connectors = pbuf_create(4, 4, PBUF_NOFREE);
  pbuf_append(leftover_connectors, c);
  pbuf_remove(connectors, c);  // the registry's list does not own its connectors
}

}  // namespace

void cc_countalive(void *item, void *arg) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  int flags = cc->flags;
  thread_state_t state = cc->threadstate;
  thread_state_t reader = cc->readerthreadstate;
  mutex_unlock(&cc->threadlock);
  mutex_lock(&cc->readerlock);
  bool referenced = cc->readerthread != nullptr;
  mutex_unlock(&cc->readerlock);
  // A reader that ended but is still referenced is joined first.
  if (referenced && reader == ZRTTHREADSTATE_DEAD) {
    cc_closereader(cc);
    mutex_lock(&cc->readerlock);
    referenced = cc->readerthread != nullptr;
    mutex_unlock(&cc->readerlock);
  }
  auto running = [](thread_state_t s) {
    return s != ZRTTHREADSTATE_NULL && s != ZRTTHREADSTATE_DEAD;
  };
  bool alive = running(state) || running(reader) || referenced;
  cc_log(cc, XLOG_DEBUG2, "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x%s\n",
         "cc_countalive", cc->nameno, state, reader, flags, alive ? " -> alive" : "");
  if (!alive) return;
  if (arg != nullptr) ++*static_cast<int *>(arg);
  cc_signalone(cc, nullptr);
}

bool connector_shutdownbytype(int type, int isproxy) {
  static const char fn[] = "connector_shutdownbytype";
  xlog(XLOG_DEBUG, "%s: Closing threads of type %d\n", fn, type);
  for (connector_t *c : matching(type, isproxy, true)) {
    mutex_lock(c->childlock);
    for (int i = 0; i < pbuf_size(c->children); i++)
      cc_signalone(pbuf_getat(c->children, i), nullptr);
    mutex_unlock(c->childlock);
  }
  xpause(kAttemptPauseMs);
  xlog(XLOG_DEBUG, "%s: Check if any threads remain...\n", fn);

  bool any_alive = false;
  int remaining = 0;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    remaining = 0;
    connector_t *busy = nullptr;
    for (connector_t *c : matching(type, isproxy, false)) {
      remaining = count_alive(c);
      if (remaining > 0) {
        busy = c;
        break;
      }
    }
    if (busy == nullptr) break;
    any_alive = true;
    cc_log(busy->dummychild, attempt == kAttempts ? XLOG_INFO : XLOG_DEBUG,
           "%s: Connector %s has %d threads still active\n", fn, busy->name, remaining);
    xpause(kAttemptPauseMs);
  }

  if (remaining > 0) {
    xlog(XLOG_INFO, "%s: Leftover threads: %d or more\n", fn, remaining);
    for (connector_t *c : matching(type, isproxy, false))
      if (int alive = count_alive(c); alive > 0) keep_for_leftover_threads(c, alive);
  }
  xlog(XLOG_DEBUG, "%s: exit\n", fn);
  return any_alive;
}
