// Decoding a PDU body into a record: the mandatory fields by parameter table, then the TLVs.
//
// Every length the peer gives is checked against the bytes left before anything is read: a
// C-octet string needs its NUL inside the body, an octet one byte, a short message its sm_length
// bytes, a TLV its 4 + length bytes. A truncated or oversized TLV ends TLV decoding silently; a
// mandatory field that does not fit fails the PDU, and decode_status says which answer it earns.
#include <stddef.h>
#include <string.h>

#include "connector/connector.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_op_int.h"

using smpp_int::be16;
using smpp_int::be32;

namespace {

// Mandatory-field keys (65537 ..) straight to their member: the decoder stores a dozen of them
// per message PDU, and a switch over keys this sparse is a chain of compares.
constexpr int kFirstField = SMPP_FIELD_SYSTEMID;
// Both end keys are counted. A field key beyond SMPP_FIELD_ERRORCODE needs this bound moved first,
// as an index outside the array makes the constexpr table fail to compile.
constexpr int kFieldCount = SMPP_FIELD_ERRORCODE - kFirstField + 1;
// SLOT_NONE has to stay the zero value, because make_slots relies on value initialisation to mark
// the keys it does not mention.
enum slot_kind : uint8_t { SLOT_NONE, SLOT_INT, SLOT_STRING };
// The offset has 16 bits and is narrowed by a cast, so a mapped member must start within the first
// 65536 bytes of smpp_op_t.
struct slot {
  slot_kind kind;
  uint16_t offset;
};
struct slot_table {
  slot slots[kFieldCount];
};

// Runs at compile time. A key in the range without a line here, such as SMPP_FIELD_ERRORCODE,
// keeps SLOT_NONE, and its value ends up in the option list op->oh instead of a member.
constexpr slot_table make_slots() {
  slot_table t{};
  // The helper must match the member's type, i for int32_t and s for vbuf_t: the readers cast the
  // address by the slot's kind alone, so the compiler does not notice a mix-up that would
  // overwrite neighbouring members.
  auto i = [&t](int key, size_t offset) { t.slots[key - kFirstField] = {SLOT_INT, (uint16_t)offset}; };
  auto s = [&t](int key, size_t offset) {
    t.slots[key - kFirstField] = {SLOT_STRING, (uint16_t)offset};
  };
  s(SMPP_FIELD_SYSTEMID, offsetof(smpp_op_t, system_id));
  s(SMPP_FIELD_PASSWORD, offsetof(smpp_op_t, password));
  s(SMPP_FIELD_SYSTEMTYPE, offsetof(smpp_op_t, system_type));
  s(SMPP_FIELD_SOURCEADDR, offsetof(smpp_op_t, sourceaddr));
  s(SMPP_FIELD_DESTADDR, offsetof(smpp_op_t, destaddr));
  s(SMPP_FIELD_SERVICETYPE, offsetof(smpp_op_t, service_type));
  s(SMPP_FIELD_SCHEDULEDELIVERYTIME, offsetof(smpp_op_t, schedule_delivery_time));
  s(SMPP_FIELD_VALIDITYPERIOD, offsetof(smpp_op_t, validity_period));
  s(SMPP_FIELD_SHORTMESSAGE, offsetof(smpp_op_t, shortmessage));
  s(SMPP_FIELD_MESSAGEID, offsetof(smpp_op_t, messageid));
  i(SMPP_FIELD_INTERFACEVERSION, offsetof(smpp_op_t, interface_version));
  i(SMPP_FIELD_ADDRTON, offsetof(smpp_op_t, addr_ton));
  i(SMPP_FIELD_SOURCEADDRTON, offsetof(smpp_op_t, sourceaddrton));
  i(SMPP_FIELD_DESTADDRTON, offsetof(smpp_op_t, destaddrton));
  i(SMPP_FIELD_ADDRNPI, offsetof(smpp_op_t, addr_npi));
  i(SMPP_FIELD_SOURCEADDRNPI, offsetof(smpp_op_t, sourceaddrnpi));
  i(SMPP_FIELD_DESTADDRNPI, offsetof(smpp_op_t, destaddrnpi));
  i(SMPP_FIELD_ESMCLASS, offsetof(smpp_op_t, esm_class));
  i(SMPP_FIELD_PROTOCOLID, offsetof(smpp_op_t, protocol_id));
  i(SMPP_FIELD_PRIORITYFLAG, offsetof(smpp_op_t, priority_flag));
  i(SMPP_FIELD_REGISTEREDDELIVERY, offsetof(smpp_op_t, registered_delivery));
  i(SMPP_FIELD_REPLACEIFPRESENT, offsetof(smpp_op_t, replace_if_present));
  i(SMPP_FIELD_DATACODING, offsetof(smpp_op_t, data_coding));
  i(SMPP_FIELD_SMDEFAULTMSGID, offsetof(smpp_op_t, sm_default_msg_id));
  i(SMPP_FIELD_SMLENGTH, offsetof(smpp_op_t, sm_length));
  i(SMPP_FIELD_MESSAGESTATE, offsetof(smpp_op_t, message_state));
  return t;
}

constexpr slot_table kSlots = make_slots();

// The unsigned subtraction covers both bounds with one compare: a key below the first field wraps
// to a huge index. With a first key of 65537, key 1060 gives 4294902819 and so no slot.
inline const slot *field_slot(int key) {
  const unsigned ix = (unsigned)(key - kFirstField);
  return ix < (unsigned)kFieldCount ? &kSlots.slots[ix] : nullptr;
}

}  // namespace

