// Encoding a record into a PDU: one body encoder per PDU type, then the 16-byte header.
//
// C-octet strings are written as their bytes and one NUL, octets as the low 8 bits of the
// integer member; TLVs of message PDUs follow only for interface versions above 3.3.
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_op_int.h"

namespace {

// The field writers add to the end of op->data, so without this reset the new body would follow
// whatever an earlier encode or read left in the record.
void start(smpp_op_t *op) { smpp_int::reset(&op->data); }

uint32_t cstring_room(const vbuf_t *s) { return s->len + 1; }

// Nothing here replaces an absent value: a member still at -1 goes out as 0xFF, so the caller sets
// the octets a PDU needs before encoding.
void byte(smpp_op_t *op, int value) { smpp_add_field_byte(&op->data, value); }
void string(smpp_op_t *op, const vbuf_t *value) { smpp_add_field_vbuf(&op->data, value); }

}  // namespace

// The length argument is the whole PDU, header included; header->datalen is not consulted, so a
// caller adds the 16 itself.
void smpp_build_header(vbuf_t *vbuf, const smpp_header_t *header, int length) {
  if (vbuf == nullptr || header == nullptr) return;
  char bytes[SMPP_HEADER_SIZE];
  smpp_int::put_be32(bytes, (uint32_t)length);
  smpp_int::put_be32(bytes + 4, header->command_id);
  smpp_int::put_be32(bytes + 8, (uint32_t)header->command_status);
  smpp_int::put_be32(bytes + 12, (uint32_t)header->trn);
  vbuf_append2(vbuf, bytes, SMPP_HEADER_SIZE);
}

void smpp_op_encode_bind(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  string(op, &op->system_id);
  string(op, &op->password);
  string(op, &op->system_type);
  byte(op, op->interface_version);
  byte(op, op->addr_ton);
  byte(op, op->addr_npi);
  string(op, &op->address_range);
}

void smpp_op_encode_bind_resp(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  // A refused bind is answered with the header alone.
  if (op->header.command_status != 0) return;
  string(op, &op->system_id);
  // This member holds the wire form, so the limit is hexadecimal: 0x34 is written, while 0x33 and
  // the absent value 0 are not.
  if (op->sc_interface_version > 0x33)
    smpp_encode_optional_byte(&op->data, SMPP_TLV_SCINTERFACEVERSION, op->sc_interface_version);
}

void smpp_op_encode_query(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  string(op, &op->messageid);
  smpp_op_encode_source_address(op);
}

void smpp_op_encode_query_response(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  string(op, &op->messageid);
  byte(op, 0);  // final_date: empty
  byte(op, op->message_state);
  byte(op, op->error_code);
}

void smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version) {
  if (op == nullptr) return;
  // The command id must be set before the call, since it alone selects between the two layouts.
  const bool deliver = op->header.command_id == SMPP_OP_DELIVER_SM;
  start(op);
  // The same capped count serves as sm_length and as the number of bytes copied, so the two agree:
  // a 300-byte text gives 254 and its first 254 bytes.
  uint32_t text = vbuf_length(&op->shortmessage);
  if (text > SMPP_MAX_SHORTMESSAGE) text = SMPP_MAX_SHORTMESSAGE;
  {
    // Twelve single octets are written besides the strings and the text, so 16 leaves four to
    // spare. For a deliver_sm the two zero octets fit in the room counted for the two times.
    smpp_int::Writer w(&op->data, cstring_room(&op->service_type) + cstring_room(&op->sourceaddr) +
                                      cstring_room(&op->destaddr) +
                                      cstring_room(&op->schedule_delivery_time) +
                                      cstring_room(&op->validity_period) + text + 16);
    w.cstring(&op->service_type);
    w.byte(op->sourceaddrton);
    w.byte(op->sourceaddrnpi);
    w.cstring(&op->sourceaddr);
    w.byte(op->destaddrton);
    w.byte(op->destaddrnpi);
    w.cstring(&op->destaddr);
    w.byte(op->esm_class);
    w.byte(op->protocol_id);
    w.byte(op->priority_flag);
    // The two time fields keep their place in a deliver_sm as empty strings, one NUL each, even
    // when the record has values for them.
    if (deliver) {
      w.byte(0);
      w.byte(0);
    } else {
      w.cstring(&op->schedule_delivery_time);
      w.cstring(&op->validity_period);
    }
    w.byte(op->registered_delivery);
    w.byte(deliver ? 0 : op->replace_if_present);
    w.byte(op->data_coding);
    w.byte(0);  // sm_default_msg_id
    w.byte((int)text);
    w.bytes(op->shortmessage.ptr, text);
  }
  // Here the version is decimal, unlike the wire value in the bind encoders: 34 adds TLVs, 33 does
  // not.
  if (interface_version > 33) smpp_op_encode_optionals(op);
}

