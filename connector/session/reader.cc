// The reader thread of a session of the two-thread model and the steps its writer and it share:
// the unbind received, the per-session operation limit, the refresh pause, and the failures the
// reader leaves to the writer.
//
// The reader only reads: a failure it sees is parked in the instance (CC_FLAG_FAILED) and
// processed by the writer's next pass (connector_reader_has_failed). `readerthread` changes under
// the instance's readerlock: set by the reader before anything else, cleared only once the reader
// is DEAD (by cc_closereader, or by the next start of a reader); states, flags and `reader_alive_at` under its threadlock. The reader
// stops when the instance leaves BOUND and CONNECTED, terminates, or its state is set IDLE by the
// writer; a read waits at most a second, so a stop is seen within about one. A bound outgoing
// session's reader reads on for its logout's answer, a little while.
#include <stdlib.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/group/group.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "connector/session/sessions.h"
#include "services/proxy.h"

namespace {

constexpr unsigned kPauseMs = 100;
constexpr int kReadTenths = 10;
constexpr int kLogoutGraceSecs = 2;
constexpr int kOutgoing = 2;  // connector type of an outgoing connector

int pending_replies(connectorchild_t *cc) {
  mutex_lock(&cc->pending_replies_lock);
  int n = pbuf_size(&cc->pending_replies);
  mutex_unlock(&cc->pending_replies_lock);
  return n;
}

bool outstanding(const connectorthread_t *ct) {
  return ct->opssent > 0 || ct->pending_messages > 0 || ct->pending_replies > 0;
}

// The failure of a read that lost the connection: the session is aborted, its message failed.
// A link lost before anything was read counts as a failed connect (parked for the writer).
void read_lost(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  const bool before_first_read = (cc_getflags(cc) & CC_FLAG_JUST_CONNECTED) != 0;
  cc_setflags(cc, CC_FLAG_ABORT);
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  // Null: the current message is taken out under the instance's queuelock.
  connector_update_and_fail(cc, nullptr, CONNECTOR_LEVEL_MESSAGE, CONNECTOR_EVENT_SEND, 0, -2);
  if (before_first_read) connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
}

// Whether the reader must end because the peer closed the socket, nobody having asked it to stop.
bool peer_closed(const connectorthread_t *ct) {
  if (ct->cc_flags & (CC_FLAG_TERMINATE | CC_FLAG_ABORT)) return false;
  if (ct->connector_flags[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_REMOVED) return false;
  return ct->reader_state != ZRTTHREADSTATE_IDLE && cc_socket_closed(ct->cc);
}

// Whether a terminating reader reads on: a bound outgoing session that logs out (its writer
// sends the logout as it ends) keeps its reader for the answer, at most kLogoutGraceSecs after the
// end was first seen, so that the link is not cut under the logout.
bool reads_for_logout(const connectorthread_t *ct, time_t *since) {
  const connector_t *c = ct->cc->connector;
  if (c == nullptr || c->type != kOutgoing || c->func_logout == nullptr ||
      ct->state != ZRTTHREADSTATE_BOUND)
    return false;
  const time_t now = ct->now.monotonic.tv_sec;
  if (*since == 0) *since = now;
  return now - *since < kLogoutGraceSecs;
}

// One pass of the reader: false when it must end. since: when it first saw the end coming.
bool reader_pass(connectorthread_t *ct, time_t *since) {
  static const char fn[] = "connector_reader";
  connectorchild_t *cc = ct->cc;
  ct_update2(ct, CT_UPDATE_INSTANCE | CT_UPDATE_COUNTS);
  mutex_lock(&cc->threadlock);
  cc->reader_alive_at = ct->now.monotonic.tv_sec;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG2, "%s: %s Connector has state 0x%02x and reader state 0x%02x\n", fn,
         cc->nameno, ct->state, ct->reader_state);
  if (!connector_state_bound_or_connected(ct->state) || ct->reader_state == ZRTTHREADSTATE_IDLE)
    return false;
  if (ct_is_terminating(ct)) {
    if (peer_closed(ct)) {
      read_lost(ct);  // as a read that lost the connection
      return false;
    }
    if (!reads_for_logout(ct, since)) return false;
  }
  ct_checkrefresh(ct, 1);
  if (ct->cc_flags & CC_FLAG_LOGOUT) {
    if (ct->pending_replies == 0) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s bounce afterwards\n", fn, cc->nameno);
      cc_setstate(cc, ZRTTHREADSTATE_IDLE);
      return false;
    }
    cc_log(cc, XLOG_DEBUG2, "%s: %s bounce soon\n", fn, cc->nameno);
    xpause(kPauseMs);
    return true;
  }
  if (ct_handle_unbind(ct)) return true;
  connector_t *c = cc->connector;
  if (c == nullptr || c->func_readoperation == nullptr) {
    xpause(kPauseMs);  // a driver without a reader: nothing to read
    return true;
  }
  deadline_t deadline;
  deadline_init(kReadTenths, &deadline);
  int rc = c->func_readoperation(ct, &deadline);
  if (rc == 0) {
    connector_readok(cc);
  } else if (rc == -2) {
    read_lost(ct);
    return false;
  }
  return true;
}

}  // namespace