namespace smpp_int {

// A key inside the field range is answered by the slot table alone, null if it is not a string
// there; the switch serves the keys outside it, which are the TLV tags. A new mandatory field
// therefore takes effect through make_slots.
vbuf_t *string_member(smpp_op_t *op, int key) {
  if (const slot *s = field_slot(key))
    return s->kind == SLOT_STRING ? reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(op) + s->offset)
                                  : nullptr;
  switch (key) {
    case SMPP_TLV_MESSAGEPAYLOAD: return &op->message_payload;
    case SMPP_FIELD_SYSTEMID: return &op->system_id;
    case SMPP_FIELD_PASSWORD: return &op->password;
    case SMPP_FIELD_SYSTEMTYPE: return &op->system_type;
    case SMPP_FIELD_SOURCEADDR: return &op->sourceaddr;
    case SMPP_FIELD_DESTADDR: return &op->destaddr;
    case SMPP_FIELD_SERVICETYPE: return &op->service_type;
    case SMPP_FIELD_SCHEDULEDELIVERYTIME: return &op->schedule_delivery_time;
    case SMPP_FIELD_VALIDITYPERIOD: return &op->validity_period;
    case SMPP_FIELD_SHORTMESSAGE: return &op->shortmessage;
    case SMPP_FIELD_MESSAGEID: return &op->messageid;
    // TLVs whose octet strings have members of their own.
    case SMPP_TLV_ADDITIONALSTATUSINFOTEXT: return &op->additional_status_info_text;
    case SMPP_TLV_RECEIPTEDMESSAGEID: return &op->receipted_message_id;
    case SMPP_TLV_SOURCESUBADDRESS: return &op->source_sub_address;
    case SMPP_TLV_DESTSUBADDRESS: return &op->dest_sub_address;
    case SMPP_TLV_NETWORKERRORCODE: return &op->network_error_code;
    case SMPP_TLV_BILLINGIDENTIFIER: return &op->billing_id;
    case SMPP_TLV_ITSSESSIONINFO: return &op->its_session_info;
    default: return nullptr;
  }
}

