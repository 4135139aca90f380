// The hand-off of a /bin/send message for one recipient into the connector framework: incoming
// throttle, final addresses, the framework's pre-split with its credit check, the before-receive
// plug-ins, and receive processing, which answers with the stored id. A delivery report a client
// sends (message type 5) is matched and forwarded as if an SMSC had sent it, when the connector
// allows injected reports.
//
// With a set of pending receives (web/http_pending.cc) a recipient whose message stays one part
// is handed on in the completion form, so the saves of a request's recipients share synced
// writes; its result is finished later, in order. A recipient of several parts is handed on part
// by part and waits for each, as every recipient does without a set (a refused part ends its
// recipient: the later parts are not handed on). The outstanding receives are settled before any
// entry is added here, so the entries keep the recipients' order.
//
// Ownership: http_receive_one consumes its message on every path; http_handle_received consumes
// the message it works on (the given one, or its copy with dupit).
#include <string>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "config/ozmstatus.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "plugin/plugintype.h"
#include "policy/access.h"
#include "policy/throttling.h"
#include "services/dlr.h"
#include "services/dlrtype.h"
#include "web/http_send_int.h"
#include "web/httpserver.h"

namespace {

constexpr const char *kFunc = "http_receive_one";
constexpr int kMsgtypeReport = 5;
constexpr int kCodeNoInjection = 10;

constexpr int kCodeBusy = 17;

std::string option_text(const QE *qe, int key) {
  const slice_t s = qe_option_get_slice(qe, key);
  return s.ptr != nullptr ? std::string(s.ptr, s.len) : std::string();
}

int plugin_refusal(http_request_t *req, int r, const pluginresponse_t *resp) {
  if (r < 0) r = resp != nullptr && resp->errorcode != 0 ? resp->errorcode : 1;
  if (resp != nullptr && vbuf_length(&resp->errormessage) > 0)
    http_request_set_response(req, nullptr, r, slice_from_str("Plugin failed: "),
                              &resp->errormessage, slice_t{});
  else
    http_send_entry(req, r, "Plugin failed");
  return r;
}

// A report from the client: matched against its record and forwarded; the message goes with it.
void inject_report(connectorchild_t *cc, QE *qe) {
  dlrinfo_t info;
  dlrinfo_init(&info);
  info.cc = cc;
  slice_t id = qe_option_get_slice(qe, OZM_KEY_ORIGID);
  if (id.len == 0) id = qe_option_get_slice(qe, OZM_KEY_DLRID);
  vbuf_set_slice(&info.keyword, id);
  info.status = static_cast<ozm_status_t>(ozm_getstatus(qe_option_get(qe, OZM_KEY_MESSAGESTATE)));
  info.bufferedstatus = qe_option_getint(qe, OZM_KEY_BUFFEREDSTATUS, -1);
  info.network_error = qe_option_getint(qe, OZM_KEY_NETWORK_ERROR, -1);
  info.npdus = qe_option_getint(qe, OZM_KEY_PDUSEQMAX, -1);
  // The addresses outlive the message, which the report store takes.
  const std::string source = option_text(qe, OZM_KEY_SOURCEADDR);
  const std::string dest = option_text(qe, OZM_KEY_DESTADDR);
  info.qe = qe;
  dlr_extract_and_send(cc, slice_t{static_cast<uint32_t>(source.size()), source.c_str()},
                       slice_t{static_cast<uint32_t>(dest.size()), dest.c_str()}, &info, nullptr);
  dlrinfo_destroy(&info);
}

}  // namespace

int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req, http_pending_t *pending,
                     int index) {
  if (qe == nullptr) return 0;
  pluginresponse_t *resp = nullptr;
  int r = connector_plugin(cc, CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, &resp);
  if (r != 0) {
    http_pending_settle(pending);
    r = plugin_refusal(req, r, resp);
    pluginresponse_free(resp);
    qe_free(qe);
    access_charge_giveback(cc);  // refused after its credit check
    return r;
  }
  pluginresponse_free(resp);

  if (qe_option_getint(qe, OZM_KEY_MSGTYPE, 0) == kMsgtypeReport) {
    if (cc != nullptr && cc->connector != nullptr &&
        (connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) &
         CONNECTOR_FLAG2_ALLOW_INJECT_DLR) != 0) {
      http_pending_settle(pending);
      inject_report(cc, qe);
      access_charge_giveback(cc);  // a report is not charged
      return 0;
    }
    http_pending_settle(pending);
    cc_log(cc, XLOG_INFO,
           "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
           kFunc, cc != nullptr ? cc->nameno : "");
    http_send_entry(req, kCodeNoInjection, "Injecting delivery report not allowed");
    qe_free(qe);
    access_charge_giveback(cc);
    return 0;
  }

  if (pending != nullptr) {
    http_pending_receive(pending, qe, index);
    return HTTP_RECEIVE_PENDING;
  }
  qeid_t id = {};
  const int rc = connector_handle_received(cc, qe, &id, nullptr);
  if (rc == 0) http_request_set_response(req, id.s, 0, slice_from_str("OK"), nullptr, slice_t{});
  return rc;
}

int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int *event, http_pending_t *pending,
                         int index) {
  if (qe == nullptr) return 0;
  throttle_control_cc(cc);
  QE *work = dupit ? qe_duplicate(qe) : qe;
  if (work == nullptr) return kCodeBusy;  // no memory for the copy
  int rc = connector_setformattedaddresses(cc, work, sourceaddr, destaddr);
  if (rc != 0) {
    qe_free(work);
    return rc;
  }
  // The parts are handed on or freed one by one below: the list owns none of them.
  pbuf_t qes;
  pbuf_init(&qes, 0, 0, PBUF_NOFREE);
  connector_event_t ev = event != nullptr ? static_cast<connector_event_t>(*event)
                                          : CONNECTOR_EVENT_RECEIVE;
  rc = connector_pre_split(cc, work, sourceaddr, destaddr, &qes, &ev);
  if (rc != 0) {
    qe_free(work);  // still ours after a refusal
    pbuf_destroy(&qes);
    return rc;
  }
  const int n = pbuf_size(&qes);
  if (n == 1 && pending != nullptr) {
    rc = http_receive_one(cc, static_cast<QE *>(pbuf_getat(&qes, 0)), req, pending, index);
    pbuf_destroy(&qes);
    return rc;
  }
  // Part by part, each waited for: what came before is settled first.
  http_pending_settle(pending);
  int i = 0;
  for (; i < n && rc == 0; i++)
    rc = http_receive_one(cc, static_cast<QE *>(pbuf_getat(&qes, i)), req, nullptr, index);
  for (; i < n; i++) qe_free(static_cast<QE *>(pbuf_getat(&qes, i)));
  pbuf_destroy(&qes);
  return rc;
}
