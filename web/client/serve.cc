// The blocking loop of an outgoing HTTP instance (connectors without the state machine, and every
// connector that sends several messages per request): one turn takes a message (or a keyword
// batch), connects when needed, writes the request, reads the reply within IDLETIMEOUT and
// reports the outcome, one request in flight at a time.
//
// The thread owns the loop's records for its whole run: the cookie jar, the list of the batch
// being sent (message records it frees), the request-id buffer, the profiling probe and the
// response. A message taken from the queue is the turn's until it is reported (or handed to a
// batch, to the plug-in road or back to its queue). Batches are shared by every HTTP thread under
// their own lock (batch.cc): a turn holds the one it took until kq_release.
//
// The connection closes after a turn when FORCECLOSE is set, the peer asked for it or answered
// HTTP/1.0, the message had a URL of its own, the request or reply failed, or the instance was
// asked to bounce; the next message connects again.
//
// This file holds the loop alone: a program that defines a loop of this name replaces it.
#include <poll.h>

#include <string>

#include "base/io.h"
#include "base/log/profiling.h"
#include "base/pbuf.h"
#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/ccname.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/queuetype.h"
#include "message/record/messagetype.h"
#include "policy/throttling.h"
#include "web/client/serve_int.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

constexpr const char *kFunc = "http_serve";
constexpr int kTakeOne = QE_MATCH_WAIT;
constexpr int kThrottleSend = 0;
constexpr int kPacketSent = 17;      // event-log detail of a batch request written
constexpr int kPacketAnswered = 33;  // and of its reply

void free_message(void *message) { message_free(static_cast<message_t *>(message)); }

// The records of one run of the loop.
struct serve_records {
  cookiejar_t *jar = cookiejar_create();
  pbuf_t list;  // message_t *, the batch being sent; freed here
  vbuf_t requestid;
  profiling_t probe;
  http_response_t resp;
  int instance_number;

  explicit serve_records(connectorchild_t *cc)
      : instance_number(http_instance_number(connector_ccname(cc))) {
    pbuf_init(&list, 0, 0, free_message);
    vbuf_init0(&requestid);
    profiling_init(&probe);
    http_response_init(&resp);
  }
  ~serve_records() {
    cookiejar_free(jar);
    pbuf_destroy(&list);
    vbuf_freeptr(&requestid);
    profiling_release(&probe);
    http_response_destroy(&resp);
  }
  serve_records(const serve_records &) = delete;
  serve_records &operator=(const serve_records &) = delete;
};

// What one turn sends: a single message or a batch, and how it ends.
struct turn_t {
  QE *qe = nullptr;                // the single message, until reported
  keywordqueue_t *batch = nullptr;  // taken until kq_release
  bool close = false;
  int flags = 0;
  int smscop = 0;
};

bool connected(connectorchild_t *cc) {
  return connector_state_bound_or_connected(cc_getstate(cc)) && cc->FD != nullptr &&
         cc->FD->fd >= 0;
}

// Whether a connection kept from an earlier turn can carry the next request: the peer has
// neither closed it nor sent anything since its last reply (either leaves it out of step). One
// poll without waiting, so that an idle close by the peer costs a new connection, not a failed
// attempt.
bool kept_connection_usable(connectorchild_t *cc) {
  KIVSocket *ref = fd_fb_get(cc->FD);
  if (ref == nullptr) return false;
  struct pollfd p = {ref->fd, POLLIN | POLLRDHUP, 0};
  const bool quiet = ref->fd >= 0 && poll(&p, 1, 0) == 0;
  fd_fb_release(ref);
  return quiet;
}

int smscop_of(const connector_t *c, const QE *qe) {
  const int own = qe != nullptr ? qe_int_get(&qe->smscop, 0) : 0;
  return own > 0 ? own : static_cast<int>(c->smscop);
}

