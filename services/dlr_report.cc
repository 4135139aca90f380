// Delivery reports to the originator: the report message built from a record and a receipt, the
// decision whether the record's request wants it, and its hand-off to the receive path, which
// routes it back to the connector the message came in on (or to the HLR lookup that waits for it).
//
// Every path that takes a record ends it: dlr_keepifneeded or dlr_keep_or_remove now, or, for a
// report that waits for a proxied client, dlr_post_response once the client answered it. The store
// lock is held only for the SENT flag (dlr_change_flags); plug-ins, routing and I/O run without it.
// The record itself is exclusive to this caller through its use count.
//
// A report for a receipt its driver can answer later goes to the receive path in its completion
// form: the receiving session never waits for the report's sync (it shares one with the saves in
// flight), and the receipt is answered once the report is queued. A report whose caller wants its
// id, one of several parts and one for a proxied client are handed on in the blocking form.
#include "services/dlr_report.h"

#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/queuetype.h"
#include "policy/routelist.h"
#include "services/dlr_log.h"
#include "services/dlr_records.h"
#include "services/failure.h"
#include "services/kwstore.h"
#include "services/proxy.h"
#include "web/hlrlookup.h"

namespace {

constexpr const char *kFunc = "dlr_send2";

void add_text(QE *qe, int key, const vbuf_t &value) {
  if (vbuf_length(&value) > 0) qe_option_replace_slice(qe, key, slice_from_vbuf(&value));
}

void add_slice(QE *qe, int key, slice_t value) {
  if (value.len > 0) qe_option_replace_slice(qe, key, value);
}

// A TON or NPI of the record onto the report; one the record does not know (NOT_SET, also what a
// stored value outside the enum loads as) is left to the connector's defaults.
void add_numbering(QE *qe, int key, int value) {
  if (value >= 0) qe_option_replaceint(qe, key, value);
}

// What the record gives the report beyond dlr_createqe: addresses, times, its copied options,
// the validity and the client's session details.
void complete_from_record(QE *qe, const dlr_t *dlr, slice_t source) {
  add_text(qe, OZM_KEY_DESTADDR, dlr->destaddrin.address);
  add_numbering(qe, OZM_KEY_DESTADDRTON, dlr->destaddrin.ton);
  add_numbering(qe, OZM_KEY_DESTADDRNPI, dlr->destaddrin.npi);
  add_text(qe, OZM_KEY_DLRADDRESS, dlr->dlraddress);
  add_text(qe, OZM_KEY_DLRPID, dlr->dlrpid);
  if (dlr->submitted > 0) qe_option_replacetime(qe, OZM_KEY_SUBMITTS, dlr->submitted);
  if (dlr->donets > 0) qe_option_replacetime(qe, OZM_KEY_DONETS, dlr->donets);
  // IMSI, MCC, MNC, MSC and ORIGINAL_CHARGE, each replacing what an earlier step put there.
  for (int i = 0; i < ozm_oh_noptions(&dlr->options); i++) {
    const ozm_option_t *opt = ozm_oh_at(&dlr->options, i);
    if (opt != nullptr && !ozm_option_isdeleted(opt)) qe_option_replace0(qe, ozm_option_dup(opt));
  }
  qe_option_replaceint(qe, OZM_KEY_VP, dlr_get_settings().vp);
  dlr_addroute(qe, dlr);
  if (vbuf_length(&dlr->sourceaddrin.address) > 0) {
    add_text(qe, OZM_KEY_SOURCEADDR, dlr->sourceaddrin.address);
    add_numbering(qe, OZM_KEY_SOURCEADDRTON, dlr->sourceaddrin.ton);
    add_numbering(qe, OZM_KEY_SOURCEADDRNPI, dlr->sourceaddrin.npi);
  } else if (vbuf_length(&dlr->sourceaddr) > 0) {
    add_text(qe, OZM_KEY_SOURCEADDR, dlr->sourceaddr);
  } else {
    add_slice(qe, OZM_KEY_SOURCEADDR, source);
  }
  add_text(qe, OZM_KEY_REMOTEIP_OUT, dlr->remoteip);
  add_text(qe, OZM_KEY_XCLIENT, dlr->client);
}

// The receipt's details; its network values replace the record's.
void complete_from_receipt(QE *qe, const dlrinfo_t *info) {
  add_slice(qe, OZM_KEY_REASONTEXT, info->err);
  add_slice(qe, OZM_KEY_MESSAGE, info->mess);
  if (info->bufferedstatus > 0)
    qe_option_replaceint(qe, OZM_KEY_BUFFEREDSTATUS, info->bufferedstatus);
  if (info->message_error > 0)
    qe_option_replaceint(qe, OZM_KEY_MESSAGE_ERROR, info->message_error);
  if (info->network_error >= 0)
    qe_option_replaceint(qe, OZM_KEY_NETWORK_ERROR, info->network_error);
  add_slice(qe, OZM_KEY_SMPP_DLR_TEXT, info->infotext);
  add_slice(qe, OZM_KEY_MCC, info->mcc);
  add_slice(qe, OZM_KEY_MNC, info->mnc);
  add_slice(qe, OZM_KEY_MSC, info->msc);
  add_slice(qe, OZM_KEY_IMSI, info->imsi);
}

// Whether the record's request wants a report of this status (the decision before the proxy
// rule). failure_update sees every permanent status.
bool request_wants(connectorchild_t *cc, dlr_t *dlr, int status, slice_t dest, int flags) {
  dlrvalue_t value = dlr->status;
  if (dlr_permanentstatus(status)) {
    failure_update(dest.ptr, static_cast<int>(dest.len), status == OZM_STATUS_DELIVERED);
    value &= DLRVALUE_FINAL | DLRVALUE_FAILURE_ONLY | DLRVALUE_SUCCESS_ONLY;
  } else {
    value &= DLRVALUE_INTERMEDIATE;
  }
  if ((flags & DLR_FLAG_EXPIRED) != 0) value = 1;
  if ((flags & DLR_FLAG_FAKE) != 0) value = 0;
  if ((dlr->status & DLRVALUE_FAILURE_ONLY) != 0 && status == OZM_STATUS_DELIVERED)
    value = 0;
  else if ((dlr->status & DLRVALUE_SUCCESS_ONLY) != 0 && status != OZM_STATUS_DELIVERED)
    value = 0;
  if (dlr->callback != nullptr && dlr->callback(dlr, status, dlr->callbackdata) == 0) value = 0;
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: record %s request %d status %d flags 0x%x: %s\n",
         kFunc, vbuf_notnull(&dlr->id), dlr->status, status, flags, value != 0 ? "report" : "none");
  return value != 0;
}

