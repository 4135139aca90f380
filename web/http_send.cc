// /bin/send: one message to one or more recipients. The request's parameters are parsed and the
// caller authorized once; sender and recipients are formatted for the connector; one template
// message is prepared (options, text) and handed on for every recipient, a copy for each but the
// last, which takes the template itself. Each recipient gets its result entries: the accepted
// ones their stored ids, the refused ones their codes, with the reply status the worst of them.
// Several recipients are handed on in the completion form (web/http_pending.cc): their saves
// share synced writes, and the request is answered once the last of them is in.
//
// A refusal of the whole request (result -1) has its one entry, or one per recipient when every
// recipient was refused; the connection then closes after the reply. Nothing of a refused
// request reaches a queue.
#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "web/http_send_int.h"
#include "web/httpserver.h"
#include "web/postdata.h"

namespace {

constexpr const char *kFunc = "http_exec_send";
constexpr int kCodeMissing = 2;
constexpr int kCodeBadDest = 8;
constexpr int kCodeBadSource = 9;
constexpr int kCodeNoCredit = 16;
constexpr int kCodeBusy = 17;
constexpr int kReplyRoomPerRecipient = 20;

// An address with a NUL byte (a "%00" in the request) is no address: it would be cut there
// wherever it is used as a C string.
bool holds_nul(const vbuf_t *address) {
  return vbuf_length(address) > 0 && memchr(address->ptr, 0, vbuf_length(address)) != nullptr;
}

// A refusal entry naming the address, a NUL byte shown as the "%00" it was sent as.
void address_refused(http_request_t *req, int code, const char *what, const vbuf_t *address) {
  vbuf_t shown;
  vbuf_init0(&shown);
  for (uint32_t i = 0; i < vbuf_length(address); i++) {
    if (address->ptr[i] == 0) {
      vbuf_append(&shown, "%00");
    } else {
      vbuf_appendbyte(&shown, address->ptr[i]);
    }
  }
  http_request_set_response(req, nullptr, code, slice_from_str(what), &shown,
                            slice_from_str(" not allowed, rejected"));
  vbuf_freeptr(&shown);
}

// The refusal texts of a sender and of a recipient.
void sender_refused(http_request_t *req, const vbuf_t *sender) {
  address_refused(req, kCodeBadSource, "Sender (SOURCEADDR) ", sender);
}

void receiver_refused(http_request_t *req, const vbuf_t *dest) {
  address_refused(req, kCodeBadDest, "Receiver (DESTADDR) ", dest);
}

void warn_credits(connectorchild_t *cc) {
  std::string user, ip;
  {
    MutexGuard guard(&cc->userlock);
    user = cc->username != nullptr ? cc->username : "";
    ip = cc->remoteip != nullptr ? cc->remoteip : "";
  }
  cc_log(cc, XLOG_WARNING, "%s: %s Invalid credits for %s, IP %s.\n", kFunc, cc->nameno,
         user.c_str(), ip.c_str());
}

// The parts of one request that every path releases.
struct SendState {
  postdata_t pd;
  vbuf_t sender;
  QE *qe = nullptr;  // the template until it is handed on
  SendState() {
    postdata_init(&pd);
    vbuf_init0(&sender);
  }
  ~SendState() {
    postdata_destroy(&pd);
    vbuf_freeptr(&sender);
    qe_free(qe);
  }
  SendState(const SendState &) = delete;
  SendState &operator=(const SendState &) = delete;
};

vbuf_t *dest_at(const postdata_t *pd, int i) {
  return static_cast<vbuf_t *>(pbuf_getat(pd->dests, i));
}

// The entries of one recipient's result, and the reply status it leaves.
void answer(http_request_t *req, SendState *s, int i, int rc) {
  switch (rc) {
    case 0: break;
    case kCodeBadDest:
      req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
      receiver_refused(req, dest_at(&s->pd, i));
      break;
    case kCodeBadSource:
      req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
      sender_refused(req, &s->sender);
      break;
    case kCodeNoCredit:
      req->status = HTTP_STATUS_402_PAYMENTREQUIRED;
      warn_credits(req->cc);
      break;
    default:
      req->status = HTTP_STATUS_500_INTERNALSERVERERROR;
      http_send_entry(req, rc, "Message rejected");
      break;
  }
}

// The end of a recipient handed on in the completion form: its stored id, or its refusal.
struct Finisher {
  http_request_t *req;
  SendState *s;
};

void finish_pending(void *arg, int index, int rc, const char *id) {
  const Finisher *f = static_cast<const Finisher *>(arg);
  if (rc == 0) http_request_set_response(f->req, id, 0, slice_from_str("OK"), nullptr, slice_t{});
  answer(f->req, f->s, index, rc);
}

// Hand the template on for every recipient (steps by result, as the reply status says). The
// recipients' saves go in the completion form and share synced writes; every result is in
// before this returns, its entries in the recipients' order. A request for one recipient waits
// for its save as it goes.
void hand_on(http_request_t *req, SendState *s, const std::vector<int> &formatted) {
  connectorchild_t *cc = req->cc;
  const int n = static_cast<int>(formatted.size());
  vbuf_ensurelen(&req->statustext, kReplyRoomPerRecipient * n);
  // One recipient waits for its save itself: the writer wakes a waiting saver directly, one
  // step sooner than a completion.
  int accepted = 0;
  for (int f : formatted) accepted += f == 0 ? 1 : 0;
  Finisher finisher{req, s};
  http_pending_t *pending =
      accepted > 1 ? http_pending_create(cc, finish_pending, &finisher) : nullptr;
  vbuf_t source;
  vbuf_init0(&source);
  for (int i = 0; i < n; i++) {
    vbuf_t *dest = dest_at(&s->pd, i);
    int rc = kCodeBadDest;
    if (formatted[i] == 0) {
      const bool last = i == n - 1;
      QE *qe = s->qe;
      if (last) s->qe = nullptr;  // the template itself goes with the last recipient
      // The hand-off may rewrite the sender (SAT pools): each recipient starts from the same one.
      vbuf_init(&source);
      vbuf_appendbuf(&source, &s->sender);
      int event = CONNECTOR_EVENT_RECEIVE;
      rc = http_handle_received(cc, qe, &source, dest, req, last ? 0 : 1, &event, pending, i);
    }
    if (rc == HTTP_RECEIVE_PENDING) continue;
    http_pending_settle(pending);  // the entries of earlier recipients come first
    answer(req, s, i, rc);
  }
  vbuf_freeptr(&source);
  http_pending_destroy(pending);
}

}  // namespace