// Connect for the turn (to the message's own URL, else the connector's address). The message is
// the instance's current one meanwhile, so a failure hands it back once through the failure
// path; one that was not handed back goes back to its queue here. False when the turn ends.
bool connect_for(connectorthread_t *ct, turn_t *t) {
  connectorchild_t *cc = ct->cc;
  QE *before = cc_swap_qe(cc, t->qe);
  const int rc = connector_connectqe(ct, t->qe);
  QE *left = cc_swap_qe(cc, before);
  if (rc == 0 && left == t->qe) return true;
  if (left != nullptr) retryornotbusy(left, cc);
  t->qe = nullptr;
  return false;
}

// Step of a single message taken from the queue: its own URL, the plug-ins, and with batches its
// keyword batch. False when the turn ends here (the message is no longer the turn's).
bool take_message(connectorthread_t *ct, turn_t *t, QE *qe, time_t now) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const bool batching = c->messages_per_request > 1;
  // A batch goes to the connector's address: its messages have no address of their own.
  if (!batching && http_own_url_from_dlraddress(cc, qe)) {
    t->close = true;
    t->flags |= HTTP_AFTERSEND_OWNURL;
    if (connected(cc)) connector_disconnect(cc);
  }
  if (connector_plugin_before_send2(cc, qe) != 0) return false;  // failed by the plug-in road
  if (!batching) {
    t->qe = qe;
    return true;
  }
  message_t *message = message_create();
  int status = 0;
  if (message == nullptr || qe_unpack(ct, qe, nullptr, message, &status) != 0) {
    message_free(message);
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0,
                                 status != 0 ? status : 5, nullptr);
    return false;
  }
  message->qe = qe;
  t->batch = kq_add(message, c->messages_per_request, now);
  return t->batch != nullptr;
}

// Write the batch's request; its messages are reported here when the write failed.
int send_batch(connectorthread_t *ct, serve_records *r, turn_t *t) {
  connectorchild_t *cc = ct->cc;
  const int count = pbuf_size(&r->list);
  struct timeval now;
  time_t secs;
  int usecs;
  xgettime2(&secs, &usecs);
  now.tv_sec = secs;
  now.tv_usec = usecs;
  http_batch_requestid(&r->requestid, &now, r->instance_number, http_next_batch_number());
  std::string note = std::string("keyword=") + t->batch->keyword +
                     " requestid=" + vbuf_notnull(&r->requestid);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, cc,
                logdata_create2(kPacketSent, count, note.c_str()));
  const int rc = http_send_arcor(ct, &r->list, r->jar, vbuf_notnull(&r->requestid));
  if (rc != 0) kq_after_send(ct, &r->list, t->smscop, rc, nullptr, t->flags);
  return rc;
}

// Read the reply and report the turn's messages; true when the peer accepted them.
bool read_and_report(connectorthread_t *ct, serve_records *r, turn_t *t, int *loop_rc) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  http_response_clear(&r->resp);
  deadline_t due;
  http_reply_deadline(c, &due);
  const int post_rc = http_read_response(ct, &r->resp, r->jar, &due);
  const int status = http_effective_status(&r->resp, &due);
  const bool read = r->resp.status >= 0;
  if (!read) {
    *loop_rc = r->resp.status;
    r->resp.status = status;  // the batch report shows the status the attempt counts as
  }
  cookiejar_expire(r->jar);
  http_profiling_complete(ct, &r->probe, t->qe);
  bool ok;
  if (t->batch != nullptr) {
    ok = post_rc == 0 && http_status_success(status);
    if (ok) connector_readok(cc);
    kq_after_send(ct, &r->list, t->smscop, status, &r->resp,
                  ok ? HTTP_AFTERSEND_ACCEPTED : t->flags);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, cc,
                  logdata_create2(kPacketAnswered, pbuf_size(&r->list), t->batch->keyword));
  } else {
    QE *qe = t->qe;
    t->qe = nullptr;
    ok = http_report_single(ct, qe, t->smscop, post_rc, status, &r->resp, t->flags);
  }
  if (read && c->subprotocol == SUBPROTOCOL_HTTP_SYNIVERSEHLR)
    http_handle_hlr_syniverse(cc, &r->resp);
  return ok;
}

