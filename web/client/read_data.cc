// The blocking read hook of outgoing HTTP connectors (func_readoperation), and the report of one
// message's outcome that it shares with the blocking loop.
//
// The hook reads the reply to the thread's pending request (http_out_ct_t in the protocol slot)
// within IDLETIMEOUT, reports the message, and tells the instance's machine that the response
// came and, when the connection is to close, to unbind. Runs on the instance thread; the response
// record and the jar are the thread's.
#include "base/log/profiling.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/queuetype.h"
#include "web/client/out_ct.h"
#include "web/client/serve_int.h"
#include "web/http.h"
#include "web/httpclient.h"

bool http_report_single(connectorthread_t *ct, QE *qe, int smscop, int post_rc, int status,
                        const http_response_t *resp, int flags) {
  if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return false;
  connectorchild_t *cc = ct->cc;
  if (post_rc != 0 || !http_status_success(status)) {
    if (qe_more_ro(qe)->url != nullptr) flags |= HTTP_AFTERSEND_OWNURL;
    connector_after_send(ct, qe, smscop, status, nullptr, flags);
    return false;
  }
  connector_readok(cc);
  http_save_response_fields(qe, resp);
  const bool use_response =
      (connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_USE_RESPONSE) !=
      0;
  const char *text =
      use_response && resp != nullptr && vbuf_length(&resp->data) > 0 ? vbuf_notnull(&resp->data)
                                                                       : nullptr;
  connector_after_send(ct, qe, smscop, 0, text, flags | HTTP_AFTERSEND_ACCEPTED);
  return true;
}

int http_read_data(connectorthread_t *ct, deadline_t *deadline) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  http_out_ct_t *out = http_out_ct_of(ct, false);
  const bool pending = out != nullptr && out->qe != nullptr;
  if (!pending && deadline == nullptr) return -1;
  deadline_t due;
  http_reply_deadline(cc->connector, &due);
  http_response_t local;
  http_response_t *resp = ct->http_response;
  if (resp == nullptr) {
    http_response_init(&local);
    resp = &local;
  } else {
    http_response_clear(resp);
  }
  cookiejar_t *jar = out != nullptr ? out->jar : nullptr;
  const int rc = http_read_response(ct, resp, jar, &due);
  const int status = http_effective_status(resp, &due);
  if (resp->status < 0) resp->forceclose = 1;
  if (pending) {
    QE *qe = out->qe;
    out->qe = nullptr;
    http_profiling_complete(ct, &out->profdata, qe);
    http_report_single(ct, qe, out->smscop, rc, status, resp, 0);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  }
  cc_set_lastop(cc, ct->now.monotonic.tv_sec);
  if (resp->forceclose) csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
  if (resp == &local) http_response_destroy(&local);
  return rc;
}