// Works as string_member does, for integers. A null result tells smpp_add_int to keep the value as
// an option.
int32_t *int_member(smpp_op_t *op, int key) {
  if (const slot *s = field_slot(key))
    return s->kind == SLOT_INT ? reinterpret_cast<int32_t *>(reinterpret_cast<char *>(op) + s->offset)
                               : nullptr;
  switch (key) {
    case SMPP_TLV_DESTADDRSUBUNIT: return &op->dest_addr_subunit;
    case SMPP_TLV_QOSTIMETOLIVE: return &op->qos_time_to_live;
    case SMPP_TLV_USERMESSAGEREFERENCE: return &op->user_message_reference;
    case SMPP_TLV_SOURCEPORT: return &op->sourceport;
    case SMPP_TLV_DESTINATIONPORT: return &op->destport;
    case SMPP_TLV_SARMSGREFNUM: return &op->sar_msg_ref_num;
    case SMPP_TLV_SARTOTALSEGMENTS: return &op->sar_total_segments;
    case SMPP_TLV_SARSEGMENTSEQNUM: return &op->sar_segment_seqnum;
    case SMPP_TLV_SCINTERFACEVERSION: return &op->sc_interface_version;
    case SMPP_TLV_MOREMESSAGESTOSEND: return &op->more_messages_to_send;
    case SMPP_TLV_MESSAGESTATE2: return &op->message_state2;
    case SMPP_FIELD_INTERFACEVERSION: return &op->interface_version;
    case SMPP_FIELD_ADDRTON: return &op->addr_ton;
    case SMPP_FIELD_SOURCEADDRTON: return &op->sourceaddrton;
    case SMPP_FIELD_DESTADDRTON: return &op->destaddrton;
    case SMPP_FIELD_ADDRNPI: return &op->addr_npi;
    case SMPP_FIELD_SOURCEADDRNPI: return &op->sourceaddrnpi;
    case SMPP_FIELD_DESTADDRNPI: return &op->destaddrnpi;
    case SMPP_FIELD_ESMCLASS: return &op->esm_class;
    case SMPP_FIELD_PROTOCOLID: return &op->protocol_id;
    case SMPP_FIELD_PRIORITYFLAG: return &op->priority_flag;
    case SMPP_FIELD_REGISTEREDDELIVERY: return &op->registered_delivery;
    case SMPP_FIELD_REPLACEIFPRESENT: return &op->replace_if_present;
    case SMPP_FIELD_DATACODING: return &op->data_coding;
    case SMPP_FIELD_SMDEFAULTMSGID: return &op->sm_default_msg_id;
    case SMPP_FIELD_SMLENGTH: return &op->sm_length;
    case SMPP_FIELD_MESSAGESTATE: return &op->message_state;
    default: return nullptr;
  }
}

}  // namespace smpp_int

namespace {

enum tlv_class { TLV_OCTET, TLV_INT32, TLV_INT16, TLV_STRING };

// Groups tags by the size of their value on the wire, not by where they are stored:
// SMPP_TLV_PAYLOADTYPE is read as one octet although it has no member. An unknown tag counts as a
// string, so its bytes are kept whole.
tlv_class classify(uint32_t tag) {
  switch (tag) {
    case SMPP_TLV_DESTADDRSUBUNIT:
    case SMPP_TLV_PAYLOADTYPE:
    case SMPP_TLV_PRIVACYINDICATOR:
    case SMPP_TLV_USERRESPONSECODE:
    case SMPP_TLV_LANGUAGEINDICATOR:
    case SMPP_TLV_SARTOTALSEGMENTS:
    case SMPP_TLV_SARSEGMENTSEQNUM:
    case SMPP_TLV_SCINTERFACEVERSION:
    case SMPP_TLV_SETDPF:
    case SMPP_TLV_MOREMESSAGESTOSEND:
    case SMPP_TLV_MESSAGESTATE2:
    case SMPP_TLV_USSDSERVICEOP:
      return TLV_OCTET;
    case SMPP_TLV_QOSTIMETOLIVE:
      return TLV_INT32;
    case SMPP_TLV_USERMESSAGEREFERENCE:
    case SMPP_TLV_SOURCEPORT:
    case SMPP_TLV_DESTINATIONPORT:
    case SMPP_TLV_SARMSGREFNUM:
      return TLV_INT16;
    default:
      return TLV_STRING;
  }
}

// Without an instance there is no version to go by, and TLVs are decoded.
bool tlvs_enabled(const connectorchild_t *cc) { return cc == nullptr || cc->interfaceversion > 33; }

bool is_bind(uint32_t id) {
  return id == SMPP_OP_BIND_RECEIVER || id == SMPP_OP_BIND_TRANSMITTER ||
         id == SMPP_OP_BIND_TRANSCEIVER;
}

}  // namespace

// Reads four big-endian 32-bit words. With a null argument the header is left untouched, so the
// caller must not take its old contents for a new PDU.
void smpp_parse_header(const void *bytes, smpp_header_t *header) {
  if (bytes == nullptr || header == nullptr) return;
  const char *b = static_cast<const char *>(bytes);
  // The subtraction is done in 64 bits so that a command length below 16 comes out negative
  // instead of wrapping: 10 gives -6, which the header check can then recognise.
  int64_t datalen = (int64_t)be32(b) - SMPP_HEADER_SIZE;
  // A length too large for int32_t is capped rather than cut: 0xFFFFFFFF less 16 would otherwise
  // turn into a small negative number, and here becomes 2147483647.
  header->datalen = datalen > INT32_MAX ? INT32_MAX : (int32_t)datalen;
  header->command_id = be32(b + 4);
  header->command_status = (int32_t)be32(b + 8);
  header->trn = (int32_t)be32(b + 12);
}

