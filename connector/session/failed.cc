// The instance side of a failure and the messages it leaves behind: a failure seen on the
// reader thread is parked for the instance's own thread; otherwise the event is logged, counted
// in the ERROR_LIMIT window, and once the limit is reached the instance is closed, its failed
// mail-domain address dropped, and its failed connects counted into a pause of the connector's
// queue or, at MAXFAILEDCONNECTS, a disconnect and a long sleep. Messages that failed through no
// fault of their own go back into the queue (retryornotbusy; a joined message as its parts).
//
// Runs on the instance's own thread. The error window is the instance thread's alone; the
// failed-connect count changes under the instance's threadlock (the reader thread and the login
// reset it too); the current message is taken under the instance's queuelock, the
// reader thread is identified under its readerlock, a mail domain is changed under its lock.
#include <pthread.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/log/errorfilter.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/msgbody.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/proxy.h"

namespace {

// Whether the calling thread is the instance's reader.
bool on_reader_thread(connectorchild_t *cc) {
  mutex_lock(&cc->readerlock);
  const zrtthread_t *reader = cc->readerthread;
  const bool self = reader != nullptr && reader->thread != nullptr &&
                    pthread_equal(*reader->thread, pthread_self()) != 0;
  mutex_unlock(&cc->readerlock);
  return self;
}

bool is_mx(const connector_t *c) {
  return (connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX) != 0;
}

// The name of the instance's mail domain, or null.
const char *domain_name(const connectorchild_t *cc) {
  if (cc->domaininfo == nullptr || vbuf_length(&cc->domaininfo->domainname) == 0) return nullptr;
  return vbuf_tostring(&cc->domaininfo->domainname);
}

// The items of list, which is left empty without freeing them.
int always(void *, const void *) { return 1; }
std::vector<QE *> take_all(pbuf_t *list) {
  std::vector<QE *> items;
  for (int i = 0; i < pbuf_size(list); i++) {
    QE *qe = static_cast<QE *>(pbuf_getat(list, i));
    if (qe != nullptr) items.push_back(qe);
  }
  pbuf_removebyfunc2(list, always, nullptr, PBUF_NOFREE, 1);
  return items;
}

// Drop the address the instance failed on from its mail domain.
void fail_domain_address(connectorchild_t *cc) {
  domaininfo_t *d = cc->domaininfo;
  if (d == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s failing domain %s address %s\n", "connector_handle_failed",
         connector_ccname(cc), vbuf_tostring(&d->domainname),
         cc->remoteip != nullptr ? cc->remoteip : "");
  dns_domainlock(d);
  domain_remove_result(d, &cc->remoteaddr);
  dns_domainunlock(d);
}

}  // namespace

void connector_handle_maxfailed(connectorchild_t *cc) {
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  cc->failedconnects = 0;
  mutex_unlock(&cc->threadlock);
  connector_disconnect(cc);
  cc_setstate(cc, ZRTTHREADSTATE_ERROR);
  const std::string text =
      "maxfailedconnects reached, sleeping for " + std::to_string(cc->maxfailedsleep) + " seconds";
  connector_log(XLOG_INFO, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, text.c_str()));
  if (cc->connector != nullptr) connector_reroute_queue(cc->connector, 0);
  connector_pause(cc, cc->maxfailedsleep);
}