void connector_start_reader(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (ct->cc_flags & CC_FLAG_ABORT) return;
  if (ct->reader_state != ZRTTHREADSTATE_DEAD || !connector_state_bound_or_connected(ct->state))
    return;
  mutex_lock(&cc->readerlock);
  if (cc_getreaderstate(cc) == ZRTTHREADSTATE_DEAD) {
    // A reader that ended on its own is done with the instance; its handle is the table's.
    cc->readerthread = nullptr;
    cc_setreaderstate(cc, ZRTTHREADSTATE_IDLE);
    if (zrtthread_create(connector_reader, cc) != 0) {
      cc_setreaderstate(cc, ZRTTHREADSTATE_DEAD);
    } else {
      ct->reader_state = ZRTTHREADSTATE_IDLE;
      // The reader records itself first thing; until it has, a stop would not know to wait.
      while (cc->readerthread == nullptr) {
        mutex_unlock(&cc->readerlock);
        xpause(1);
        mutex_lock(&cc->readerlock);
      }
    }
  }
  mutex_unlock(&cc->readerlock);
}

int connector_reader(void *arg, void *thread) {
  static const char fn[] = "connector_reader";
  connectorchild_t *cc = static_cast<connectorchild_t *>(arg);
  if (cc == nullptr) return 1;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter with readerthread %p\n", fn, cc->nameno, thread);
  mutex_lock(&cc->readerlock);
  cc->readerthread = static_cast<zrtthread_t *>(thread);
  mutex_unlock(&cc->readerlock);
  thread_loglevel = connector_get_loglevels(cc->connector, nullptr);
  connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_READER);
  cc_setreaderstate(cc, ZRTTHREADSTATE_CONNECTED);
  time_t terminating_since = 0;
  while (reader_pass(ct, &terminating_since)) {
  }
  fd_abort(cc->FD);
  connectorthread_free(ct);
  cc_log(cc, XLOG_DEBUG, "%s: %s terminating, final states %d/%d flags 0x%02x\n", fn, cc->nameno,
         cc_getstate(cc), ZRTTHREADSTATE_DEAD, cc_getflags(cc));
  proxy_disconnect_me(cc);
  // The last touch of the instance: once DEAD is seen the instance may be freed. The reference
  // in readerthread stays for the one who waits for the reader (cc_closereader), who clears it.
  cc_setreaderstate(cc, ZRTTHREADSTATE_DEAD);
  return 1;
}

int ct_handle_unbind(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  // Set by the protocol's reader under the instance's threadlock.
  mutex_lock(&cc->threadlock);
  const int unbind = cc->unbindreceived;
  mutex_unlock(&cc->threadlock);
  if (!unbind) return 0;
  ct_update2(ct, CT_UPDATE_INSTANCE | CT_UPDATE_COUNTS);
  const int replies = pending_replies(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n",
         "ct_handle_unbind", cc->nameno, unbind, replies, cc_getproxystate(cc),
         cc_getproxyflags(cc));
  if (replies == 0) {
    cc_setreaderstate(cc, ZRTTHREADSTATE_IDLE);
    cc_setbindtype(cc, BINDTYPE_RX);
    cc_setstate(cc, ZRTTHREADSTATE_IDLE);
    mutex_lock(&cc->threadlock);
    cc->unbindreceived = 0;
    mutex_unlock(&cc->threadlock);
    connector_logout(cc);
  } else {
    xpause(kPauseMs);
  }
  return 1;
}

int connector_check_max_ops(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  const int limit = cc->connector->opsmaxpersession;
  if (limit <= 0 || cc->nopssentsession < limit) return 0;
  ct_update2(ct, CT_UPDATE_COUNTS);
  if (outstanding(ct)) return 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s max operations for session exceeded\n", "connector_check_max_ops",
         cc->nameno);
  connector_gentleclose(cc);
  return 1;
}

void ct_checkrefresh(connectorthread_t *ct, int isreader) {
  if (ct == nullptr || ct->cc == nullptr) return;
  if (connector_checkrefresh(ct->cc, isreader)) ct_update(ct);
}

int connector_reader_has_failed(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  if (!(ct->cc_flags & CC_FLAG_FAILED)) return 0;
  if (ct_isfailed(ct) == 0) return 0;
  while (pbuf_size(&ct->failures) > 0) {
    cc_failure_t *f = static_cast<cc_failure_t *>(pbuf_extractfirst(&ct->failures));
    if (f == nullptr) {
      pbuf_compress(&ct->failures);
      continue;
    }
    cc_log(cc, XLOG_DEBUG, "%s: %s event=%d, status=%d\n", "connector_reader_has_failed",
           cc->nameno, (int)f->event, f->status);
    connector_update_and_fail(cc, f->qe, f->level, f->event, f->flags, f->status);
    free(f);
  }
  mutex_lock(&cc->threadlock);
  cc->failedstatus = 0;
  cc->failedqe = nullptr;
  mutex_unlock(&cc->threadlock);
  return 1;
}