void smpp_op_encode_data(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  string(op, &op->service_type);
  smpp_op_encode_addresses(op);
  byte(op, op->esm_class);
  byte(op, op->registered_delivery);
  byte(op, op->data_coding);
  smpp_op_encode_optionals(op);
  // Zero is a real value for this TLV and the next; their absent values, -1 and INT_MIN, both fail
  // the test.
  if (op->source_network_type >= 0)
    smpp_encode_optional_byte(&op->data, SMPP_TLV_SOURCENETWORKTYPE, op->source_network_type);
  if (op->qos_time_to_live >= 0)
    smpp_encode_optional_int(&op->data, SMPP_TLV_QOSTIMETOLIVE, op->qos_time_to_live);
}

void smpp_op_encode_replace(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  string(op, &op->messageid);
  smpp_op_encode_source_address(op);
  string(op, &op->schedule_delivery_time);
  string(op, &op->validity_period);
  byte(op, op->registered_delivery);
  byte(op, 0);  // sm_default_msg_id
  // This call writes the sm_length octet as well, so none is added before it.
  smpp_add_shortmessage(op);
}

void smpp_op_encode_cancel(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  string(op, &op->service_type);
  string(op, &op->messageid);
  smpp_op_encode_addresses(op);
}

void smpp_op_encode_submit_and_data_response(smpp_op_t *op) {
  if (op == nullptr) return;
  start(op);
  if (op->header.command_status == 0) {
    string(op, &op->messageid);
    return;
  }
  // Among failed responses, only data_sm_resp goes on to carry an explanatory text; the others
  // keep an empty body.
  if (op->header.command_id != SMPP_OP_DATA_SM_RESP) return;
  const vbuf_t *text = &op->additional_status_info_text;
  // Trailing NULs are dropped first, so that exactly one ends the text and is counted.
  uint32_t n = vbuf_length(text);
  while (n > 0 && text->ptr[n - 1] == 0) n--;
  // The TLV length has 16 bits and includes the NUL, so the longest text written is 65534 bytes.
  if (n == 0 || n + 1 > 0xFFFF) return;
  char head[4];
  // Tag and length share one big-endian word: a 5-byte text gives 0x001D0006.
  smpp_int::put_be32(head, (uint32_t)SMPP_TLV_ADDITIONALSTATUSINFOTEXT << 16 | (n + 1));
  vbuf_append2(&op->data, head, 4);
  vbuf_append2(&op->data, text->ptr, (int)n);
  vbuf_appendbyte(&op->data, 0);
}

void smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version) {
  if (op == nullptr) return;
  switch (op->header.command_id) {
    case SMPP_OP_BIND_RECEIVER:
    case SMPP_OP_BIND_TRANSMITTER:
    case SMPP_OP_BIND_TRANSCEIVER:
      smpp_op_encode_bind(op);
      break;
    case SMPP_OP_BIND_RECEIVER_RESP:
    case SMPP_OP_BIND_TRANSMITTER_RESP:
    case SMPP_OP_BIND_TRANSCEIVER_RESP:
      smpp_op_encode_bind_resp(op);
      break;
    case SMPP_OP_QUERY_SM:
      smpp_op_encode_query(op);
      break;
    case SMPP_OP_QUERY_SM_RESP:
      smpp_op_encode_query_response(op);
      break;
    case SMPP_OP_SUBMIT_SM:
    case SMPP_OP_DELIVER_SM:
      smpp_op_encode_submit_and_deliver(op, interface_version);
      break;
    case SMPP_OP_DATA_SM:
      smpp_op_encode_data(op);
      break;
    case SMPP_OP_REPLACE_SM:
      smpp_op_encode_replace(op);
      break;
    case SMPP_OP_CANCEL_SM:
      smpp_op_encode_cancel(op);
      break;
    case SMPP_OP_SUBMIT_SM_RESP:
    case SMPP_OP_DELIVER_SM_RESP:
    case SMPP_OP_DATA_SM_RESP:
      smpp_op_encode_submit_and_data_response(op);
      break;
    // Ids without a body encoder, such as unbind and enquire_link, still need the reset, or old
    // bytes in op->data would be sent as their body.
    default:
      start(op);
      break;
  }
  // The length is known only once the body is encoded, so the header is built afterwards. A
  // submit_sm_resp with the id "12345" has a body of 6, hence datalen 6 and command_length 22.
  const int body = (int)vbuf_length(&op->data);
  op->header.datalen = body;
  smpp_build_header(out, &op->header, body + SMPP_HEADER_SIZE);
  if (body > 0) vbuf_append2(out, op->data.ptr, body);
}
