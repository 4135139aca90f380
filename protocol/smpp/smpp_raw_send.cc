// Sending on a proxied SMPP session: a raw entry's PDU goes out as it came, but for its sequence
// number. A request takes this session's next number and, when its answer must find the way back,
// the transaction map records {the number on the session it came from, that session's link}
// under the number it goes out with. A client's bind is not passed on: the partner session binds
// with its connector's own credentials, and the client is answered from that bind's result.
//
// Runs on the sending instance's thread; the transaction map is changed under the proxy
// information's lock, held only around the store.
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "smpp_send_raw";
constexpr int kOutgoing = 2;

bool is_bind(uint32_t id) {
  return id == SMPP_OP_BIND_RECEIVER || id == SMPP_OP_BIND_TRANSMITTER ||
         id == SMPP_OP_BIND_TRANSCEIVER;
}

// Record where the answer to the request sent as newtrn goes; takes the link.
void map_request(connectorchild_t *cc, int newtrn, int origtrn, proxyentryinfo_t *link) {
  proxyinfo_t *p = cc->proxyinfo;
  if (p == nullptr) {
    proxyentryinfo_free(link);
    return;
  }
  proxytrninfo_t *info = proxytrninfo_create(origtrn, link);
  proxytrninfo_t *old = nullptr;
  {
    MutexGuard guard(&p->lock);
    int vlen = 0;
    const void *v = tcmapget(p->trnmap, &newtrn, sizeof newtrn, &vlen);
    if (v != nullptr && vlen == static_cast<int>(sizeof old)) memcpy(&old, v, sizeof old);
    tcmapput(p->trnmap, &newtrn, sizeof newtrn, &info, sizeof info);
  }
  if (old != nullptr) {
    cc_log(cc, XLOG_DEBUG, "%s: %s clearing old proxytrninfo for key %d with trninfo at %p\n",
           kFunc, cc->nameno, newtrn, static_cast<void *>(old));
    proxytrninfo_free(old);
  }
  cc_log(cc, XLOG_DEBUG,
         "%s: %s saving mapping from %d to %d and target %s,%d with trninfo at %p\n", kFunc,
         cc->nameno, newtrn, origtrn, link != nullptr ? connector_name(link->connector) : "",
         link != nullptr ? link->instance : -1, static_cast<void *>(info));
}

// A login reply for a partner already bound: its bind was accepted before this client's.
void reply_bound(connectorchild_t *cc) {
  QE *reply = qe_create();
  if (reply == nullptr) return;
  qe_option_addint(reply, OZM_KEY_MSGTYPE, OZM_MSGTYPE_RAW);
  qe_option_addint(reply, OZM_KEY_STATUS, 0);
  proxy_login_reply(cc, reply, 0);
}

}  // namespace

int smpp_send_raw(connectorthread_t *ct, qepdu_t **qepdup, int maptrn) {
  if (ct == nullptr || ct->cc == nullptr || qepdup == nullptr || *qepdup == nullptr) return 0;
  if (ct->proxy_state == 0) return 0;
  connectorchild_t *cc = ct->cc;
  qepdu_t *pdu = *qepdup;
  QE *qe = pdu->qe;
  int pflags = cc_getproxyflags(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s enter state %d proxy state %d flags 0%02x qe->op at %p\n", kFunc,
         cc->nameno, static_cast<int>(ct->state), static_cast<int>(ct->proxy_state), pflags,
         qe != nullptr && qe->more != nullptr ? qe->more->op : nullptr);
  bool bound_before = ct->state == ZRTTHREADSTATE_BOUND;
  if (!bound_before && cc->connector != nullptr && cc->connector->type == kOutgoing &&
      (pflags & PROXY_FLAG_BIND_PENDING) == 0) {
    // A partner session binds with its connector's own credentials before anything passes.
    cc_setproxyflag(cc, PROXY_FLAG_BIND_PENDING);
    const int bindtype = cc_getbindtype(cc);  // the client's, when it asked for one
    if (bindtype > 0) ct->bindtype = bindtype;
    (void)smpp_login(ct, nullptr);
  }
  if (qe == nullptr) return 0;
  const slice_t head = qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_HEADER);
  if (head.ptr == nullptr || head.len != SMPP_HEADER_SIZE) return 0;
  slice_t body = qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_BODY);
  if (body.ptr == nullptr) body = slice_t{0, ""};
  smpp_header_t header;
  smpp_parse_header(head.ptr, &header);
  header.datalen = static_cast<int32_t>(body.len);
  const uint32_t cmd = header.command_id;
  const bool request = (cmd & SMPP_RESPONSE_BIT) == 0;
  cc_log(cc, XLOG_DEBUG,
         "%s: %s sending raw data for qe %s with body length %d from qepdu at %p in state %d\n",
         kFunc, cc->nameno, qe_id_s(qe), static_cast<int>(body.len), static_cast<void *>(pdu),
         static_cast<int>(ct->state));
  if (request)
    cc_log(cc, XLOG_DEBUG, "%s: %s sending op %x\n", kFunc, cc->nameno, cmd);
  else
    cc_log(cc, XLOG_DEBUG, "%s: %s sending op %x with status %d\n", kFunc, cc->nameno, cmd,
           header.command_status);

  if (is_bind(cmd)) {
    qe->op_after_unlock = QE_OP_AFTER_SEND;
    if (bound_before) reply_bound(cc);
    return 1;
  }
  const int status = header.command_status;
  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(status == 0 ? 1 : 0, status));
  if (cmd == SMPP_OP_UNBIND)
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(1, 0));

  if (request) {
    const int origtrn = header.trn;
    header.trn = cc_trninc(cc);
    if (maptrn) {
      qe_more_t *more = qe_more(qe);
      proxyentryinfo_t *link = nullptr;
      if (more != nullptr) {
        link = static_cast<proxyentryinfo_t *>(more->entryinfo);
        more->entryinfo = nullptr;
      }
      map_request(cc, header.trn, origtrn, link);
    }
  }
  *qepdup = nullptr;
  const smpp_op_t *decoded =
      qe->more != nullptr ? static_cast<const smpp_op_t *>(qe->more->op) : nullptr;
  smpp_pdudump2(cc, &header, decoded, 0, pdu->flags);
  (void)smpp_push_record(ct, &header, static_cast<int>(body.len), body.ptr, pdu);
  return 1;
}

int smpp_login_raw(connectorthread_t *ct, QE *qe) {
  if (ct == nullptr || qe == nullptr) return 0;
  const slice_t head = qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_HEADER);
  if (head.ptr == nullptr) return 0;
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe;
  const int rc = smpp_send_raw(ct, &pdu, 0);
  qepdu_free(pdu);
  return rc;
}