// Keys that have a member go there, other positive keys into op->oh. A tag of 0 is dropped.
void smpp_add_string(smpp_op_t *op, int key, const char *bytes, int length) {
  if (op == nullptr || length < 0 || (bytes == nullptr && length > 0)) return;
  if (vbuf_t *member = smpp_int::string_member(op, key)) {
    // Emptied before the append, so a TLV that occurs twice leaves its last value, not both
    // joined.
    smpp_int::reset(member);
    vbuf_append2(member, bytes, length);
    return;
  }
  if (key <= 0) return;
  // Not ozm_option_add2: that reads one key as "name=value", and a TLV tag may be any number.
  ozm_oh_add0(&op->oh, ozm_option_create_string(key, bytes, length));
}

// A TLV tag has 16 bits and ends at 65535, below the first field key, so a tag sent by the peer
// cannot overwrite a mandatory field.
void smpp_add_int(smpp_op_t *op, int key, int value) {
  if (op == nullptr) return;
  if (int32_t *member = smpp_int::int_member(op, key)) {
    *member = value;
    return;
  }
  if (key <= 0) return;
  ozm_option_addint(&op->oh, key, value);
}

// The result has two meanings. For an octet it is the value itself, 0 to 255, and the caller
// advances by one; for a string it is the bytes consumed, NUL included, so "abc" gives 4 and an
// empty string 1. In both cases -1 means that the field does not fit.
int smpp_get_field(const char *position, smpp_op_t *op, int key, int count, int size, int type,
                   int bytes_left) {
  (void)count;
  (void)size;
  if (position == nullptr || bytes_left <= 0) return -1;
  if (type == SMPP_VALUE_OCTET) {
    int value = (uint8_t)position[0];
    if (key != 0) smpp_add_int(op, key, value);
    return value;
  }
  const char *nul = static_cast<const char *>(memchr(position, 0, (size_t)bytes_left));
  if (nul == nullptr) return -1;
  int length = (int)(nul - position);
  // An empty string is not stored, so the member keeps what it held before; key 0 marks a field to
  // step over.
  if (length > 0 && key != 0) smpp_add_string(op, key, position, length);
  return length + 1;
}

// Returns the position after the TLV, or null to stop the walk. A source port with length 2 and
// value bytes 0B 84 is stored as 2948, and the result is position + 6.
const char *smpp_get_optional_field(connectorchild_t *cc, smpp_op_t *op, const char *position,
                                    int bytes_left) {
  (void)cc;
  if (op == nullptr || position == nullptr || bytes_left < 4) return nullptr;
  const uint32_t tag = be16(position);
  const int length = (int)be16(position + 2);
  // The length field is at most 65535, so adding the 4 header bytes cannot overflow an int.
  if (bytes_left < length + 4) return nullptr;
  const char *value = position + 4;
  switch (classify(tag)) {
    case TLV_OCTET:
      // Only a value that is too short is refused. A longer one is read from its first bytes and
      // skipped by its stated length, so the next TLV is still found.
      if (length < 1) return nullptr;
      smpp_add_int(op, (int)tag, (uint8_t)value[0]);
      break;
    case TLV_INT32:
      if (length < 4) return nullptr;
      smpp_add_int(op, (int)tag, (int)be32(value));
      break;
    case TLV_INT16:
      if (length < 2) return nullptr;
      smpp_add_int(op, (int)tag, (int)be16(value));
      break;
    case TLV_STRING:
      smpp_add_string(op, (int)tag, value, length);
      break;
  }
  return value + length;
}

// Each accepted TLV moves p by at least 4 bytes, so the loop ends. TLVs stored before a bad one
// stay in the record, and decode_status is not touched.
void smpp_get_optional_fields(connectorchild_t *cc, smpp_op_t *op, const char *start,
                              const char *end) {
  if (start == nullptr || end == nullptr) return;
  const char *p = start;
  while (p != nullptr && end - p >= 4) p = smpp_get_optional_field(cc, op, p, (int)(end - p));
}

