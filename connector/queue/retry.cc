// Retrying an entry after a failed attempt: one more try counted, the instance's hold delay, the
// failover connector and a new route when the target asks for one, then back into a queue; or the
// final failure once MAXTRIES is used up (or the entry may not be retried at all). Also the
// per-connector retry numbers that order retried entries in a list.
//
// Runs on the thread that saw the failure. The instance's connector settings (MAXTRIES, FAILOVER)
// are read under its flaglock; a connector's retry counter is guarded by its retry_offset_lock.
// No lock is held while the entry is terminated or re-queued.
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/routelist.h"

namespace {

constexpr const char *kFunc = "connector_retryqe";

int nparts_of(const QE *qe) { return pbuf_size(qe_more_ro(qe)->parts); }

// What the retry needs of the instance's connector, read in one go.
struct RetrySettings {
  int maxtries = 0;
  std::string failover;
};

RetrySettings settings_of(const connector_t *connector) {
  RetrySettings s;
  if (connector == nullptr) return s;
  mutex_lock(connector->flaglock);
  s.maxtries = connector->qemaxtries;
  slice_t fo = slice_from_vbuf(&connector->failover);
  if (fo.ptr != nullptr) s.failover.assign(fo.ptr, fo.len);
  mutex_unlock(connector->flaglock);
  return s;
}

// Entries that are never retried: a transaction (the client waits for this very attempt), a
// login, and proxied traffic.
bool never_retried(const QE *qe) {
  return qe_int_get(&qe->msgmode, OZM_MESSAGEMODE_NOT_SET) == OZM_MESSAGEMODE_TRANSACTION ||
         qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_LOGIN ||
         (qe->flags & QE_FLAG_PROXY_PARTNER) != 0;
}

// The connector the retried entry goes to: FAILOVER (as redirected) when it names a connector,
// else the instance's own; a REROUTE_ON_FAIL target routes the entry again.
connector_t *retry_target(connectorchild_t *cc, QE *qe, const RetrySettings &s) {
  connector_t *target = cc->connector;
  if (!s.failover.empty()) {
    connector_t *fo = connector_get_by_name_and_len((int)s.failover.size(), s.failover.data(), 0);
    if (fo != nullptr) {
      target = connector_follow_redirect(cc, fo, qe);
      cc_log(cc, XLOG_DEBUG, "%s: %s moving failed message to %s\n", kFunc, connector_ccname(cc),
             connector_name(target));
    }
  }
  if (connector_getflags(target, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REROUTE_ON_FAIL) {
    connector_t *routed = connector_xroute2(cc, qe, 1, nullptr);
    if (routed != nullptr) target = routed;
  }
  return target;
}

}  // namespace

void connector_retryqe(connectorchild_t *cc, QE *qe) {
  if (qe == nullptr) return;
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const RetrySettings s = settings_of(connector);
  const struct timeval delay = cc != nullptr ? cc->holddelay : timeval{0, 0};
  cc_log(cc, XLOG_DEBUG,
         "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n", kFunc,
         connector_ccname(cc), qe_id_s(qe), static_cast<void *>(qe), nparts_of(qe), qe->tries + 1,
         s.maxtries, static_cast<long>(delay.tv_sec), static_cast<long>(delay.tv_usec));

  if (nparts_of(qe) > 0) {
    pbuf_t parts;
    pbuf_init(&parts, 4, 4, PBUF_NOFREE);
    connector_split_joined(qe, &parts);
    for (int i = 0; i < pbuf_size(&parts); i++)
      connector_retryqe(cc, static_cast<QE *>(pbuf_getat(&parts, i)));
    pbuf_destroy(&parts);
    return;
  }

  // Without a connector there is no queue to go back to: the entry ends as if its tries were
  // used up.
  if (connector == nullptr || (s.maxtries > 0 && qe->tries + 1 >= s.maxtries) ||
      never_retried(qe)) {
    if (qe->more != nullptr) qe->more->post_response = nullptr;
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_FAILED, 0,
                           "maxtries reached");
    return;
  }

  connector_queue_delete(cc, qe);
  qe->tries++;
  connector_plugin_result(cc, CONNECTOR_PLUGIN_AFTER_SEND, qe, OZM_STATUS_EXPIRED, nullptr);
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  qe->holduntil.tv_sec = secs;
  qe->holduntil.tv_usec = usecs;
  tv_add(&qe->holduntil, &delay);

  connector_t *target = retry_target(cc, qe, s);
  qe->retry_offset = connector_get_retry_offset(target);
  const int flags3 = connector_getflags(target, CONNECTOR_FLAGS_WORD2);
  routelog_update(qe, OZM_STATUS_QUEUED, connector_name(target),
                  (flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                  (flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
  const int persist = dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0;
  connector_add_to_user(target, qe, persist, 0);
}

int connector_split_joined(QE *qe, pbuf_t *parts) {
  if (qe == nullptr || parts == nullptr || qe->more == nullptr || pbuf_size(qe->more->parts) <= 0)
    return 0;
  qe_more_t *more = qe->more;
  int n = 0;
  for (int i = 0; i < pbuf_size(more->parts); i++) {
    QE *part = static_cast<QE *>(pbuf_getat(more->parts, i));
    if (part == nullptr) continue;
    pbuf_append(parts, part);
    n++;
  }
  // The joined record owns nothing of its parts and has no stored copy of its own to keep.
  pbuf_free_ptr(&more->parts);
  qe_free(qe);
  return n;
}

int64_t connector_get_retry_offset(connector_t *connector) {
  if (connector == nullptr) return 0;
  mutex_lock(connector->retry_offset_lock);
  const int64_t value = ++connector->retry_offset;
  mutex_unlock(connector->retry_offset_lock);
  return value;
}
