// The TLVs of an outgoing SMPP message: the common ones from the entry's options
// (user_message_reference, the header's ports and concatenation values, more_messages_to_send,
// the sub-addresses, its_session_info, billing_identification), those of a receipt
// (network_error_code), dest_addr_subunit, and the custom and HLR TLVs taken from the entry.
//
// Built-in TLVs live in the record's members; custom and HLR TLVs go into the record's option list
// under their tag, so the encoder writes them after the built-in ones in the order added.
// Malformed custom options are skipped. No lock, no state.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_out.h"

namespace {

// Copies what an entry and its header carry into an outgoing SMPP record, with connector flags and
// settings deciding what is sent. smpp_set_optionals fills record members and calls
// smpp_addudhviaoptional and smpp_add_billingid on the way. smpp_add_optionals runs the entry's
// options through smpp_appendoptional, then adds HLR values under tags the connector configures;
// both routes end in add_tlv. The network error code and the subunit have entry points of their
// own, and the subunit is returned rather than stored.
constexpr int kCustomFirst = 0x1400;
constexpr int kCustomLast = 0xFFFF;
// Longest tag text accepted after the length byte of an OZM_KEY_CUSTOM_OPTION value.
constexpr int kCustomKeyMax = 30;
constexpr int kNetworkGsm = 3;

// A null instance counts as having no flag set. That turns the header TLVs off, but leaves
// user_message_reference on, since its flag is a negative one.
int flags0(const connectorchild_t *cc) {
  return cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD0) : 0;
}

// An absent or empty option leaves the field as it was.
void set_option_bytes(const QE *qe, int key, vbuf_t *field) {
  int len = 0;
  const char *text = qe_option_get2(qe, key, &len);
  if (text != nullptr && len > 0)
    vbuf_set_slice(field, slice_t{static_cast<uint32_t>(len), text});
}

