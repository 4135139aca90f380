// What happens once the reply to the pending request is done on the state machine road: the
// profiling line, the PDU-log entry, the dialect's interpretation, the message reported to the
// framework (connector_after_send) with the outcome flags, a Syniverse HLR answer handed to the
// delivery-report road, and the machine told that the response came (and to close when the
// connection is not to be kept).
//
// Outcome: a reply that could not be read whole (closed, past a cap or past its deadline) counts
// as 500. A 2xx reply reports status 0, with the accepted flag when the dialect took the reply
// and without it (the message fails with status 0) when it did not; any other status is
// reported as it is, with the own-URL flag for a message with a URL of its own. The retry rule
// (retry.cc) then decides. The connection closes after a failed read, when the peer asked for it
// or answered HTTP/1.0, with FORCECLOSE, and after a message with a URL of its own.
#include "base/log.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/send/send.h"
#include "message/queuetype.h"
#include "web/client/out_ct.h"
#include "web/client/reply_csm.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

constexpr const char *kFunc = "httpserver_ct_read_response";

bool success(int status) { return status >= 200 && status <= 299; }

// The thread context for the next request: the framework's reset, which clears the reply
// through our hook when it is installed; otherwise the reply is cleared here.
void reset_context(connectorthread_t *ct) {
  const connector_t *c = ct->cc->connector;
  ct_reset(ct);
  if (c == nullptr || c->func_ct_reset != httpserver_ct_reset_response)
    httpserver_ct_reset_response(ct);
}

}  // namespace

void http_reply_timed_out(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return;
  cc_log(ct->cc, XLOG_WARNING, "%s: %s no whole reply within IDLETIMEOUT, closing\n", kFunc,
         ct->cc->nameno);
  http_reply_done(ct, false);
}

void http_reply_done(connectorthread_t *ct, bool read_ok) {
  if (ct == nullptr || ct->cc == nullptr) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  http_out_ct_t *out = http_out_ct_of(ct, false);
  http_response_t *resp = ct->http_response;
  if (out == nullptr || out->qe == nullptr || resp == nullptr) return;
  QE *qe = out->qe;
  out->qe = nullptr;  // the reply is done: whatever follows, the message is no longer pending
  http_out_ct_disarm(out);
  if (!read_ok) {
    resp->status = HTTP_STATUS_500_INTERNALSERVERERROR;
    resp->forceclose = 1;
  }
  resp->data_slice = slice_from_vbuf(&resp->data);

  http_profiling_complete(ct, &out->profdata, qe);
  cc_set_lastop(cc, get_timing_secs(nullptr));
  http_logpdu_response(cc, resp);
  const int post = read_ok ? http_response_post_process(cc, resp) : -1;

  const bool own = qe_more_ro(qe)->url != nullptr;
  int status = resp->status;
  int flags = 0;
  const char *text = nullptr;
  if (success(status)) {
    http_save_response_fields(qe, resp);
    const bool use_response =
        c != nullptr &&
        (connector_peekflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_USE_RESPONSE) != 0;
    if (use_response && vbuf_length(&resp->data) > 0) text = vbuf_notnull(&resp->data);
    status = 0;
    if (post == 0) flags |= HTTP_AFTERSEND_ACCEPTED;
  } else if (own) {
    flags |= HTTP_AFTERSEND_OWNURL;
  }
  connector_after_send(ct, qe, out->smscop, status, text, flags);
  if (read_ok && c != nullptr && c->subprotocol == SUBPROTOCOL_HTTP_SYNIVERSEHLR)
    http_handle_hlr_syniverse(cc, resp);

  const bool closing = resp->forceclose != 0 || own;
  cc_log(cc, XLOG_DEBUG, "%s: %s reply %d done, the connection %s\n", kFunc, cc->nameno,
         resp->status, closing ? "closes" : "stays open");
  csm_handle_event(cc->csm, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  if (closing) csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
  reset_context(ct);
}
