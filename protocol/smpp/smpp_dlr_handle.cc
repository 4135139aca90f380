// A receipt PDU received on an SMPP session: its text parsed into a dlrinfo_t, the message_state,
// receipted_message_id and network_error_code TLVs applied, and the record handed to the
// delivery-report store, which matches it to the sent message and routes the report back.
//
// Receipts are taken from outgoing sessions; an incoming connector takes them only with
// ALLOW_INJECT_DLR, so that a client cannot forge reports for other users' messages. On a proxied
// session the answer waits for the partner and goes out through the instance's pending queue
// (its writer sends it), never beside the writer.
#include <stdint.h>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/core/response.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_dlr.h"
#include "services/dlr.h"

namespace {

constexpr const char *kFunc = "smpp_handle_dlr";
constexpr int kInvalidEsmClass = 0x43;

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

bool has_flag(const connectorchild_t *cc, int word, uint32_t flag) {
  return cc != nullptr && cc->connector != nullptr &&
         (static_cast<uint32_t>(connector_getflags(cc->connector, word)) & flag) != 0;
}

slice_t slice_of(const vbuf_t *v) { return slice_from_vbuf(v); }

// A deliver_sm_resp with the receipt's sequence number and a status, queued for the instance's
// writer (never written beside it).
int queue_answer(const smpp_pd_t *pd, int command_status) {
  if (pd == nullptr || pd->cc == nullptr) return -1;
  smpp_op_t *r = smpp_op_create();
  if (r == nullptr) return -1;
  r->header.command_id = static_cast<uint32_t>(pd->operation) | SMPP_RESPONSE_BIT;
  r->header.command_status = command_status;
  r->header.trn = pd->trn;
  smpp_build_response(pd->cc, r);
  const int rc = smpp_push_record_cc(pd->cc, &r->header, static_cast<int>(vbuf_length(&r->data)),
                                     vbuf_notnull(&r->data), nullptr);
  smpp_op_free(r);
  return rc;
}

// The later answer to a receipt: the store calls it with 0 once a proxied report was taken, or
// with the receipt's delivery status once a held receipt (one that came before its message's
// SMSC id) was reported or given up. A receipt that matched no message (UNKNOWN) is refused with
// 0x0C, so that the SMSC sends it again; other delivery statuses are accepted; any other code (a
// partner's own answer) goes out as it stands.
int answer_later(connectorchild_t * /*cc*/, void *proxydata, int status) {
  constexpr int kFirst = OZM_STATUS_FIRST, kUnknown = OZM_STATUS_UNKNOWN;
  int command_status = status;
  if (status == kUnknown)
    command_status = SMPP_ESME_RINVMSGID;
  else if (status >= kFirst && status < kUnknown)
    command_status = SMPP_ESME_ROK;
  return queue_answer(static_cast<const smpp_pd_t *>(proxydata), command_status);
}

void report_unrecognized(connectorchild_t *cc, const dlrinfo_t *info) {
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "unrecognized status `");
  vbuf_append_slice(&text, info->statustext);
  vbuf_append(&text, "' in DLR on connector `");
  if (cc != nullptr && cc->connector != nullptr) vbuf_appendbuf(&text, &cc->connector->name_buf);
  vbuf_append(&text, "'");
  if (cc != nullptr && cc->username != nullptr && cc->username[0] != '\0') {
    vbuf_append(&text, " for user `");
    vbuf_append(&text, cc->username);
    vbuf_append(&text, "'");
  }
  vbuf_append(&text, "\n");
  periodic_entry(cc, XLOG_WARNING, &text);
  cc_log(cc, XLOG_DEBUG, "%s: %s %s", kFunc, name_of(cc), vbuf_notnull(&text));
  vbuf_freeptr(&text);
}

}  // namespace