// Steps after the reply: the DEBUG line, the list emptied, the last operation, bouncing and the
// close, the batch given back, MSGDELAY.
void end_turn(connectorthread_t *ct, serve_records *r, turn_t *t, int loop_rc, int send_rc) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG, "%s: %s turn done, result %d, send result %d, closing %d\n", kFunc,
         connector_ccname(cc), loop_rc, send_rc, t->close ? 1 : 0);
  pbuf_clear(&r->list);
  cc_set_lastop(cc, ct->now.monotonic.tv_sec);
  if (cc_getflags(cc) & CC_FLAG_BOUNCE) {
    cc_log(cc, XLOG_DEBUG, "%s: %s bouncing\n", kFunc, connector_ccname(cc));
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    t->close = true;
  }
  if (t->close && connected(cc)) connector_disconnect(cc);
  if (t->batch != nullptr) kq_release(t->batch);
  t->batch = nullptr;
  if (c->msgdelay > 0) xpause(static_cast<unsigned>(c->msgdelay));
}

// One turn; false when the loop must end.
bool serve_turn(connectorthread_t *ct, serve_records *r) {
  connectorchild_t *cc = ct->cc;
  int dobreak = 0, docontinue = 0;
  ct_update_for_outgoing(ct, &dobreak, &docontinue);
  if (dobreak) return false;
  if (docontinue) return true;
  connector_t *c = cc->connector;
  const time_t now = ct->now.wall.tv_sec;
  turn_t t;
  if (c->messages_per_request > 1) {
    t.batch = kq_extractold(now);
    if (t.batch != nullptr)
      cc_log(cc, XLOG_DEBUG, "%s: %s sending the batch of keyword '%s', %ld seconds old\n", kFunc,
             connector_ccname(cc), t.batch->keyword, static_cast<long>(now - t.batch->first));
  }
  t.close = (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_FORCECLOSE) != 0;
  if (t.batch == nullptr) {
    QE *qe = ct_getqeorwait(ct, kTakeOne, nullptr);
    if (qe == nullptr || !take_message(ct, &t, qe, now)) return true;
  }
  if (connected(cc) && !kept_connection_usable(cc)) {
    cc_log(cc, XLOG_DEBUG, "%s: %s the peer left the kept connection, connecting again\n", kFunc,
           connector_ccname(cc));
    connector_disconnect(cc);
  }
  if (!connected(cc) && !connect_for(ct, &t)) {
    if (t.batch != nullptr) kq_release(t.batch);
    return true;
  }
  throttle_control(c->throttle, kThrottleSend, c->name);
  cookiejar_expire(r->jar);
  t.smscop = smscop_of(c, t.qe);
  int send_rc;
  if (t.batch != nullptr) {
    if (kq_extractfirst(t.batch, &r->list, c->messages_per_request) == 0) {
      kq_release(t.batch);
      return true;
    }
    profiling_start(&r->probe);
    send_rc = send_batch(ct, r, &t);
  } else {
    profiling_start(&r->probe);
    send_rc = http_send(ct, t.qe, t.smscop, r->jar);
    if (send_rc != 0) {
      connector_after_send(ct, t.qe, t.smscop, send_rc, nullptr, t.flags);
      t.qe = nullptr;
    }
  }
  int loop_rc = 0;
  if (send_rc != 0) {
    t.close = true;
  } else {
    if (!read_and_report(ct, r, &t, &loop_rc)) t.close = true;
    if (r->resp.forceclose) t.close = true;
  }
  end_turn(ct, r, &t, loop_rc, send_rc);
  return true;
}

}  // namespace

void http_serve(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return;
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter\n", kFunc, connector_ccname(cc));
  // The thread writes and reads the connection itself; it does not mark itself a reader, since a
  // reader context ends as soon as its socket is closed, and this loop connects on demand.
  ct->flags |= CT_FLAG_WRITER;
  serve_records records(cc);
  while (serve_turn(ct, &records)) {
  }
  if (connected(cc)) connector_disconnect(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s exit\n", kFunc, connector_ccname(cc));
}
