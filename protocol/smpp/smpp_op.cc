// Lifetime of SMPP PDU records: absent values, inline stores, clear for reuse, copies.
//
// Every string member starts over an inline store of the record (short message and payload
// 256 bytes, the others 32), the body over 512 bytes; clear keeps whatever store a member has, so
// a record that is reused for PDU after PDU allocates only for values larger than any before.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_op_int.h"

using smpp_int::kStrings;

namespace {

void set_absent_slow(smpp_op_t *op) {
  op->addr_ton = op->addr_npi = -1;
  op->data_coding = -1;
  op->dest_addr_subunit = 0;
  op->destaddrnpi = op->destaddrton = -1;
  op->destport = -1;
  op->error_code = 0;
  op->esm_class = -1;
  op->interface_version = -1;
  op->message_state = 0;
  op->message_state2 = 0;
  op->more_messages_to_send = -1;
  op->priority_flag = 0;
  op->protocol_id = 0;
  op->qos_time_to_live = SMPP_ABSENT_QOS_TIME_TO_LIVE;
  op->registered_delivery = -1;
  op->replace_if_present = 0;
  op->sar_msg_ref_num = op->sar_segment_seqnum = op->sar_total_segments = -1;
  op->sc_interface_version = 0;
  op->sm_default_msg_id = 0;
  op->sm_length = -1;
  op->sourceaddrnpi = op->sourceaddrton = -1;
  op->source_network_type = -1;
  op->sourceport = -1;
  op->user_message_reference = -1;
  op->decode_status = SMPP_DECODE_OK;
}

// The integer members from addr_ton to user_message_reference lie together: their absent
// values are copied in one piece from a record set up once.
constexpr size_t kIntsFrom = offsetof(smpp_op_t, addr_ton);
constexpr size_t kIntsTo = offsetof(smpp_op_t, user_message_reference) + sizeof(int32_t);

struct absent_ints {
  char bytes[kIntsTo - kIntsFrom];
  absent_ints() {
    static smpp_op_t model;  // only its integers are used
    set_absent_slow(&model);
    memcpy(bytes, reinterpret_cast<const char *>(&model) + kIntsFrom, sizeof bytes);
  }
};

void set_absent(smpp_op_t *op) {
  static const absent_ints ints;
  memcpy(reinterpret_cast<char *>(op) + kIntsFrom, ints.bytes, sizeof ints.bytes);
  op->decode_status = SMPP_DECODE_OK;
}

}  // namespace

void smpp_op_init(smpp_op_t *op) {
  if (op == nullptr) return;
  memset(static_cast<void *>(op), 0, offsetof(smpp_op_t, databuf));
  op->decode_status = SMPP_DECODE_OK;
  ozm_oh_init(&op->oh, 4);
  vbuf_initbuf(&op->data, op->databuf, sizeof op->databuf);
  int slot = 0;
  for (vbuf_t smpp_op_t::*member : kStrings) {
    vbuf_t *v = &(op->*member);
    if (v == &op->shortmessage)
      vbuf_initbuf(v, op->shortmessagebuf, sizeof op->shortmessagebuf);
    else if (v == &op->message_payload)
      vbuf_initbuf(v, op->payloadbuf, sizeof op->payloadbuf);
    else
      vbuf_initbuf(v, op->stringbuf[slot++], SMPP_STRING_INLINE);
  }
  set_absent(op);
}

void smpp_op_clear(smpp_op_t *op) {
  if (op == nullptr) return;
  op->header = smpp_header_t{};
  ozm_oh_clear(&op->oh);
  smpp_int::reset(&op->data);
  for (vbuf_t smpp_op_t::*member : kStrings) smpp_int::reset(&(op->*member));
  set_absent(op);
}

void smpp_op_destroy(smpp_op_t *op) {
  if (op == nullptr) return;
  ozm_oh_destroy(&op->oh);
  vbuf_freeptr(&op->data);
  for (vbuf_t smpp_op_t::*member : kStrings) vbuf_freeptr(&(op->*member));
}

smpp_op_t *smpp_op_create(void) {
  smpp_op_t *op = static_cast<smpp_op_t *>(malloc(sizeof(smpp_op_t)));
  if (op != nullptr) smpp_op_init(op);
  return op;
}

void smpp_op_free(smpp_op_t *op) {
  if (op == nullptr) return;
  smpp_op_destroy(op);
  free(op);
}

smpp_op_t *smpp_op_dup(const smpp_op_t *op) {
  if (op == nullptr) return nullptr;
  smpp_op_t *copy = smpp_op_create();
  if (copy == nullptr) return nullptr;
  vbuf_appendbuf(&copy->data, &op->data);
  if (!vbuf_value_set(&op->data)) copy->data.flags &= ~VBUF_SET;
  for (vbuf_t smpp_op_t::*member : kStrings) {
    if (member == &smpp_op_t::address_range) continue;
    if (member == &smpp_op_t::sourceaddr_readable) continue;
    const vbuf_t *from = &(op->*member);
    if (vbuf_length(from) > 0) vbuf_appendbuf(&(copy->*member), from);
  }
  return copy;
}

slice_t smpp_op_message(const smpp_op_t *op) {
  if (op == nullptr) return slice_t{};
  if (vbuf_length(&op->message_payload) > 0) return slice_from_vbuf(&op->message_payload);
  return slice_from_vbuf(&op->shortmessage);
}
