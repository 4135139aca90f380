// Start-up of instance threads: after each configuration run every connector gets the instances
// its INSTANCES value asks for, each on a thread of its own, and an incoming connector its
// listening sockets. Listening sockets that cannot be opened yet (the port is in use) do not
// keep the instances from starting: the instance at the accept opens them once it can.
//
// Runs on the daemon's main thread. The listening sockets change under the connector's accept
// lock (connector_t.lock), so the main thread and a retrying instance never open them twice.
// Slots and the instance count change under the connector's childlock (connector_createchild);
// the flag words are read under the flaglock. New threads wait on the start lock before their
// first pass, so an instance may be set up here after its thread was started.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/thread/threadtype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/receive/receive.h"
#include "connector/session/session.h"
#include "message/queuetype.h"

namespace {

constexpr int kTypeIncoming = 1;
constexpr int kTypeOutgoing = 2;
constexpr int kConnTypeTcp = 1;
constexpr int kConnTypeModem = 2;

// Messages still waiting for a route worker when the list goes are released without touching
// their stored copies, so that they are loaded again at the next start.
void unrouted_release(void *qe) { qe_free0(static_cast<QE *>(qe)); }

// The actions every machine created here gets (tests); null: the defaults.
std::atomic<const csm_hooks_t *> machine_hooks{nullptr};

int current_count(connector_t *c) {
  mutex_lock(c->childlock);
  int n = c->current_instances;
  mutex_unlock(c->childlock);
  return n;
}

int slot_count(connector_t *c) {
  mutex_lock(c->childlock);
  int n = pbuf_size(c->children);
  mutex_unlock(c->childlock);
  return n;
}

// A new instance with its thread (and route worker). 0, or -1 after the failure was logged; an
// instance whose thread could not start is retired at once.
int start_one(connector_t *c, int (*body)(void *, void *), const char *fn,
              const char *thread_fail_format) {
  connectorchild_t *cc = connector_createchild(c);
  if (cc == nullptr) return -1;
  if (connector_getflags(c, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM) {
    cc->csm = csm_create(&cc->cond);
    if (const csm_hooks_t *hooks = machine_hooks.load(); hooks != nullptr && cc->csm != nullptr)
      csm_set_hooks(cc->csm, hooks, nullptr);
  }
  if (c->type == kTypeOutgoing && c->conntype == kConnTypeModem && vbuf_length(&c->modem) > 0)
    cc_set_line(cc);
  if (zrtthread_create(body, cc) != 0) {
    cc_log(c->dummychild, XLOG_ERROR, thread_fail_format, fn, c->name);
    connector_childretire(cc);
    return -1;
  }
  if (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_ROUTE_WORKERS) {
    if (connector_start_routeworker(cc) != 0) {
      cc_log(c->dummychild, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n", fn,
             c->name);
      return -1;
    }
  }
  return 0;
}

int start_missing(connector_t *c, int (*body)(void *, void *), const char *fn,
                  const char *thread_fail_format) {
  while (current_count(c) < c->instances)
    if (start_one(c, body, fn, thread_fail_format) != 0) return -1;
  return 0;
}

}  // namespace

void connector_set_csm_hooks(const csm_hooks_t *hooks) { machine_hooks.store(hooks); }

void cc_set_line(connectorchild_t *cc) {
  if (cc == nullptr || cc->FD == nullptr || cc->connector == nullptr) return;
  vbuf_t line;
  vbuf_init0(&line);
  vbuf_append(&line, "/dev/");
  vbuf_appendbuf(&line, &cc->connector->modem);
  mutex_lock(&cc->FD->lock);
  free(cc->FD->line);
  cc->FD->line = strdup(vbuf_tostring(&line));
  mutex_unlock(&cc->FD->lock);
  vbuf_freeptr(&line);
}

int connector_open_listener(connector_t *c) {
  if (c == nullptr || c->type != kTypeIncoming || c->conntype != kConnTypeTcp) return 0;
  if (fdinfo_isopen(&c->fd)) return 0;
  // A connector whose INSTANCES was lowered to 0 has its listener closed: not opened again.
  mutex_lock(c->flaglock);
  const int instances = c->instances;
  mutex_unlock(c->flaglock);
  if (instances <= 0) return -1;
  const char *host = nullptr;
  const vbuf_t *port = nullptr;
  if (c->full_url != nullptr) {
    if (vbuf_length(&c->full_url->host) > 0) host = vbuf_tostring(&c->full_url->host);
    port = &c->full_url->port;
  }
  return tcp_make_listener(host, port, &c->fd) == 0 ? 0 : -1;
}

int connector_register_incoming(connector_t *c) {
  static const char fn[] = "connector_register_incoming";
  if (c == nullptr) return -1;
  xlog(XLOG_DEBUG, "%s: %s enter\n", fn, c->name);
  if (c->type != kTypeIncoming) return -1;
  if (c->instances == 0) {
    mutex_lock(c->lock);
    fdinfo_clear(&c->fd);
    mutex_unlock(c->lock);
    return 0;
  }
  // Running instances open the listener themselves at their next accept (a reload does not wait
  // for the accept lock they hold). Otherwise it is opened here, under that lock; one that cannot
  // be opened yet (a port still in use) leaves the connector registered: its instances try again
  // at every pass of the accept, until it opens.
  // The listener is described here, before the instances start: from then on they own it.
  if (current_count(c) == 0) {
    mutex_lock(c->lock);
    const int listening = connector_open_listener(c);
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&c->fd, &fds);
    mutex_unlock(c->lock);
    xlog(XLOG_DEBUG, "%s: port=%s, fd=%s\n", fn,
         c->full_url != nullptr ? vbuf_notnull(&c->full_url->port) : "", vbuf_notnull(&fds));
    vbuf_freeptr(&fds);
    if (listening != 0)
      cc_log(c->dummychild, XLOG_WARNING,
             "%s: %s cannot listen on port %s yet, trying again every second\n", fn, c->name,
             c->full_url != nullptr ? vbuf_notnull(&c->full_url->port) : "");
  }
  if (start_missing(c, connector_work_incoming, fn,
                    "%s: Could not create thread for connector %s, aborting\n") != 0)
    return -1;
  return 0;
}