namespace {

// The length of the C-octet string at p (its NUL not counted), or -1 when no NUL comes before
// end. Mandatory strings are short: a plain loop over the first bytes beats a library call.
inline int cstring_length(const char *p, const char *end) {
  const char *q = p;
  // The plain loop covers at most 32 bytes. With 40 bytes left and the NUL at index 35, it stops
  // at 32, memchr searches the last 8, and the result is 35.
  const char *quick = end - p > 32 ? p + 32 : end;
  while (q < quick && *q != 0) q++;
  if (q < quick) return (int)(q - p);
  // Reached without a NUL when the loop has already covered the whole body, so nothing is left for
  // memchr.
  if (q == end) return -1;
  const char *nul = static_cast<const char *>(memchr(q, 0, (size_t)(end - q)));
  return nul != nullptr ? (int)(nul - p) : -1;
}

// The fast path for keys with a string slot; all others take the route through smpp_add_string, so
// both end in the same place.
inline void store_string(smpp_op_t *op, int key, const char *bytes, int length) {
  if (const slot *s = field_slot(key)) {
    if (s->kind == SLOT_STRING) {
      vbuf_t *member = reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(op) + s->offset);
      smpp_int::assign(member, bytes, (uint32_t)length);
      return;
    }
  }
  smpp_add_string(op, key, bytes, length);
}

// The value must be written through an int32_t slot only; a key of another kind goes on to
// smpp_add_int, which keeps it as an option.
inline void store_int(smpp_op_t *op, int key, int value) {
  if (const slot *s = field_slot(key)) {
    if (s->kind == SLOT_INT) {
      *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(op) + s->offset) = value;
      return;
    }
  }
  smpp_add_int(op, key, value);
}

}  // namespace

// The walk stores straight into the members (smpp_get_field's work, without a call per field).
int smpp_parse_fields(connectorchild_t *cc, const smpp_param_t *table, smpp_op_t *op) {
  // On failure the fields decoded so far stay in op, so a caller must go by the return value and
  // decode_status, not by which members are set.
  if (table == nullptr || op == nullptr) return -1;
  const char *p = op->data.ptr;
  const char *end = p + vbuf_length(&op->data);
  // Declared outside the loop because the end entry is still needed afterwards: its type says
  // whether TLVs may follow.
  const smpp_param_t *t = table;
  for (; t->key != SMPP_PARAM_END; t++) {
    if (t->type == SMPP_VALUE_CSTRING) {
      // A body that ends exactly where a string should start is a failure too: even an empty
      // string needs its NUL byte.
      const int length = p < end ? cstring_length(p, end) : -1;
      if (length < 0) {
        op->decode_status = SMPP_DECODE_BODY;
        return -1;
      }
      if (length > 0 && t->key != 0) store_string(op, t->key, p, length);
      p += length + 1;
      continue;
    }
    if (p >= end) {
      op->decode_status = SMPP_DECODE_BODY;
      return -1;
    }
    // The cast keeps the octet unsigned: 0xF1 is stored as 241, not as -15.
    const int value = (uint8_t)*p++;
    if (t->key == 0) continue;
    store_int(op, t->key, value);
    // The text follows its length byte directly, so it is taken here and needs no table entry of
    // its own. A length of 0 stores no text, and the walk goes on with the next entry.
    if (t->key == SMPP_FIELD_SMLENGTH && value > 0) {
      // With sm_length 5 and 3 bytes left the PDU fails with its own status, distinct from a body
      // that is merely cut short; with exactly 5 left the text is taken and p reaches end.
      if (end - p < value) {
        op->decode_status = SMPP_DECODE_SM_LENGTH;
        return -1;
      }
      store_string(op, SMPP_FIELD_SHORTMESSAGE, p, value);
      p += value;
    }
  }
  // p now stands just behind the last mandatory field, where the TLVs begin, so they are read only
  // once every mandatory field has fitted.
  if (t->type == 1 && tlvs_enabled(cc)) smpp_get_optional_fields(cc, op, p, end);
  return 0;
}

// Expects the header to be parsed and op->data to hold the complete body. An empty body is a
// failure here, so a PDU without one must not be passed in.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op) {
  if (op == nullptr) return -1;
  if (vbuf_length(&op->data) == 0) {
    op->decode_status = SMPP_DECODE_BODY;
    return -1;
  }
  const uint32_t id = op->header.command_id;
  // Set before the fields are read, so that the version in the bind body replaces it; it remains
  // when decoding fails before that byte.
  if (is_bind(id)) op->interface_version = 0x33;
  const smpp_param_t *table = smpp_param_table(id);
  // A command without a parameter table is no error: its body stays undecoded in op->data.
  if (table == nullptr) return 0;
  int rc = smpp_parse_fields(cc, table, op);
  // A TLV string is stored with its full length, including a NUL the peer counted in. Trimming
  // makes "abc" sent with length 4 the same id as "abc" sent with length 3; an id of NULs alone
  // becomes empty.
  vbuf_t *rid = &op->receipted_message_id;
  while (rid->len > 0 && rid->ptr[rid->len - 1] == 0) rid->ptr[--rid->len] = 0;
  return rc;
}
