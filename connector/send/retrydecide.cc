// The retry decision: the retry scheme applied to a failure sets the instance's retry state
// (connector_update_retries), and after a failed operation on a message that state says whether
// the message is tried again (connector_retryqe) or ends FAILED, and what happens to the instance
// (its failure handled, or its mail domain paused).
//
// Runs on the thread that saw the failure; the retry state it leaves on the instance is read right
// after it, on the same thread. The connector's settings and rule list are read under its
// flaglock (a reload swaps them under it); its holduntil is raised under its reroutelock.
#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/list.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/msgbody.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

#define KIV_WEAK __attribute__((weak))

namespace {

constexpr const char *kFunc = "connector_retry_or_terminate";

// What a decision needs of the connector, read in one go.
struct Defaults {
  int retrytime = 0, maxfailedconnects = 0, maxfailedsleep = 0;
  bool mx = false, outgoing = false;
  connector_func_update_retries_t hook = nullptr;
};

int match_rule(void *item, const void *key) {
  return connector_match_retryinfo(static_cast<const retryinfo_t *>(item),
                                   static_cast<const retryinfo_t *>(key));
}

// The connector's defaults, and the first rule for the key copied into *rule (false: none).
bool read_connector(connector_t *c, const retryinfo_t *key, Defaults *d, retryinfo_t *rule) {
  mutex_lock(c->flaglock);
  d->retrytime = c->retrytime;
  d->maxfailedconnects = c->maxfailedconnects;
  d->maxfailedsleep = c->maxfailedsleep;
  d->mx = (c->flags & CONNECTOR_FLAG_ADDRESS_MX) != 0;
  d->outgoing = c->type == 2;
  d->hook = c->func_update_retries;
  const auto *found =
      static_cast<const retryinfo_t *>(list_search(c->retryscheme, match_rule, key));
  if (found != nullptr) *rule = *found;
  mutex_unlock(c->flaglock);
  return found != nullptr;
}

// Hold the connector's queue until now (monotonic) plus delay; the hold is never shortened.
void hold_connector(connector_t *c, const struct timeval *delay) {
  struct timeval until;
  get_timing_tv(&until);
  tv_add(&until, delay);
  connector_raise_hold(c, &until);
}

}  // namespace

namespace {

// Steps 1-3 of the decision: the instance's retry state from the first matching rule, else the
// connector's defaults and the driver's classification. Whether the connector is MX and
// outgoing goes to *d.
void compute_retries(connectorchild_t *cc, int level, int command, int error, Defaults *out) {
  connector_t *c = cc->connector;
  cc->retryflags = 0;
  cc->holddelay = timeval{0, 0};
  cc->lastlevel = level;
  cc->lastcommand = static_cast<ozm_operation_t>(command);
  cc->lasterror = error;

  retryinfo_t key{};
  key.level = level;
  key.command_low = key.command_high = command;
  key.error_low = key.error_high = error;
  Defaults d;
  retryinfo_t rule{};
  const bool found = read_connector(c, &key, &d, &rule);

  if (level == CONNECTOR_LEVEL_CONNECTION) {
    cc->retryflags =
        d.mx ? CC_RETRY_REQUEUE | CC_RETRY_PAUSE_DOMAIN : CC_RETRY_REQUEUE | CC_RETRY_FAILED;
    cc->holddelay.tv_sec = d.retrytime;
  }
  if (found) {
    cc->retrytime = rule.retrytime;
    cc->maxfailedconnects = rule.connects;
    cc->maxfailedsleep = rule.maxsleep;
    cc->holddelay = rule.holddelay;
    cc->retryflags = rule.flags;
    cc_log(cc, XLOG_DEBUG,
           "%s: %s Using retry values for command %d..%d on level %d, error %d..%d "
           "holddelay=%ld.%06ld flags=%d\n",
           "connector_update_retries", connector_ccname(cc), rule.command_low, rule.command_high,
           rule.level, rule.error_low, rule.error_high, static_cast<long>(rule.holddelay.tv_sec),
           static_cast<long>(rule.holddelay.tv_usec), rule.flags);
  } else {
    cc->retrytime = d.retrytime;
    cc->maxfailedconnects = d.maxfailedconnects;
    cc->maxfailedsleep = d.maxfailedsleep;
    cc->holddelay = timeval{d.retrytime, 0};
    if (d.hook != nullptr) {
      d.hook(cc, level, command, error);
    } else {
      cc_log(cc, XLOG_DEBUG,
             "%s: %s Using default retry values for command %d (0x%x) on level %d, error %d "
             "(0x%x) retryflags=%d\n",
             "connector_update_retries", connector_ccname(cc), command, command, level, error,
             error, cc->retryflags);
    }
  }

  *out = d;
}

}  // namespace

void connector_retries_compute(connectorchild_t *cc, int level, int command, int error) {
  if (cc == nullptr || cc->connector == nullptr) return;
  Defaults d;
  compute_retries(cc, level, command, error, &d);
}

void connector_update_retries(connectorchild_t *cc, int level, int command, int error) {
  if (cc == nullptr || cc->connector == nullptr) return;
  connector_t *c = cc->connector;
  Defaults d;
  compute_retries(cc, level, command, error, &d);
  if (!d.mx) {
    if (level == CONNECTOR_LEVEL_CONNECTION && d.outgoing &&
        (cc->holddelay.tv_sec > 0 || cc->holddelay.tv_usec > 0))
      hold_connector(c, &cc->holddelay);
  } else if ((cc->retryflags & CC_RETRY_PAUSE_DOMAIN) && cc->domaininfo != nullptr) {
    dns_pause(cc->domaininfo);
  }
}

KIV_WEAK void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, ozm_operation_t operation,
                                           connector_event_t event, int event_flags, int status,
                                           const char *errortext) {
  if (qe == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s operation %d event %d flags 0x%x status %d\n", kFunc,
         connector_ccname(cc), qe_id_s(qe), static_cast<int>(operation), static_cast<int>(event),
         event_flags, status);
  connector_update_retries(cc, CONNECTOR_LEVEL_MESSAGE, operation, status);
  // Without a connector no scheme applies: nothing is retried.
  const int retryflags = cc != nullptr && cc->connector != nullptr ? cc->retryflags : 0;
  cc_log(cc, XLOG_DEBUG2, "%s: %s retryflags 0x%x\n", kFunc, connector_ccname(cc), retryflags);

  if (status > 0) qe_option_replaceint(qe, OZM_KEY_REASON, status);
  if (errortext != nullptr && errortext[0] != 0)
    qe_option_replace(qe, OZM_KEY_REASONTEXT, errortext);

  if ((retryflags & CC_RETRY_REQUEUE) == 0 || (qe->flags & QE_FLAG_PROXY_PARTNER) != 0) {
    // The caller's flags are about the instance's failure; only a quiet end is kept.
    connector_terminateqe2(cc, qe, event, event_flags & CONNECTOR_TERMINATE_QUIET,
                           OZM_STATUS_FAILED, status, errortext);
  } else {
    connector_log_qe(cc, event, qe, logdata_create2(0, status, errortext));
    connector_retryqe(cc, qe);
  }

  if (retryflags & CC_RETRY_FAILED)
    connector_handle_failed(cc, event, event_flags, status);
  else if ((retryflags & CC_RETRY_PAUSE_DOMAIN) && cc->domaininfo != nullptr)
    dns_pause(cc->domaininfo);
}
