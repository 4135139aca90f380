// The core entry points of the connector framework: the registry of connectors, connectors and
// their instances, thread contexts, the log decisions, instance flags and states, the lookup of
// a connector by name, and the services the drivers call.
//
// The registry changes on the main thread (configuration runs and shutdown). A connector's
// instances are created, retired and walked under its childlock; instance flags, states and the
// bind type change under the instance's threadlock, the in-use counts under the connector's
// registerlock, the two log levels under its log_lock (each read alone with one atomic load), the
// logged-in user under the instance's userlock. A thread context is its thread's own and takes no
// lock.
#ifndef KIV_CONNECTOR_CORE_CORE_H
#define KIV_CONNECTOR_CORE_CORE_H

#include <stdbool.h>

#include "base/list.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "policy/accesstype.h"

// PROXY / PROXYRAW partners of a connector.
struct proxyconfig_s {
  int next;        // round-robin position of the partner used next (guarded by lock)
  int flags;       // 2 load balance, 4 several partners without it, 8 raw, 0x10 multi
  mutex_t lock;
  pbuf_t entries;  // the partners, owned
};

// ---- registry ----

extern pbuf_t *connectors;     // every connector, in creation order
extern tree_t *connector_tree;  // name -> connector_t *

// Create the registry (idempotent).
void connectors_init(void);
void connector_add(connector_t *connector);
// The connector of that name, or null.
connector_t *connector_find(slice_t name);
// At shutdown: every instance goes to deathrow, the listening sockets close; frees the tree.
void connectors_clear(void);
// Free every connector and the registry.
void connectors_free(void);

// Install the name lookups of the message store, the route targets and the instance log
// decisions.
void connector_install_hooks(void);

// ---- connectors ----

connector_t *connector_create(const char *name);
void connector_clear(connector_t *connector, int everything);
void connector_free(connector_t *connector);
void connector_free_ptr(connector_t **connectorp);
// Release the connector's loadable driver; the second argument is ignored.
void connector_unload_plugins(connector_t *connector, void *unused);

connectorchild_t *connector_getchild(connector_t *connector, int n);
void connector_get_children(connector_t *connector, pbuf_t *out);
connectorchild_t *connector_getdummychild(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
const char *connector_name(const connector_t *connector);
const char *connector_getprotocolstr(int protocol);
// The name of an instance state ("" for unnamed values).
const char *connector_getstatestr(int state);
void connector_retryscheme_destroy(list_t *list);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);

// ---- instances ----

connectorchild_t *connectorchild_create(connector_t *connector, int instance);
// Take the first free slot of children; the instance starts IDLE.
connectorchild_t *connector_createchild(connector_t *connector);
// The instance thread's exit: out of its slot, onto deathrow (once: an instance the shutdown
// already moved there stays as it is).
void connector_childexit(connectorchild_t *cc);
// The thread's last step with its instance: connector_childexit and the state DEAD in one hold of
// the childlock; the thread must not touch the instance afterwards.
void connector_childretire(connectorchild_t *cc);
void connectorchild_destroy(void *cc);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
void cc_new_connection(connectorchild_t *cc, int fd);
int cc_trninc(connectorchild_t *cc);
void proxy_clear(proxyconfig_t *config);
protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *p);

// ---- thread contexts ----

void ct_init(connectorthread_t *ct, connectorchild_t *cc, int flags);
connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **ctp);
void ct_destroy(connectorthread_t *ct);
void ct_reset(connectorthread_t *ct);
// Parts of ct_update2.
#define CT_UPDATE_INSTANCE 0x1
#define CT_UPDATE_COUNTS 0x2
void ct_update2(connectorthread_t *ct, int parts);
void ct_update(connectorthread_t *ct);

// ---- log decisions ----

// The connector's level (1 for no connector), and its DLR level in *dlr_level when asked: the two
// are read together under log_lock, the level alone with one atomic load.
int connector_get_loglevels(connector_t *connector, int *dlr_level);
// Change both levels (under log_lock; the log decisions read them without it).
void connector_set_loglevels(connector_t *connector, int loglevel, int dlr_level);
int connector_logcheck(connector_t *connector, int flags);
int connectorchild_logcheck(connectorchild_t *cc, int flags);
int connectorinfo_logcheck(connectorinfo_t *info, int flags);
// Log a line about an instance through its connector's log decision.
void cc_log(connectorchild_t *cc, int flags, const char *format, ...) XLOG_PRINTF(3, 4);