// A tag as C reads numbers (decimal, "0x" hexadecimal, leading-zero octal) from text of length n;
// *end receives where it stopped. -1 when no digit was read or the value is out of range.
long read_tag(const char *text, int n, int *end) {
  // The copy supplies the terminating NUL strtol needs, so the scan cannot run past n.
  std::string s(text, static_cast<size_t>(n));
  char *stop = nullptr;
  // strtol reports overflow through errno but does not reset it; a stale value would reject a good
  // tag.
  errno = 0;
  const long v = strtol(s.c_str(), &stop, 0);
  *end = static_cast<int>(stop - s.c_str());
  // strtol itself would take a leading sign or space, so "-1" and " 0x1400" are refused here. *end
  // is already set when -1 is returned.
  if (*end == 0 || errno != 0 || s[0] == '-' || s[0] == '+' || s[0] == ' ') return -1;
  return v;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits to bytes: false for a character that is not one. An odd count gives nothing.
bool unhex(const char *text, int n, std::string *out) {
  out->clear();
  // Returns true with an empty value, so the caller goes on with a length of 0.
  if (n % 2 != 0) return true;
  for (int i = 0; i < n; i += 2) {
    // Both digits are checked before they are combined: "4F" gives 4 * 16 + 15 = 79, "4G" ends the
    // conversion.
    const int hi = hexval(text[i]), lo = hexval(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

void add_tlv(smpp_op_t *op, int tag, const void *bytes, int length) {
  ozm_option_add2(&op->oh, tag, bytes, length);
}

}  // namespace

// A negative header value means not present and leaves the member alone. The masks cut the values
// to the width of their TLVs, two bytes for the reference and one for the counts: reference
// 0x12345 becomes 0x2345.
void smpp_addudhviaoptional(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu) {
  if (ct == nullptr || op == nullptr || qepdu == nullptr || qepdu->udh == nullptr) return;
  if (!(flags0(ct->cc) & CONNECTOR_FLAG_UDHVIAOPTIONAL)) return;
  const udh_t *udh = qepdu->udh;
  if (udh->sourceport >= 0) op->sourceport = udh->sourceport;
  if (udh->destport >= 0) op->destport = udh->destport;
  if (udh->concatref >= 0) op->sar_msg_ref_num = udh->concatref & 0xFFFF;
  if (udh->concatmax >= 0) op->sar_total_segments = udh->concatmax & 0xFF;
  if (udh->concatseq >= 0) op->sar_segment_seqnum = udh->concatseq & 0xFF;
}

// The value is the connector's billing_prefix as one byte followed by the option's bytes, so a
// 4-byte id makes a 5-byte field.
void smpp_add_billingid(connectorchild_t *cc, const QE *qe, smpp_op_t *op) {
  if (cc == nullptr || cc->connector == nullptr || op == nullptr || cc->interfaceversion < 50) return;
  int len = 0;
  const char *id = qe_option_get2(qe, OZM_KEY_BILLINGID, &len);
  if (id == nullptr || len <= 0) return;
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_appendbyte(&v, static_cast<unsigned char>(cc->connector->billing_prefix));
  vbuf_append2(&v, id, len);
  vbuf_set_slice(&op->billing_id, slice_from_vbuf(&v));
  vbuf_freeptr(&v);
}

void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu) {
  if (ct == nullptr || op == nullptr || qepdu == nullptr) return;
  const QE *qe = qepdu->qe;
  // Keeps the id within 16 bits: 70000 gives 4464. Ids that lie 65536 apart share a reference, so
  // it is not unique.
  if (qe != nullptr && !(flags0(ct->cc) & CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE))
    op->user_message_reference = static_cast<int>(qe->id_private % 65536);
  // Stands before the check of qe because the header values need no entry.
  smpp_addudhviaoptional(ct, op, qepdu);
  if (qe == nullptr) return;
  // The default of -1 tells a missing option from an explicit 0, which is stored.
  const int mms = qe_option_getint(qe, OZM_KEY_MMS, -1);
  if (mms >= 0) op->more_messages_to_send = mms & 0xFF;
  set_option_bytes(qe, OZM_KEY_SOURCESUBADDRESS, &op->source_sub_address);
  set_option_bytes(qe, OZM_KEY_DESTSUBADDRESS, &op->dest_sub_address);
  set_option_bytes(qe, OZM_KEY_ITSSESSIONINFO, &op->its_session_info);
  smpp_add_billingid(ct->cc, qe, op);
}

void smpp_set_network_error_code(connectorchild_t * /*cc*/, smpp_op_t *op, const QE *qe) {
  if (op == nullptr || qe == nullptr) return;
  int code = qe_option_getint(qe, OZM_KEY_NETWORK_ERROR, 0);
  // The message error is only a fallback for a network error that is missing or not positive.
  if (code <= 0) code = qe_option_getint(qe, OZM_KEY_MESSAGE_ERROR, 0);
  if (code <= 0) return;
  // Network type, then the code with its high byte first: 300 becomes 03 01 2C.
  const char bytes[3] = {static_cast<char>(kNetworkGsm), static_cast<char>(code >> 8),
                         static_cast<char>(code)};
  vbuf_set_slice(&op->network_error_code, slice_t{3, bytes});
}

// Class 0 gives 1, class 2 gives 3 and class 3 gives 4; class 1 and a missing class give 0.
int smpp_get_dest_addr_subunit(const QE *qe) {
  const int cls = qe_option_getint(qe, OZM_KEY_MSGCLASS, -1);
  if (cls < 0 || cls == 1) return 0;
  return cls + 1;
}

// Adds at most one TLV for one option of the entry. The result is 0 whether the option was added
// or skipped.
int smpp_appendoptional(const ozm_option_t *option, smpparg_t *arg) {
  static const char fn[] = "smpp_appendoptional";
  if (option == nullptr || arg == nullptr || arg->op == nullptr) return 0;
  if (ozm_option_isdeleted(option) || option->valuetype != OZM_TYPE_STRING) return 0;
  const char *name = arg->cc != nullptr ? arg->cc->nameno : "";
  int len = 0;
  const char *text = ozm_option_get2(option, &len);
  if (text == nullptr || len <= 0) return 0;
  // Text form, tag and hexadecimal value around a colon: "0x1401:414243" stops the tag at end = 6
  // and decodes the 6 digits after the colon to "ABC".
  if (option->key == OZM_KEY_SMPPOPTION) {
    int end = 0;
    const long tag = read_tag(text, len, &end);
    // end is compared with len first, so that text[end] is read only inside the value.
    if (tag < kCustomFirst || tag > kCustomLast || end >= len || text[end] != ':') return 0;
    std::string value;
    if (!unhex(text + end + 1, len - end - 1, &value)) return 0;
    cc_log(arg->cc, XLOG_DEBUG, "%s: %s Add custom field 0x%x (%d bytes): %s\n", fn, name,
           static_cast<unsigned>(tag), static_cast<int>(value.size()),
           std::string(text + end + 1, static_cast<size_t>(len - end - 1)).c_str());
    add_tlv(arg->op, static_cast<int>(tag), value.data(), static_cast<int>(value.size()));
  } else if (option->key == OZM_KEY_CUSTOM_OPTION) {
    // Binary form: a length byte, the tag as text, then the raw value. With a length byte of 6,
    // "0x1401" and "abc", len is 10 and vlen is 10 - 1 - 6 = 3.
    const int keylen = static_cast<unsigned char>(text[0]);
    if (keylen == 0 || keylen > kCustomKeyMax || 1 + keylen > len) return 0;
    int end = 0;
    const long tag = read_tag(text + 1, keylen, &end);
    // The number must fill the whole key; trailing characters drop the option.
    if (end != keylen || tag < kCustomFirst || tag > kCustomLast) return 0;
    const char *value = text + 1 + keylen;
    const int vlen = len - 1 - keylen;
    cc_log(arg->cc, XLOG_DEBUG, "%s: %s custom option 0x%x = `%.*s'\n", fn, name,
           static_cast<unsigned>(tag), vlen, value);
    add_tlv(arg->op, static_cast<int>(tag), value, vlen);
  }
  return 0;
}

void smpp_add_hlr_optional(connectorchild_t *cc, const QE *qe, int tag, int option_key,
                           smpp_op_t *op) {
  // A tag of 0 or less switches the value off. Unlike custom options, tags below 0x1400 are
  // accepted.
  if (op == nullptr || qe == nullptr || tag <= 0 || tag > kCustomLast) return;
  int len = 0;
  const char *value = qe_option_get2(qe, option_key, &len);
  if (value == nullptr || len <= 0) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s ozm key %d had length %d: `%.*s', send as smpp field 0x%02x\n",
         "smpp_add_hlr_optional", cc != nullptr ? cc->nameno : "", option_key, len, len, value, tag);
  add_tlv(op, tag, value, len);
}

void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr || op == nullptr ||
      qepdu == nullptr || qepdu->qe == nullptr)
    return;
  connector_t *c = ct->cc->connector;
  if (!(connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT))
    return;
  QE *qe = qepdu->qe;
  smpparg_t arg = {ct->cc, op};
  // The count stays valid during the loop because TLVs are appended to op->oh, not to the entry's
  // list.
  const int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) smpp_appendoptional(ozm_oh_at(&qe->oh, i), &arg);
  smpp_add_hlr_optional(ct->cc, qe, c->smpp_key_for_mnc, OZM_KEY_MNC, op);
  smpp_add_hlr_optional(ct->cc, qe, c->smpp_key_for_mcc, OZM_KEY_MCC, op);
  // One TLV with both values, MNC first: "01" and "262" give "01262". It is left out unless both
  // are present.
  if (c->smpp_key_for_mncmcc > 0) {
    const slice_t mnc = qe_option_get_slice(qe, OZM_KEY_MNC);
    const slice_t mcc = qe_option_get_slice(qe, OZM_KEY_MCC);
    if (mnc.len > 0 && mcc.len > 0) {
      std::string both(mnc.ptr, mnc.len);
      both.append(mcc.ptr, mcc.len);
      cc_log(ct->cc, XLOG_DEBUG,
             "%s: %s ozm key %d had length %d: `%.*s', send as smpp field 0x%02x\n",
             "smpp_add_optionals", ct->cc->nameno, OZM_KEY_MNC, static_cast<int>(both.size()),
             static_cast<int>(both.size()), both.data(), c->smpp_key_for_mncmcc);
      if (c->smpp_key_for_mncmcc <= kCustomLast)
        add_tlv(op, c->smpp_key_for_mncmcc, both.data(), static_cast<int>(both.size()));
    }
  }
  smpp_add_hlr_optional(ct->cc, qe, c->smpp_key_for_msc, OZM_KEY_MSC, op);
  smpp_add_hlr_optional(ct->cc, qe, c->smpp_key_for_imsi, OZM_KEY_IMSI, op);
}
