// Field and TLV writers: octets, C-octet strings, the short message, addresses and TLVs.
//
// A TLV's length travels in 16 bits: a value longer than 65535 bytes is not written at all,
// rather than written with a length that would cut the next TLV out of its bytes.
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_op_int.h"

namespace {

// Appends SMPP body parts to a buffer in network byte order, at three levels: single fields, whole
// TLVs, and groups taken from an smpp_op_t. The group writers append to op->data and never go
// back, so they must be called in wire order, with smpp_op_encode_optionals after the mandatory
// fields and the short message. Values that the record marks as absent are left out of the TLVs.
constexpr int kTlvMax = 0xFFFF;

// Writes the value as four big-endian bytes and appends the last size of them: 0x1234 with size 2
// gives 00 00 12 34, of which 12 34 is sent. Size must be 1 to 4, and higher bits are dropped.
void put_int(vbuf_t *vbuf, uint32_t value, int size) {
  char bytes[4];
  smpp_int::put_be32(bytes, value);
  vbuf_append2(vbuf, bytes + 4 - size, size);
}

}  // namespace

void smpp_add_field_byte(vbuf_t *vbuf, int value) { vbuf_appendbyte(vbuf, value & 0xFF); }

// The closing zero is written for an empty string too; without it the reader would take the next
// field as part of this one.
void smpp_add_field_vbuf(vbuf_t *vbuf, const vbuf_t *string) {
  if (vbuf == nullptr) return;
  uint32_t n = vbuf_length(string);
  if (n > 0) vbuf_append2(vbuf, string->ptr, (int)n);
  vbuf_appendbyte(vbuf, 0);
}

// With size 1 the value is an array of bytes; with size 2 or 4 it is an array of int, even when
// only two bytes of each are sent. So the ints 1 and 258 with size 2 become 00 01 01 02. A null
// value writes zeros of the same total length.
void smpp_add_field(vbuf_t *vbuf, const void *value, int count, int size) {
  if (vbuf == nullptr || count <= 0 || size <= 0) return;
  if (size == 1) {
    if (value != nullptr)
      vbuf_append2(vbuf, value, count);
    else
      for (int i = 0; i < count; i++) vbuf_appendbyte(vbuf, 0);
    return;
  }
  if (size != 2 && size != 4) return;
  const int *ints = static_cast<const int *>(value);
  for (int i = 0; i < count; i++) put_int(vbuf, ints != nullptr ? (uint32_t)ints[i] : 0, size);
}

void smpp_encode_optional_field(vbuf_t *vbuf, int tag, const void *value, int count, int size) {
  if (vbuf == nullptr || count <= 0 || size <= 0) return;
  // An unsupported size has to be refused before the header goes out, since smpp_add_field would
  // then write no value behind the announced length.
  if ((size != 1 && size != 2 && size != 4) || (long)count * size > kTlvMax) return;
  char head[4];
  // Tag in the upper 16 bits, length in the lower: tag 0x0424 with three single bytes gives 04 24
  // 00 03.
  smpp_int::put_be32(head, (uint32_t)(tag & 0xFFFF) << 16 | (uint32_t)(count * size));
  vbuf_append2(vbuf, head, 4);
  smpp_add_field(vbuf, value, count, size);
}

// The fixed-size TLVs in one append each: they are written for most message PDUs.
void smpp_encode_optional_byte(vbuf_t *vbuf, int tag, int value) {
  const char tlv[5] = {(char)(tag >> 8), (char)tag, 0, 1, (char)value};
  vbuf_append2(vbuf, tlv, 5);
}

void smpp_encode_optional_short(vbuf_t *vbuf, int tag, int value) {
  const char tlv[6] = {(char)(tag >> 8), (char)tag, 0, 2, (char)(value >> 8), (char)value};
  vbuf_append2(vbuf, tlv, 6);
}

void smpp_encode_optional_int(vbuf_t *vbuf, int tag, int value) {
  char tlv[8] = {(char)(tag >> 8), (char)tag, 0, 4};
  smpp_int::put_be32(tlv + 4, (uint32_t)value);
  vbuf_append2(vbuf, tlv, 8);
}

// An empty value writes nothing, so no zero-length TLV comes from here. The size given to the
// Writer is the four header octets plus the value, exactly what the calls below write.
void smpp_encode_optional_vbuf(vbuf_t *vbuf, int tag, const vbuf_t *value) {
  if (vbuf == nullptr || value == nullptr || value->len == 0 || value->len > (uint32_t)kTlvMax) return;
  smpp_int::Writer w(vbuf, value->len + 4);
  w.byte(tag >> 8);
  w.byte(tag);
  w.byte((int)(value->len >> 8));
  w.byte((int)value->len);
  w.bytes(value->ptr, value->len);
}