// Set while the parts of a record report: their receipt's answer waits for every part's report,
// so each part is handed on in the blocking form.
thread_local int t_reporting_parts = 0;

// A record with parts reports through each part's own record; the parent sends nothing.
int send_parts(connectorchild_t *cc, dlr_t *dlr, slice_t source, slice_t dest, dlrinfo_t *info) {
  int result = 0;
  t_reporting_parts++;
  for (int i = 0; i < pbuf_size(dlr->parts); i++) {
    const vbuf_t *id = static_cast<const vbuf_t *>(pbuf_getat(dlr->parts, i));
    dlr_t *part = id != nullptr
                      ? dlr_extractbyid(vbuf_notnull(id), static_cast<int>(vbuf_length(id)))
                      : nullptr;
    if (part == nullptr) {
      log_dlr(cc, XLOG_DEBUG2, "%s: part %s of record %s not found, skipped\n", kFunc,
              id != nullptr ? vbuf_notnull(id) : "", vbuf_notnull(&dlr->id));
      continue;
    }
    if (part->submitted == 0) part->submitted = dlr->submitted;
    if (part->donets == 0) part->donets = dlr->donets;
    result |= dlr_send2(cc, part, source, dest, info, nullptr);
  }
  t_reporting_parts--;
  dlr_keepifneeded(dlr, static_cast<int>(info->status));
  return result;
}