int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                    connectorresp_t *resp, connectorchild_t *pcc) {
  if (ct == nullptr || op == nullptr) return SMPP_ESME_RSYSERR;
  connectorchild_t *cc = ct->cc;
  if (header == nullptr) header = &op->header;
  if (cc != nullptr && cc->connector != nullptr && cc->connector->type == 1 &&
      !has_flag(cc, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ALLOW_INJECT_DLR)) {
    cc_log(cc, XLOG_WARNING, "%s: %s receipt from a client refused (no ALLOW_INJECT_DLR)\n", kFunc,
           name_of(cc));
    return kInvalidEsmClass;
  }

  dlrinfo_t info;
  dlrinfo_init(&info);
  info.cc = cc;
  info.mess = smpp_op_message(op);
  cc_log(cc, XLOG_DEBUG, "%s: %s message=\"%.*s\"\n", kFunc, name_of(cc),
         static_cast<int>(info.mess.len), info.mess.ptr != nullptr ? info.mess.ptr : "");
  smpp_handle_dlr_body(cc, &info);
  if (op->message_state2 > 0) {
    info.status = static_cast<ozm_status_t>(smpp_statustoozm(op->message_state2));
    cc_log(cc, XLOG_DEBUG, "%s: %s SMPP status %d => OZM status %d\n", kFunc, name_of(cc),
           op->message_state2, static_cast<int>(info.status));
  }

  int status = SMPP_ESME_ROK;
  if (info.status == 0) {
    report_unrecognized(cc, &info);
  } else {
    if (!has_flag(cc, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID) &&
        vbuf_length(&op->receipted_message_id) > 0) {
      // The TLV is a C-octet string on the wire; its terminator is no part of the id.
      slice_t id = slice_of(&op->receipted_message_id);
      while (id.len > 0 && id.ptr[id.len - 1] == '\0') id.len--;
      vbuf_set_slice(&info.keyword, id);
    }
    // On HEXID connectors the SMSC's ids are kept as their decimal number (as its answers to our
    // submits are), so that the receipt finds its message.
    if (has_flag(cc, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HEXID))
      (void)smpp_hex_to_decimal(ct, &info.keyword);
    slice_t source = slice_of(&op->destaddr), dest = slice_of(&op->sourceaddr);
    if (has_flag(cc, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_REVDLR_IN)) {
      source = slice_of(&op->sourceaddr);
      dest = slice_of(&op->destaddr);
    }
    if (vbuf_length(&op->network_error_code) == 3) {
      const unsigned char *n =
          reinterpret_cast<const unsigned char *>(vbuf_notnull(&op->network_error_code));
      info.network_error = (n[1] << 8) | n[2];
      cc_log(cc, XLOG_DEBUG, "%s: %s got network error code %d\n", kFunc, name_of(cc),
             info.network_error);
    }
    info.oh = &op->oh;
    info.service_type = slice_of(&op->service_type);
    info.delayed = resp != nullptr ? &resp->delayed : nullptr;
    // Every receipt can be answered later: the store holds one that arrived before its
    // message's SMSC id, and a proxied report answers once the partner took it.
    info.post_response = answer_later;
    info.proxydata = smpp_pd_create(cc, header->command_id, header->trn);
    const bool answerable = info.proxydata != nullptr;
    const int sent = dlr_extract_and_send(cc, source, dest, &info, nullptr);
    // Whoever took the answer data answers (and sets the delayed flag when it holds the receipt).
    const bool taken = answerable && info.proxydata == nullptr;
    if (taken && resp != nullptr) resp->delayed = 1;
    else if (pcc != nullptr && sent == 0) status = SMPP_ESME_RINVMSGID;
  }
  dlrinfo_destroy(&info);
  return status;
}

int smpp_handle_receipt(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp) {
  if (ct == nullptr || op == nullptr) return SMPP_ESME_RSYSERR;
  return smpp_handle_dlr(ct, op, &op->header, resp, connector_getmyproxycc(ct->cc));
}