void smpp_add_shortmessage(smpp_op_t *op) {
  if (op == nullptr) return;
  uint32_t n = vbuf_length(&op->shortmessage);
  // Longer text is cut, not moved to message_payload. The length octet is written from the cut
  // count, so it matches the bytes that follow.
  if (n > SMPP_MAX_SHORTMESSAGE) n = SMPP_MAX_SHORTMESSAGE;
  smpp_add_field_byte(&op->data, (int)n);
  if (n > 0) vbuf_append2(&op->data, op->shortmessage.ptr, (int)n);
}

void smpp_op_encode_source_address(smpp_op_t *op) {
  if (op == nullptr) return;
  smpp_add_field_byte(&op->data, op->sourceaddrton);
  smpp_add_field_byte(&op->data, op->sourceaddrnpi);
  smpp_add_field_vbuf(&op->data, &op->sourceaddr);
}

// Source before destination, each as TON, NPI and address, the order that kSubmit, kData and
// kCancel list.
void smpp_op_encode_addresses(smpp_op_t *op) {
  if (op == nullptr) return;
  smpp_op_encode_source_address(op);
  smpp_add_field_byte(&op->data, op->destaddrton);
  smpp_add_field_byte(&op->data, op->destaddrnpi);
  smpp_add_field_vbuf(&op->data, &op->destaddr);
}

void smpp_op_encode_optionals(smpp_op_t *op) {
  if (op == nullptr) return;
  vbuf_t *d = &op->data;
  if (vbuf_length(&op->message_payload) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_MESSAGEPAYLOAD, &op->message_payload);
  // Zero is a real value for a reference, port or segment field, so only a negative one counts as
  // absent.
  if (op->user_message_reference >= 0)
    smpp_encode_optional_short(d, SMPP_TLV_USERMESSAGEREFERENCE, op->user_message_reference);
  if (op->sourceport >= 0) smpp_encode_optional_short(d, SMPP_TLV_SOURCEPORT, op->sourceport);
  if (op->destport >= 0) smpp_encode_optional_short(d, SMPP_TLV_DESTINATIONPORT, op->destport);
  if (op->sar_msg_ref_num >= 0)
    smpp_encode_optional_short(d, SMPP_TLV_SARMSGREFNUM, op->sar_msg_ref_num);
  if (op->sar_total_segments >= 0)
    smpp_encode_optional_byte(d, SMPP_TLV_SARTOTALSEGMENTS, op->sar_total_segments);
  if (op->sar_segment_seqnum >= 0)
    smpp_encode_optional_byte(d, SMPP_TLV_SARSEGMENTSEQNUM, op->sar_segment_seqnum);
  // Zero is not sent here, in line with map_fields, which also ignores it and stores a subunit of
  // 1 as message class 0.
  if (op->dest_addr_subunit > 0)
    smpp_encode_optional_byte(d, SMPP_TLV_DESTADDRSUBUNIT, op->dest_addr_subunit);
  if (op->more_messages_to_send >= 0)
    smpp_encode_optional_byte(d, SMPP_TLV_MOREMESSAGESTOSEND, op->more_messages_to_send);
  if (vbuf_length(&op->source_sub_address) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_SOURCESUBADDRESS, &op->source_sub_address);
  if (vbuf_length(&op->dest_sub_address) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_DESTSUBADDRESS, &op->dest_sub_address);
  if (vbuf_length(&op->its_session_info) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_ITSSESSIONINFO, &op->its_session_info);
  // Absent is 0 for this field, not -1.
  if (op->message_state2 != 0)
    smpp_encode_optional_byte(d, SMPP_TLV_MESSAGESTATE2, op->message_state2);
  if (vbuf_length(&op->receipted_message_id) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_RECEIPTEDMESSAGEID, &op->receipted_message_id);
  if (vbuf_length(&op->network_error_code) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_NETWORKERRORCODE, &op->network_error_code);
  if (vbuf_length(&op->billing_id) > 0)
    smpp_encode_optional_vbuf(d, SMPP_TLV_BILLINGIDENTIFIER, &op->billing_id);
  // Options under a TLV tag; keys of mandatory fields (above 0xFFFF) are no tags.
  const int n = ozm_oh_noptions(&op->oh);
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(&op->oh, i);
    // Deleted options still occupy a place in the list, so they have to be skipped by hand.
    if (opt == nullptr || ozm_option_isdeleted(opt) || opt->key <= 0 || opt->key > 0xFFFF) continue;
    // This option is sent as exactly one octet from its integer value; other options are sent only
    // when they hold a string.
    if (opt->key == SMPP_TLV_USSDSERVICEOP)
      smpp_encode_optional_byte(d, opt->key, ozm_option_getint(opt, 0));
    else if (opt->valuetype == OZM_TYPE_STRING)
      smpp_encode_optional_vbuf(d, opt->key, &opt->vbuf);
  }
}