int connector_register_outgoing(connector_t *c) {
  static const char fn[] = "connector_register_outgoing";
  if (c == nullptr) return -1;
  xlog(XLOG_DEBUG, "%s: %s enter\n", fn, c->name);
  if (c->type != kTypeOutgoing) return -1;
  return start_missing(c, connector_work_outgoing, fn, "%s: %s Could not create thread, aborting\n");
}

void connector_start_threads(void) {
  static const char fn[] = "connector_start_threads";
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr) continue;
    if (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) continue;
    cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s enter\n", fn, c->name);
    if ((connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_ROUTE_WORKERS) &&
        c->unrouted == nullptr)
      c->unrouted = list_create(LISTTYPE_LL, nullptr, unrouted_release);
    cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s Creating threads for %d children (%d exists)\n", fn,
           c->name, c->instances - current_count(c), slot_count(c));
    int rc = 0;
    if (c->type == kTypeIncoming) {
      rc = connector_register_incoming(c);
    } else if (c->type == kTypeOutgoing) {
      rc = connector_register_outgoing(c);
    } else {
      cc_log(c->dummychild, XLOG_ERROR, "%s: %s Invalid type %d\n", fn, c->name, c->type);
      continue;
    }
    if (rc != 0)
      cc_log(c->dummychild, XLOG_ERROR, "%s: Connector %s could not be registered\n", fn, c->name);
  }
}

int connector_wait_threads_gone(connector_t *c, int msecs) {
  if (c == nullptr) return 0;
  for (int waited = 0;; waited += 10) {
    if (current_count(c) == 0) return 0;
    if (waited >= msecs) return -1;
    xpause(10);
  }
}