void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int errorcode) {
  constexpr const char *kFunc = "connector_handle_failed";
  if (cc == nullptr) return;
  const proxy_state_t proxy_state = cc_getproxystate(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%x code %d proxy state %d\n", kFunc,
         connector_ccname(cc), static_cast<int>(event), event_flags, errorcode,
         static_cast<int>(proxy_state));
  if (on_reader_thread(cc)) {
    connector_mark_fail(cc, nullptr, cc->lastlevel, event, errorcode);
    cc_log(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", kFunc,
           connector_ccname(cc));
    return;
  }
  if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE)
    connector_log(XLOG_INFO, event, cc, logdata_create2(0, errorcode, domain_name(cc)));

  if (error_filter(cc->error_limit, get_timing_secs(nullptr)) == 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", kFunc, connector_ccname(cc));
    return;
  }
  if (proxy_state != PROXY_STATE_FREE) {
    proxy_disconnect_me(cc);
    return;
  }
  // The failed address leaves the mail domain before the close lets go of the domain.
  const bool outgoing = cc->connector != nullptr && cc->connector->type == 2;
  if (outgoing && (cc->retryflags & CC_RETRY_PAUSE_DOMAIN)) fail_domain_address(cc);
  connector_gentleclose(cc);
  if (!outgoing) return;  // incoming: the peer calls again

  if ((cc->retryflags & CC_RETRY_FAILED) == 0 || (event_flags & CONNECTOR_FAIL_NOCOUNT) != 0)
    return;
  mutex_lock(&cc->threadlock);
  const int failedconnects = ++cc->failedconnects;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG, "%s: %s failedconnects %d currmaxfailedconnects %d\n", kFunc,
         connector_ccname(cc), failedconnects, cc->maxfailedconnects);
  cc_setstate(cc, ZRTTHREADSTATE_ERROR);
  if (cc->maxfailedconnects < 1 || failedconnects < cc->maxfailedconnects)
    connector_pause(cc, cc->retrytime);
  else
    connector_handle_maxfailed(cc);
}

void retryornotbusy(QE *qe, connectorchild_t *cc) {
  if (qe == nullptr) return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const bool retry = (is_mx(c) && (cc->retryflags & CC_RETRY_PAUSE_DOMAIN) != 0) ||
                     (qe->flags & QE_FLAG_PROXY_PARTNER) != 0 || qe_more_ro(qe)->url != nullptr;
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s at %p %s\n", "retryornotbusy", connector_ccname(cc),
         qe_id_s(qe), static_cast<void *>(qe), retry ? "retried" : "not busy");
  // Whatever of it is still queued or written on the instance goes first, so that neither a late
  // response nor the flush of the failed session finds it again once it is back.
  cc_clear_qe_ops(cc, qe);
  if (retry || c == nullptr) {
    connector_retryqe(cc, qe);
    return;
  }
  // A joined message never waits in a queue: its parts go back instead.
  connector_addqe_parts(c, qe);
}

void message_retryornotbusy(pbuf_t *list, connectorchild_t *cc) {
  for (QE *qe : take_all(list)) retryornotbusy(qe, cc);
}

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                               int event_flags, int status) {
  if (cc == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s level %d event %d flags 0x%x status %d\n",
         "connector_update_and_fail", connector_ccname(cc), qe != nullptr ? qe_id_s(qe) : "-",
         level, static_cast<int>(event), event_flags, status);
  connector_update_retries(
      cc, level, event == CONNECTOR_EVENT_SEND ? static_cast<int>(OZM_SMSCOP_SEND) : 0, status);
  if (qe != nullptr) {
    connector_clearcurrent(cc, qe);
  } else {
    mutex_lock(&cc->queuelock);
    qe = cc->qe;
    cc->qe = nullptr;
    mutex_unlock(&cc->queuelock);
  }
  retryornotbusy(qe, cc);
  connector_handle_failed(cc, event, event_flags, status);
}

void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                             int status) {
  if (cc == nullptr) return;
  if (on_reader_thread(cc)) {
    connector_mark_fail(cc, qe, CONNECTOR_LEVEL_CONNECTION, event, status);
    cc_log(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
           "connector_connect_error", connector_ccname(cc));
    return;
  }
  connector_update_and_fail(cc, qe, CONNECTOR_LEVEL_CONNECTION, event, event_flags, status);
}

void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, connector_event_t event,
                                  int event_flags, int status) {
  if (cc == nullptr) return;
  connector_update_retries(cc, CONNECTOR_LEVEL_CONNECTION, 0, status);
  for (QE *qe : take_all(list)) {
    connector_clearcurrent(cc, qe);
    retryornotbusy(qe, cc);
  }
  connector_handle_failed(cc, event, event_flags, status);
}