void message_flags(connectorchild_t *cc, int *withbody, int *withoptions) {
  const int flags = cc != nullptr ? connector_getflags(cc->connector, 2) : 0;
  *withbody = (flags & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0;
  *withoptions = (flags & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0;
}

// The answer to the receipt PDU behind a waiting report: its driver's function and data, shared by
// the report message (its proxy data) and dlr_send2 for the time of the hand-off, so that a report
// the receive path refuses (freed without its hooks) still gets its receipt answered. The answer
// is given once, by whoever comes first; the last reference frees the data.
struct receipt_answer_t {
  std::atomic<int> refs{2};
  std::atomic<post_response_t> answer{nullptr};
  void *data = nullptr;  // plain free
};

void receipt_answer_unref(void *p) {
  auto *r = static_cast<receipt_answer_t *>(p);
  if (r == nullptr || r->refs.fetch_sub(1) != 1) return;
  free(r->data);
  delete r;
}

void receipt_answer_give(receipt_answer_t *r, connectorchild_t *cc) {
  if (r == nullptr) return;
  if (post_response_t answer = r->answer.exchange(nullptr)) answer(cc, r->data, 0);
}

// A report handed to the receive path in its completion form: the receipt's answer, given once
// the report is queued after its synced save (or refused), and the record's id for the log.
struct later_answer_t {
  connectorchild_t *cc;
  post_response_t answer;
  void *data;  // plain free
  std::string id;
};

void report_queued(void *arg, int result, const qeid_t * /*id*/, const vbuf_t * /*info*/) {
  auto *later = static_cast<later_answer_t *>(arg);
  if (result != 0)
    log_dlr(later->cc, XLOG_DEBUG, "%s: report of %s %s\n", kFunc, later->id.c_str(),
            "refused by the receive path");
  later->answer(later->cc, later->data, 0);
  free(later->data);
  delete later;
}

// Whether the report may go on without its caller waiting for its save: the receipt's answer can
// be given later (its driver's function and data are here, nobody else took them) and nothing
// waits for the report's id or for the other parts of its record.
bool answers_later(const connectorchild_t *cc, const dlrinfo_t *info, const qeid_t *qeid) {
  return cc != nullptr && qeid == nullptr && t_reporting_parts == 0 &&
         info->post_response != nullptr && info->proxydata != nullptr;
}

// The form in which the framework calls a message's hook: the message is its data.
int post_response_hook(connectorchild_t *cc, void *report, int status) {
  return dlr_post_response(cc, static_cast<QE *>(report), status);
}

// A report that is due: the record's fate decided now or left to the report's hook, then the
// report handed to the HLR lookup or to the receive path.
// The record may be gone once its fate is decided: only id (its copy) names it afterwards.
void hand_off(connectorchild_t *cc, dlr_t *dlr, const vbuf_t *id, QE *qe, int status, bool hlr,
              bool partner, dlrinfo_t *info, qeid_t *qeid) {
  const proxy_state_t proxy = cc != nullptr ? cc_getproxystate(cc) : PROXY_STATE_FREE;
  const bool waits = partner || proxy == PROXY_STATE_CONNECTED || proxy == PROXY_STATE_SLAVE;
  qe_more_t *more = waits ? qe_more(qe) : nullptr;
  receipt_answer_t *answer = nullptr;
  dlr_response_t *response = more != nullptr ? dlr_response_create(dlr, status) : nullptr;
  if (response == nullptr) more = nullptr;  // out of memory: decided now, as without a proxy
  if (more != nullptr) {
    // Decided once the proxied client answered the report; the receipt's answer waits with it.
    more->dlr_post_response = post_response_hook;
    more->dlr_proxydata = response;
    if (info->post_response != nullptr) answer = new (std::nothrow) receipt_answer_t;
    if (answer != nullptr) {
      answer->answer = info->post_response;
      answer->data = info->proxydata;
      info->proxydata = nullptr;
      more->post_response = info->post_response;
      more->proxydata = answer;
      more->proxydata_free = receipt_answer_unref;
    }
  } else {
    dlr_keep_or_remove(qe, dlr, status);
  }

  if (hlr) {
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create2(1, 0, nullptr));
    hlrlookup_reply(cc, qe);
    if (more != nullptr && more->dlr_post_response != nullptr) dlr_post_response(cc, qe, 0);
    qe_free0(qe);
  } else if (more == nullptr && answers_later(cc, info, qeid)) {
    // The receiving session goes on reading while the report's save shares a sync with others;
    // the receipt is answered once the report is queued.
    auto *later = new (std::nothrow)
        later_answer_t{cc, info->post_response, info->proxydata,
                       std::string(vbuf_notnull(id), vbuf_length(id))};
    if (later != nullptr) {
      info->proxydata = nullptr;
      if (info->delayed != nullptr) *info->delayed = 1;
      connector_handle_received_async(cc, qe, report_queued, later);
    } else {
      (void)connector_handle_received(cc, qe, qeid, nullptr);
    }
  } else {
    const int rc = connector_handle_received(cc, qe, qeid, nullptr);
    if (rc != 0) {
      log_dlr(cc, XLOG_DEBUG, "%s: report of %s %s\n", kFunc, vbuf_notnull(id),
              "refused by the receive path");
      // A refused report is freed without its hooks: the waiting record's step ends here, and
      // the receipt is answered as a made report's would be.
      if (more != nullptr) dlr_keepifneeded(dlr, status);
      receipt_answer_give(answer, cc);
    }
  }
  receipt_answer_unref(answer);
}

}  // namespace

QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status) {
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  struct timeval hold = {secs, usecs};
  struct timeval delay = dlr != nullptr ? dlr->delay : dlr_get_settings().delay;
  tv_add(&hold, &delay);
  QE *qe = qe_create_at_timeval(&hold);
  if (qe == nullptr) return nullptr;
  if (connector != nullptr) qe_option_replace(qe, OZM_KEY_CONNECTOR, connector->name);
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
  qe_option_replaceint(qe, OZM_KEY_STATUS, status);
  qe_option_replaceint(qe, OZM_KEY_STARTSECS, static_cast<int>(secs));
  qe_option_replaceint(qe, OZM_KEY_STARTMSECS, usecs / 1000);
  if (dlr == nullptr) return qe;
  add_text(qe, OZM_KEY_XUSERNAME, dlr->xusername);
  add_text(qe, OZM_KEY_PLUGINARG, dlr->pluginarg);
  add_text(qe, OZM_KEY_MESSAGEIDIN, dlr->keywordin);
  add_text(qe, OZM_KEY_ORIGID, dlr->id);
  return qe;
}

