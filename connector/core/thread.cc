// Thread contexts: the record through which one instance thread (writer, reader or both) works,
// with its own read buffers and a snapshot of the instance and connector it serves.
//
// A context belongs to its thread alone and is never locked. The snapshot is taken under the
// locks of what it copies: the instance's threadlock for flags, states, bind type and window;
// the connector's flaglock for the flag words; userlock for the user name; the list locks for the
// operation counts. It is only as fresh as the last ct_update2.
#include <stdlib.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/windowsize.h"

namespace {

const char header_pattern[] = "([^:]+):\\s*(.+)";

}  // namespace

void ct_init(connectorthread_t *ct, connectorchild_t *cc, int flags) {
  if (ct == nullptr) return;
  *ct = connectorthread_t{};
  ct->flags = flags;
  ct->cc = cc;
  vbuf_init0(&ct->username);
  vbuf_init0(&ct->data_read);
  vbuf_init0(&ct->data_read2);
  ct->body = slice_t{};
  pbuf_init(&ct->failures, 0, 0, free);
  matcher_init_regexp(&ct->header_matcher, header_pattern);
  if (cc != nullptr && cc->connector != nullptr && cc->connector->func_ct_init != nullptr)
    cc->connector->func_ct_init(ct);
  ct_update2(ct, 0);
}

connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags) {
  connectorthread_t *ct = static_cast<connectorthread_t *>(malloc(sizeof(connectorthread_t)));
  ct_init(ct, cc, flags);
  return ct;
}

void ct_destroy(connectorthread_t *ct) {
  if (ct == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (cc != nullptr && cc->connector != nullptr && cc->connector->func_ct_cleanup != nullptr)
    cc->connector->func_ct_cleanup(ct);
  vbuf_freeptr(&ct->data_read);
  vbuf_freeptr(&ct->data_read2);
  matcher_destroy(&ct->header_matcher);
  vbuf_freeptr(&ct->username);
  pbuf_destroy(&ct->failures);
  if (ct->protoinfo_free != nullptr && ct->protoinfo != nullptr) ct->protoinfo_free(ct->protoinfo);
  ct->protoinfo = nullptr;
}

void connectorthread_free(connectorthread_t *ct) {
  if (ct == nullptr) return;
  ct_destroy(ct);
  free(ct);
}

void connectorthread_free_ptr(connectorthread_t **ctp) {
  if (ctp == nullptr) return;
  connectorthread_free(*ctp);
  *ctp = nullptr;
}

void ct_reset(connectorthread_t *ct) {
  if (ct == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (cc != nullptr && cc->connector != nullptr && cc->connector->func_ct_reset != nullptr)
    cc->connector->func_ct_reset(ct);
  vbuf_init(&ct->data_read);
  vbuf_init(&ct->data_read2);
  ct->body = slice_t{};
  ct->read_limit_logged = 0;
}

void ct_update2(connectorthread_t *ct, int parts) {
  if (ct == nullptr) return;
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  tv_assign2(&ct->now.wall, secs, usecs);
  get_timing_tv(&ct->now.monotonic);
  ct->next = ct->now.monotonic;
  ct->next.tv_sec += 1;

  connectorchild_t *cc = ct->cc;
  if (cc == nullptr) return;
  connector_t *c = cc->connector;
  if (parts & CT_UPDATE_INSTANCE) {
    mutex_lock(&cc->threadlock);
    ct->state = cc->threadstate;
    ct->reader_state = cc->readerthreadstate;
    ct->cc_flags = cc->flags;
    ct->bindtype = cc->bindtype;
    ct->proxy_state = cc->proxy_state;
    if (cc->wsinfo != nullptr) {
      ct->opsmaxoutstanding = ct->opsmaxpending = cc->wsinfo->ws;
    } else if (c != nullptr) {
      ct->opsmaxoutstanding = c->opsmaxoutstanding;
      ct->opsmaxpending = c->opsmaxpending;
    }
    mutex_unlock(&cc->threadlock);
    if (c != nullptr) {
      mutex_lock(c->flaglock);
      ct->connector_flags[0] = c->flags;
      ct->connector_flags[1] = c->flags2;
      ct->connector_flags[2] = c->flags3;
      mutex_unlock(c->flaglock);
    }
    mutex_lock(&cc->userlock);
    vbuf_set_slice(&ct->username, slice_from_vbuf(&cc->username_buf));
    mutex_unlock(&cc->userlock);
  }
  if (parts & CT_UPDATE_COUNTS) {
    mutex_lock(&cc->opssent_lock);
    ct->opssent = pbuf_size(&cc->opssent);
    mutex_unlock(&cc->opssent_lock);
    mutex_lock(&cc->pending_messages_lock);
    ct->pending_messages = pbuf_size(&cc->pending_messages);
    mutex_unlock(&cc->pending_messages_lock);
    mutex_lock(&cc->pending_replies_lock);
    ct->pending_replies = pbuf_size(&cc->pending_replies);
    mutex_unlock(&cc->pending_replies_lock);
  }
}

void ct_update(connectorthread_t *ct) { ct_update2(ct, CT_UPDATE_INSTANCE | CT_UPDATE_COUNTS); }
