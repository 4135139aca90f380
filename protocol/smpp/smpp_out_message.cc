// The body and the envelope of an outgoing SMPP message: the user data header (GSM or CDMA form)
// and text in short_message or message_payload, the addresses with their TON and NPI (swapped for
// a receipt), esm_class and registered_delivery.
//
// Pure mapping of the part and its entry into the record; no lock, no state.
#include <string.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "connector/send/qepdu.h"
#include "message/option/dlrvalue.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_dlr.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_out.h"

namespace {

constexpr int kTonAlphanumeric = 5;

int flags0(const connectorchild_t *cc) {
  return cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD0) : 0;
}
int flags1(const connectorchild_t *cc) {
  return cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) : 0;
}

bool has_udh(const qepdu_t *qepdu) {
  return qepdu != nullptr && qepdu->udh != nullptr && !udh_isempty(qepdu->udh);
}

// The header bytes the part's body starts with (empty when none is written).
void write_header(connectorchild_t *cc, qepdu_t *qepdu, vbuf_t *out) {
  if (!has_udh(qepdu)) return;
  const int f0 = flags0(cc);
  const bool via_optional = (f0 & CONNECTOR_FLAG_UDHVIAOPTIONAL) != 0;
  udh_t *udh = qepdu->udh;
  if (f0 & CONNECTOR_FLAG_CDMA) {
    const bool first = udh->concatseq <= 1;
    const bool ports = udh->sourceport >= 0 || udh->destport >= 0;
    if (!(flags1(cc) & CONNECTOR_FLAG2_CDMA_NO_PORTS) && first && ports)
      udh_generate_cdma(udh, out);
    // The reference every segment of one message carries (they all come from the same entry), so
    // the later segments, sent without the port header, still join the first.
    const bool wrote = vbuf_length(out) > 0;
    if (udh->concatref == -1 && (wrote || udh->concatmax > 1) && qepdu->qe != nullptr)
      udh->concatref = static_cast<int>(qepdu->qe->id_private & 0xFFFF);
    if (!wrote && !via_optional) udh_generate(udh, out);
    return;
  }
  if (!via_optional) udh_generate(udh, out);
}

// The TON and NPI the connector gives an outgoing address (0 where it gives none).
void outgoing_ton_npi(connectorchild_t *cc, const QE *qe, int which, slice_t text, int32_t *ton,
                      int32_t *npi) {
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const int t = connector_getaddrton(c, qe, which, 1, text);
  const int n = connector_getaddrnpi(c, qe, which, 1, text);
  *ton = t < 0 ? 0 : t;
  *npi = n < 0 ? 0 : n;
}

}  // namespace

int smpp_is_dlr(const QE *qe) {
  if (qe == nullptr) return 0;
  const int type = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  return type == OZM_MSGTYPE_DLR || type == OZM_MSGTYPE_TUNNEL_DLR;
}

int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags) {
  if (ct == nullptr || op == nullptr || qepdu == nullptr) return 0;
  // The header is made aside (on the stack while it is short); the text goes straight into the
  // field after it.
  char headbuf[256];
  vbuf_t head;
  vbuf_initbuf(&head, headbuf, sizeof headbuf);
  write_header(ct->cc, qepdu, &head);
  vbuf_t receipt;
  vbuf_init0(&receipt);
  slice_t text = slice_from_vbuf(&qepdu->msg);
  if (flags & SMPP_BUILD_RECEIPT) {
    smpp_build_dlr_text(ct->cc, qepdu->qe, &receipt);
    text = slice_from_vbuf(&receipt);
  }
  const int length = static_cast<int>(vbuf_length(&head) + text.len);
  if (length > 0) {
    const bool payload = (flags & SMPP_BUILD_DATA) || length > SMPP_MAX_SHORTMESSAGE;
    vbuf_t *field = payload ? &op->message_payload : &op->shortmessage;
    vbuf_set_slice(field, slice_from_vbuf(&head));
    if (text.len > 0) vbuf_append2(field, text.ptr, static_cast<int>(text.len));
  }
  op->sm_length = length > SMPP_MAX_SHORTMESSAGE ? 0 : length;
  vbuf_freeptr(&receipt);
  vbuf_freeptr(&head);
  return length;
}