// The decision cc_log makes, made before its arguments are evaluated: the thread's level test
// (xlog_level_passes), else the level of the instance's connector (its DLR level for DLR lines),
// read with one atomic load as connector_logcheck reads it. Never stricter than cc_log's own.
static inline int cc_log_passes(const connectorchild_t *cc, int flags) {
  if (xlog_level_passes(flags)) return 1;
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr) return 0;
  const int *level = (flags & XLOG_FAC_MASK) == XLOG_FAC_DLR ? &c->dlr_loglevel : &c->loglevel;
  return __atomic_load_n(level, __ATOMIC_RELAXED) >= (flags & XLOG_LEVEL_MASK);
}

// cc_log(cc, flags, format, ...) as written at every call: the decision first, so a line that is
// not written costs no evaluation of its arguments. cc and flags are evaluated once.
#define cc_log(cc, flags, ...)                                                    \
  ({                                                                              \
    connectorchild_t *const cc_log_cc_ = (cc);                                    \
    const int cc_log_flags_ = (flags);                                            \
    if (cc_log_passes(cc_log_cc_, cc_log_flags_))                                 \
      (cc_log)(cc_log_cc_, cc_log_flags_, __VA_ARGS__);                           \
  })

// ---- instance flags and states ----

int cc_setflags(connectorchild_t *cc, int bits);
int cc_clearflags(connectorchild_t *cc, int bits);
int cc_getflags(connectorchild_t *cc);
int cc_is_paused(connectorchild_t *cc);
int cc_testandclear(connectorchild_t *cc);
int cc_testandclear_reader(connectorchild_t *cc);
// Non-zero (the number taken) when the context saw the failed flag: every failure parked on the
// instance moves to ct->failures and the flag is cleared.
int ct_isfailed(connectorthread_t *ct);
int connector_shouldterminate(connectorchild_t *cc);
void cc_signalreader(connectorchild_t *cc);
void cc_signalone(void *cc, void *arg);

thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notify);
void cc_setstate(connectorchild_t *cc, thread_state_t state);
int cc_setidle(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
void cc_setbindtype(connectorchild_t *cc, int bindtype);

// A failure seen on a thread that must not handle it, parked for the instance thread.
typedef struct cc_failure_s {
  int level;
  connector_event_t event;
  int flags;
  int status;
  QE *qe;
} cc_failure_t;

void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status);

void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

slice_t connector_get_dlr_route(connector_t *connector, QE *qe, const char **reason);
// The general ROUTEDLR, set by each configuration run (the text is kept for the process's life).
void connector_set_global_routedlr(slice_t route);
// Copy the logged-in user's routes into the message: AUROUTE and ROUTESAT when the user has them;
// AUROUTELIST is the user's routing file or deleted, so that a routing file named on a message
// always comes from an account, never from a peer, an import or a plug-in.
void cc_set_au_routes(connectorchild_t *cc, QE *qe);

// ---- lookup by name (core/lookup.cc) ----

// The connector of that name (trailing blanks ignored), or null for an empty name or none; one
// removed by a reload only with bit 0x1 of find_gone.
connector_t *connector_get_by_name_and_len(int length, const char *name, int find_gone);
// Null name gives null; any non-zero find_gone counts as 1.
connector_t *connector_getbyname2(const char *name, int find_gone);
connector_t *connector_getbyname(const char *name);
connector_t *connector_getbyname_vbuf(const vbuf_t *name, int find_gone);

// ---- services for the drivers (core/services.cc, core/services_delete.cc) ----

typedef struct dlr_messageinfo_s dlr_messageinfo_t;

// Attach a logged-in access user to the instance (the instance takes the caller's reference); a
// user attached before is given back first, as at logout.
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
// The code to give a client whose messages this proxied session forwards: unchanged between
// partners of one protocol, mapped between SMPP and UCP (with the map's text in errortext, which
// is emptied first), else defcode.
int connector_proxied_error(connectorchild_t *cc, int code, int defcode, vbuf_t *errortext);
// End the queued message with that id as DELETED, wherever it waits. With a logged-in user only
// that user's messages are found, unless the user has administrator permission.
void connector_delete_qe(connectorchild_t *cc, const char *id);
// A new DELETE message that forwards a cancel for a stored message to the connector it went out
// on; without source when both ton and npi are negative.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, const dlr_messageinfo_t *info,
                                      int ton, int npi);
// The strcmp order of two connectors' names: the comparator of pbuf_sort and qsort, each argument
// pointing to a connector_t * slot (a null slot or connector sorts as an empty name).
int connector_order_by_name(const void *a, const void *b);

#endif  // KIV_CONNECTOR_CORE_CORE_H