void dlr_addroute(QE *qe, const dlr_t *dlr) {
  if (qe == nullptr || dlr == nullptr) return;
  if (vbuf_length(&dlr->route) > 0)
    add_text(qe, OZM_KEY_ROUTE, dlr->route);
  else
    add_text(qe, OZM_KEY_ROUTEDLR, dlr->connectorname);
}

int dlr_send2(connectorchild_t *cc, dlr_t *dlr, slice_t source, slice_t dest, dlrinfo_t *info,
              qeid_t *qeid) {
  if (info == nullptr) {
    dlr_release(dlr);
    return 0;
  }
  const int status = static_cast<int>(info->status);
  if (dlr != nullptr) {
    if (dlr->submitted == 0) dlr->submitted = xgetsecs2(kFunc);
    if (pbuf_size(dlr->parts) > 0) return send_parts(cc, dlr, source, dest, info);
  }

  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  QE *qe = dlr_createqe(connector, dlr, status);
  if (qe == nullptr) {
    log_dlr(cc, XLOG_ERROR, "%s: record %s %s\n", kFunc,
            dlr != nullptr ? vbuf_notnull(&dlr->id) : "",
            "no report message could be made: released unchanged");
    dlr_release(dlr);
    return 0;
  }
  if (dlr != nullptr) complete_from_record(qe, dlr, source);
  complete_from_receipt(qe, info);
  connector_plugin_result(cc, CONNECTOR_PLUGIN_AFTER_DLR, qe, status, nullptr);
  if (dlr == nullptr) {
    qe_free0(qe);
    return 0;
  }

  // The record may be gone after its fate is decided: its id is copied for the last step.
  vbuf_t id;
  vbuf_init0(&id);
  vbuf_set_slice(&id, slice_from_vbuf(&dlr->id));
  connectorchild_t *partner = cc != nullptr ? connector_getmyproxycc(cc) : nullptr;
  // The flags read once: a taken record changes only by its taker, but for a cancel (DEAD).
  const int flags = dlr_get_flags(dlr);
  bool send = request_wants(cc, dlr, status, dest, flags);
  if (partner != nullptr) send = true;
  if (!send) {
    qe_free0(qe);
    dlr_keepifneeded(dlr, status);
  } else {
    dlr_change_flags(dlr, DLR_FLAG_SENT, 0);
    hand_off(cc, dlr, &id, qe, status, (flags & DLR_FLAG_HLR) != 0, partner != nullptr, info,
             qeid);
  }
  int withbody = 0, withoptions = 0;
  message_flags(cc, &withbody, &withoptions);
  routelog_updatestatus(&id, info, withbody, withoptions);
  vbuf_freeptr(&id);
  return 1;
}

void dlr_keep_or_remove(QE *report, dlr_t *dlr, int status) {
  if (dlr == nullptr) return;
  const std::string name(vbuf_notnull(&dlr->connectorname), vbuf_length(&dlr->connectorname));
  if (dlr_keepifneeded(dlr, status) != 0 || report == nullptr) return;
  connector_t *connector = connector_get_by_name_and_len(static_cast<int>(name.size()),
                                                         name.c_str(), 1);
  kwstore_remove(connector, qe_option_get_slice(report, OZM_KEY_SOURCEADDR),
                 qe_option_get_slice(report, OZM_KEY_DESTADDR),
                 qe_option_get_slice(report, OZM_KEY_MESSAGEIDIN));
}

dlr_response_t *dlr_response_create(dlr_t *dlr, int status) {
  // Plain malloc: a report message frees what it still carries with free().
  auto *response = static_cast<dlr_response_t *>(malloc(sizeof(dlr_response_t)));
  if (response == nullptr) return nullptr;
  response->dlr = dlr;
  response->status = status;
  return response;
}

int dlr_post_response(connectorchild_t *cc, QE *report, int /*status*/) {
  if (report == nullptr || report->more == nullptr) return 0;
  qe_more_t *more = report->more;
  more->dlr_post_response = nullptr;
  auto *response = static_cast<dlr_response_t *>(more->dlr_proxydata);
  more->dlr_proxydata = nullptr;
  if (response != nullptr) {
    dlr_keep_or_remove(report, response->dlr, response->status);
    free(response);
  }
  more->post_response = nullptr;
  // The receipt's own answer function takes the data it was given with the receipt.
  if (more->proxydata_free == receipt_answer_unref)
    receipt_answer_give(static_cast<receipt_answer_t *>(more->proxydata), cc);
  return 0;
}