void smpp_add_sourceaddress(connectorchild_t *cc, smpp_op_t *op, const QE *qe, int which,
                            const vbuf_t *address) {
  if (op == nullptr) return;
  const slice_t text = slice_from_vbuf(address);
  outgoing_ton_npi(cc, qe, which, text, &op->sourceaddrton, &op->sourceaddrnpi);
  if (op->sourceaddrton == kTonAlphanumeric && (flags0(cc) & CONNECTOR_FLAG_SOURCEADDR_GSM) &&
      text.len > 0) {
    vbuf_t packed;
    vbuf_init0(&packed);
    if (encode_alphanumeric_address(text, &packed) >= 0) {
      vbuf_set_slice(&op->sourceaddr, slice_from_vbuf(&packed));
      vbuf_set_slice(&op->sourceaddr_readable, text);
      vbuf_freeptr(&packed);
      return;
    }
    vbuf_freeptr(&packed);
  }
  vbuf_set_slice(&op->sourceaddr, text);
}

void smpp_add_destaddress(connectorchild_t *cc, smpp_op_t *op, const QE *qe, int which,
                          const vbuf_t *address) {
  if (op == nullptr) return;
  const slice_t text = slice_from_vbuf(address);
  outgoing_ton_npi(cc, qe, which, text, &op->destaddrton, &op->destaddrnpi);
  vbuf_set_slice(&op->destaddr, text);
}

void smpp_add_addresses(connectorchild_t *cc, smpp_op_t *op, qepdu_t *qepdu, int isdlr) {
  if (op == nullptr || qepdu == nullptr) return;
  const QE *qe = qepdu->qe;
  if (isdlr && !(flags0(cc) & CONNECTOR_FLAG_REVDLR)) {
    smpp_add_sourceaddress(cc, op, qe, 1, &qepdu->destaddr);
    smpp_add_destaddress(cc, op, qe, 0, &qepdu->sourceaddr);
    return;
  }
  smpp_add_sourceaddress(cc, op, qe, 0, &qepdu->sourceaddr);
  smpp_add_destaddress(cc, op, qe, 1, &qepdu->destaddr);
}

int smpp_get_esm_class(connectorchild_t *cc, const qepdu_t *qepdu, uint32_t command_id,
                       int isdlr) {
  const QE *qe = qepdu != nullptr ? qepdu->qe : nullptr;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  int esm = 0;
  if (c != nullptr && c->type == 2) {
    const int mode = connector_fqeoption_getint(c, qe, OZM_KEY_MESSAGEMODE, 0);
    if (mode == 1 || mode == 3 || (mode == 2 && command_id == SMPP_OP_DATA_SM)) esm = mode;
  }
  if (has_udh(qepdu) && !(flags0(cc) & CONNECTOR_FLAG_UDHVIAOPTIONAL)) esm |= 0x40;
  if (isdlr) esm |= command_id == SMPP_OP_SUBMIT_SM ? 0x08 : 0x04;
  if (qe != nullptr && qe_option_getint(qe, OZM_KEY_REPLYPATH, 0) == 1) esm |= 0x80;
  return esm;
}

int smpp_dlrvalue(connectorchild_t *cc, dlrvalue_t dlr, uint32_t /*command_id*/, int isdlr) {
  if (isdlr || dlr <= 0) return 0;
  int value = 0;
  if (dlr & DLRVALUE_FINAL)
    value = 1;
  else if (dlr & DLRVALUE_FAILURE_ONLY)
    value = 2;
  else if (cc != nullptr && cc->interfaceversion >= 50 && (dlr & DLRVALUE_SUCCESS_ONLY))
    value = 3;
  if (dlr & DLRVALUE_INTERMEDIATE) value |= 0x10;
  return value;
}