int http_exec_send(http_request_t *req) {
  if (req == nullptr || req->ct == nullptr || req->ct->cc == nullptr) return -1;
  connectorchild_t *cc = req->ct->cc;
  req->cc = cc;
  connector_t *c = cc->connector;
  {
    vbuf_t shown;
    vbuf_init0(&shown);
    cc_log(cc, XLOG_DEBUG, "%s: %s url `%s' content type %d\n", kFunc, cc->nameno,
           conf_mask_url(slice_from_vbuf(&req->url), &shown),
           static_cast<int>(req->request_contenttype));
    vbuf_freeptr(&shown);
  }

  if (connectors_totalqueuesizeexceeded(c, req->ct)) {
    req->status = HTTP_STATUS_503_SERVERBUSY;
    http_send_entry(req, kCodeBusy, "Server busy");
    cc_log(cc, XLOG_DEBUG, "%s: %s total queue size exceeded\n", kFunc, cc->nameno);
    return -1;
  }

  SendState s;
  // A request without MSGTYPE (or with 0) takes the connector's default type below.
  s.pd.msgtype = static_cast<ozm_msgtype_t>(0);
  if (!http_request_parse_postdata(cc, req, postdata_add, &s.pd)) {
    http_send_entry(req, kCodeMissing, "Mandatory parameters are missing");
    return -1;
  }

  // The status a refused login leaves is the authorization's own (401, 402). The credit check
  // runs on the default expression of the account's mode (an empty column name; none would skip
  // the check).
  const int auth = http_authorize(cc, req, &s.pd.username, &s.pd.password, &s.pd.impersonated,
                                  &req->username, "");
  if (auth != 0) {
    http_send_entry(req, auth, auth == kCodeNoCredit ? "Out of credits" : "Login failed");
    return -1;
  }

  const int msgtype = s.pd.msgtype != 0 ? static_cast<int>(s.pd.msgtype)
                                        : static_cast<int>(c->default_msgtype);

  vbuf_appendbuf(&s.sender, &s.pd.sourceaddr);
  int forced_source = 0;
  if (holds_nul(&s.sender) ||
      connector_formatsource(cc, &s.sender, msgtype, &forced_source) != 0) {
    sender_refused(req, &s.sender);
    return -1;
  }

  const int ndest = pbuf_size(s.pd.dests);
  if (ndest == 0) {
    http_send_entry(req, kCodeBadDest, "Recipient (DESTADDR) is missing");
    return -1;
  }
  std::vector<int> formatted(static_cast<size_t>(ndest));
  bool any = false;
  for (int i = 0; i < ndest; i++) {
    vbuf_t *dest = dest_at(&s.pd, i);
    formatted[i] = holds_nul(dest) ? kCodeBadDest : connector_formatdest(cc, dest, msgtype);
    cc_log(cc, XLOG_DEBUG2, "%s: %s recipient `%s' result %d\n", kFunc, cc->nameno,
           vbuf_notnull(dest), formatted[i]);
    any = any || formatted[i] == 0;
  }
  if (!any) {
    for (int i = 0; i < ndest; i++) receiver_refused(req, dest_at(&s.pd, i));
    return -1;
  }

  s.qe = connector_createqe(cc);
  if (s.qe == nullptr) {
    http_send_entry(req, kCodeBusy, "Server busy");
    return -1;
  }
  if (vbuf_length(&req->remote_host) > 0)
    qe_option_replace_vbuf(s.qe, OZM_KEY_REMOTEIP, &req->remote_host);
  if (vbuf_length(&req->remote_port) > 0)
    qe_option_replace_vbuf(s.qe, OZM_KEY_REMOTEPORT, &req->remote_port);
  qe_option_replaceint(s.qe, OZM_KEY_MSGTYPE, msgtype);
  if (vbuf_length(&req->username) > 0)
    qe_option_replace_vbuf(s.qe, OZM_KEY_USERNAME, &req->username);

  http_send_values_t v;
  http_send_values_init(&v, req);
  if (http_send_apply_options(req, s.qe, &s.pd, msgtype, &v) != 0) return -1;
  if (http_send_apply_text(req, s.qe, &s.pd, forced_source, &v) != 0) return -1;

  hand_on(req, &s, formatted);
  cc_log(cc, XLOG_DEBUG, "%s: %s exit\n", kFunc, cc->nameno);
  return 0;
}
