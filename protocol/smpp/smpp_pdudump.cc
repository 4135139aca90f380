// The PDU-log line of one SMPP PDU, for the connector's PDU file and its SQL PDU log.
//
// A line reads: instance label, "Read" or "Write", " op:" and the command text
// ("0x" 8 hex digits " (NAME)"), the header text ("status:n trn:n", file only) and the body text
// ("datalen:n" then " NAME:value" for every field present). A password is always a single "*".
// Text values are written as they came, except that control bytes become "." so that no peer can
// end a log line or start another one.
#include <stdio.h>

#include <string_view>

#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "connector/connector.h"
#include "connector/log/log.h"
#include "protocol/smpp/smpp_op.h"

namespace {

// Renders one SMPP record as log text. smpp_pdudump2 asks connector_logpdu which logs are on, has
// smpp_pdudump_texts fill separate command, header and body buffers, and hands them to the file
// log, the SQL log or both. smpp_pdudump_line joins the same three parts in a caller's buffer
// instead. The body comes from smpp_pdudump_fields, which walks two constant tables, then the
// record's option list, then the message itself. The text functions append to what a buffer
// already holds and do not clear it.
struct int_field {
  int32_t smpp_op_t::*member;
  std::string_view name;
  // Highest value that counts as not set; a field is printed only when it is above this. With -1 a
  // value of 0 is shown, with 0 it is left out, and INT_MIN lets negative values through as well.
  int absent;
};

// Rows are printed in this order. A new integer member needs only a row here, with an absent value
// matching what the member holds when unset; otherwise unset fields would appear in the lines.
constexpr int_field kInts[] = {
    {&smpp_op_t::addr_ton, "ADDRTON", -1},
    {&smpp_op_t::addr_npi, "ADDRNPI", -1},
    {&smpp_op_t::data_coding, "DATACODING", -1},
    {&smpp_op_t::destaddrnpi, "DESTADDRNPI", -1},
    {&smpp_op_t::dest_addr_subunit, "DESTADDRSUBUNIT", 0},
    {&smpp_op_t::destaddrton, "DESTADDRTON", -1},
    {&smpp_op_t::destport, "DESTINATIONPORT", -1},
    {&smpp_op_t::esm_class, "ESMCLASS", -1},
    {&smpp_op_t::interface_version, "INTERFACEVERSION", -1},
    {&smpp_op_t::message_state, "MESSAGESTATE", 0},
    {&smpp_op_t::message_state2, "MESSAGESTATE2", 0},
    {&smpp_op_t::more_messages_to_send, "MOREMESSAGESTOSEND", 0},
    {&smpp_op_t::priority_flag, "PRIORITYFLAG", 0},
    {&smpp_op_t::protocol_id, "PROTOCOLID", 0},
    {&smpp_op_t::qos_time_to_live, "QOSTIMETOLIVE", INT_MIN},
    {&smpp_op_t::registered_delivery, "REGISTEREDDELIVERY", -1},
    {&smpp_op_t::replace_if_present, "REPLACEIFPRESENT", 0},
    {&smpp_op_t::sar_msg_ref_num, "SARMSGREFNUM", -1},
    {&smpp_op_t::sar_segment_seqnum, "SARSEGMENTSEQNUM", -1},
    {&smpp_op_t::sar_total_segments, "SARTOTALSEGMENTS", -1},
    {&smpp_op_t::sc_interface_version, "SCINTERFACEVERSION", 0},
    {&smpp_op_t::sm_default_msg_id, "SMDEFAULTMSGID", 0},
    {&smpp_op_t::sourceaddrnpi, "SOURCEADDRNPI", -1},
    {&smpp_op_t::sourceaddrton, "SOURCEADDRTON", -1},
    {&smpp_op_t::sourceport, "SOURCEPORT", -1},
    {&smpp_op_t::user_message_reference, "USERMESSAGEREFERENCE", -1},
};

struct string_field {
  vbuf_t smpp_op_t::*member;
  std::string_view name;
  // SMPP_PDUDUMP_ bits for append_value; 0 prints the value as text with control bytes replaced.
  int flags;
};

// Fields that may hold binary data carry the HEX flag. The MASK flag on the password row is what
// keeps the password out of the body, so it must stay.
constexpr string_field kStrings[] = {
    {&smpp_op_t::additional_status_info_text, "ADDITIONALSTATUSINFOTEXT", SMPP_PDUDUMP_HEX},
    {&smpp_op_t::billing_id, "BILLINGIDENTIFIER", SMPP_PDUDUMP_HEX},
    {&smpp_op_t::destaddr, "DESTADDR", 0},
    {&smpp_op_t::dest_sub_address, "DESTSUBADDRESS", SMPP_PDUDUMP_HEX},
    {&smpp_op_t::its_session_info, "ITSSESSIONINFO", SMPP_PDUDUMP_HEX},
    {&smpp_op_t::messageid, "MESSAGEID", 0},
    {&smpp_op_t::network_error_code, "NETWORKERRORCODE", SMPP_PDUDUMP_HEX},
    {&smpp_op_t::password, "PASSWORD", SMPP_PDUDUMP_MASK},
    {&smpp_op_t::receipted_message_id, "RECEIPTEDMESSAGEID", 0},
    {&smpp_op_t::schedule_delivery_time, "SCHEDULEDELIVERYTIME", 0},
    {&smpp_op_t::service_type, "SERVICETYPE", 0},
    {&smpp_op_t::source_sub_address, "SOURCESUBADDRESS", SMPP_PDUDUMP_HEX},
    {&smpp_op_t::sourceaddr, "SOURCEADDR", 0},
    {&smpp_op_t::sourceaddr_readable, "SOURCEADDR_READABLE", 0},
    {&smpp_op_t::system_id, "SYSTEMID", 0},
    {&smpp_op_t::system_type, "SYSTEMTYPE", 0},
    {&smpp_op_t::validity_period, "VALIDITYPERIOD", 0},
};

// Options whose text values are printed in hexadecimal although they have a name.
bool hex_key(int key) {
  switch (key) {
    case SMPP_FIELD_SHORTMESSAGE:
    case SMPP_TLV_DESTNETWORKTYPE:
    case SMPP_TLV_SOURCENETWORKTYPE:
    case SMPP_TLV_SOURCESUBADDRESS:
    case SMPP_TLV_DESTSUBADDRESS:
    case SMPP_TLV_USERMESSAGEREFERENCE:
    case SMPP_TLV_NETWORKERRORCODE:
    case SMPP_TLV_MESSAGEPAYLOAD:
    case SMPP_TLV_MOREMESSAGESTOSEND:
    case SMPP_TLV_CALLBACKNUM:
    case SMPP_TLV_CALLBACKNUMATAG:
    case SMPP_TLV_ITSSESSIONINFO:
    case SMPP_TLV_BILLINGIDENTIFIER:
      return true;
    // A named key that is not listed is printed as text. Keys without a name do not depend on this
    // list: smpp_pdudump_fields prints their string values in hexadecimal anyway.
    default:
      return false;
  }
}

void append_name(vbuf_t *text, std::string_view name) {
  vbuf_appendbyte(text, ' ');
  vbuf_append2(text, name.data(), (int)name.size());
  vbuf_appendbyte(text, ':');
}

// A key without a name is shown by its decimal number, so key 0x1401 appears as " ?5121:".
void append_name(vbuf_t *text, const char *name, int key) {
  if (name != nullptr) {
    append_name(text, std::string_view(name));
    return;
  }
  vbuf_append2(text, " ?", 2);
  vbuf_appendint(text, key);
  vbuf_appendbyte(text, ':');
}

// Decimal; the common small values without a call.
void append_decimal(vbuf_t *text, int value) {
  // Negative values and those of four or more digits do not fit the three-byte buffer below.
  if (value < 0 || value > 999) {
    vbuf_appendint(text, value);
    return;
  }
  char digits[3];
  int n = 0;
  // Leading zeros are skipped by size, not by digit, so the inner 0 of 407 is kept; 57 starts at
  // the tens and 0 still writes one digit.
  if (value >= 100) digits[n++] = (char)('0' + value / 100);
  if (value >= 10) digits[n++] = (char)('0' + value / 10 % 10);
  digits[n++] = (char)('0' + value % 10);
  vbuf_append2(text, digits, n);
}

// The value as text, its trailing NULs left out and control bytes shown as ".".
void append_text(vbuf_t *text, const char *bytes, uint32_t n) {
  while (n > 0 && bytes[n - 1] == 0) n--;
  // Start of the run not yet written. Clean bytes are copied in runs: for "ab", a newline and
  // "cd", the run "ab" is written, then ".", from becomes 3, and the last line of the function
  // adds "cd".
  uint32_t from = 0;
  for (uint32_t i = 0; i < n; i++) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into "."; as it is they pass unchanged.
    unsigned char c = (unsigned char)bytes[i];
    if (c >= 0x20 && c != 0x7F) continue;
    // Adjacent control bytes leave an empty run, and each still gets its own ".".
    if (i > from) vbuf_append2(text, bytes + from, (int)(i - from));
    // An inner NUL is replaced as well, which matters because smpp_pdudump2 prints the body with
    // %s and would stop there.
    vbuf_appendbyte(text, '.');
    from = i + 1;
  }
  if (n > from) vbuf_append2(text, bytes + from, (int)(n - from));
}

void append_value(vbuf_t *text, const vbuf_t *value, int flags) {
  // Tested first, so it wins over HEX when both are set. The single "*" does not reveal the length
  // either.
  if (flags & SMPP_PDUDUMP_MASK)
    vbuf_appendbyte(text, '*');
  else if (flags & SMPP_PDUDUMP_HEX)
    vbuf_appendhex2(text, value->ptr, (int)value->len);
  else
    append_text(text, value->ptr, value->len);
}

// For values known by key. An empty value prints nothing at all, not even its name.
void string_field_out(vbuf_t *text, const vbuf_t *value, const char *name, int key, int flags) {
  if (vbuf_length(value) == 0) return;
  append_name(text, name, key);
  append_value(text, value, flags);
}

void string_field_out(vbuf_t *text, const vbuf_t *value, std::string_view name, int flags) {
  if (vbuf_length(value) == 0) return;
  append_name(text, name);
  append_value(text, value, flags);
}

}  // namespace

// Uses the same test as the kInts loop: absent itself is not printed.
void smpp_pdudump_int(vbuf_t *text, int value, int key, int absent) {
  if (text == nullptr || value <= absent) return;
  append_name(text, smpp_fieldname(key), key);
  vbuf_appendint(text, value);
}

// The key does not imply masking: a caller that prints a password has to pass SMPP_PDUDUMP_MASK.
void smpp_pdudump_vbuf(vbuf_t *text, const vbuf_t *value, int key, int flags) {
  if (text == nullptr) return;
  string_field_out(text, value, smpp_fieldname(key), key, flags);
}

// Integers come first, then strings, options and the message fields, whatever their order in the
// PDU.
void smpp_pdudump_fields(const smpp_op_t *op, int hide_message, vbuf_t *text) {
  if (op == nullptr || text == nullptr) return;
  for (const int_field &f : kInts) {
    const int value = op->*f.member;
    if (value <= f.absent) continue;
    append_name(text, f.name);
    append_decimal(text, value);
  }
  for (const string_field &f : kStrings) string_field_out(text, &(op->*f.member), f.name, f.flags);
  const int n = ozm_oh_noptions(&op->oh);
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(&op->oh, i);
    // Deleted options stay in the list and are still counted by n, so they are skipped here.
    if (opt == nullptr || ozm_option_isdeleted(opt) || opt->key <= 0) continue;
    const char *name = smpp_fieldname(opt->key);
    // Printed before the value is looked at, so an empty option still shows its name, unlike an
    // empty string field.
    append_name(text, name, opt->key);
    if (opt->valuetype == OZM_TYPE_STRING)
      append_value(text, &opt->vbuf, (name == nullptr || hex_key(opt->key)) ? SMPP_PDUDUMP_HEX : 0);
    else
      append_text(text, opt->vbuf.ptr, opt->vbuf.len);  // the number's decimal text
  }
  // Leaves out the two members below; everything before them is already written.
  if (hide_message) return;
  string_field_out(text, &op->message_payload, std::string_view("MESSAGEPAYLOAD"), SMPP_PDUDUMP_HEX);
  string_field_out(text, &op->shortmessage, std::string_view("SHORTMESSAGE"), SMPP_PDUDUMP_HEX);
}

// Fills only the targets that are not null, so a caller can ask for a single part. With a null op
// the body holds just the datalen text.
void smpp_pdudump_texts(const smpp_header_t *header, const smpp_op_t *op, int qepdu_flags,
                        vbuf_t *command, vbuf_t *headertext, vbuf_t *body) {
  if (header == nullptr) return;
  if (command != nullptr) {
    char digits[10] = {'0', 'x'};
    // Takes four bits at a time from the top: for 0x80000004, i = 0 shifts by 28 and gives 8, i =
    // 7 shifts by 0 and gives 4.
    for (int i = 0; i < 8; i++) digits[2 + i] = "0123456789abcdef"[(header->command_id >> (28 - 4 * i)) & 0xF];
    // digits has no terminating NUL, hence the explicit length.
    vbuf_append2(command, digits, 10);
    vbuf_append2(command, " (", 2);
    vbuf_append(command, smpp_opname(header->command_id));
    vbuf_appendbyte(command, ')');
  }
  if (headertext != nullptr) {
    vbuf_append2(headertext, "status:", 7);
    vbuf_appendint(headertext, header->command_status);
    vbuf_append2(headertext, " trn:", 5);
    vbuf_appendint(headertext, header->trn);
  }
  if (body != nullptr) {
    vbuf_append2(body, "datalen:", 8);
    vbuf_appendint(body, header->datalen);
    smpp_pdudump_fields(op, qepdu_flags & SMPP_PDUDUMP_HIDE_MESSAGE, body);
  }
}

// Asks for one part per call so that a space can go between them. No newline is added; ending the
// line is up to the caller.
void smpp_pdudump_line(const char *label, const smpp_header_t *header, const smpp_op_t *op,
                       int incoming, int qepdu_flags, vbuf_t *out) {
  if (out == nullptr || header == nullptr) return;
  vbuf_append(out, label);
  vbuf_append(out, incoming ? " Read op:" : " Write op:");
  smpp_pdudump_texts(header, op, qepdu_flags, out, nullptr, nullptr);
  vbuf_appendbyte(out, ' ');
  smpp_pdudump_texts(header, op, qepdu_flags, nullptr, out, nullptr);
  vbuf_appendbyte(out, ' ');
  smpp_pdudump_texts(header, op, qepdu_flags, nullptr, nullptr, out);
}

void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags) {
  if (cc == nullptr || header == nullptr || cc->connector == nullptr) return;
  const int bits = connector_logpdu(cc);
  // Leaves before any formatting, so a connector with both logs off pays only for the flag lookup.
  if (bits == 0) return;
  char cbuf[64], hbuf[64], bbuf[1024];
  vbuf_t command, headertext, body;
  vbuf_initbuf(&command, cbuf, sizeof cbuf);
  vbuf_initbuf(&headertext, hbuf, sizeof hbuf);
  vbuf_initbuf(&body, bbuf, sizeof bbuf);
  // The header text is built for the file alone; the SQL log gets status and transaction number as
  // separate arguments.
  smpp_pdudump_texts(header, op, qepdu_flags, &command, (bits & CONNECTOR_LOGPDU_FILE) ? &headertext : nullptr,
                     &body);
  connector_t *c = cc->connector;
  if (bits & CONNECTOR_LOGPDU_FILE)
    xlog_cb3(nullptr, nullptr, &c->name_buf, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO,
             "%s %s op:%s %s %s\n", cc->nameno != nullptr ? cc->nameno : "",
             incoming ? "Read" : "Write", vbuf_notnull(&command), vbuf_notnull(&headertext),
             vbuf_notnull(&body));
  // Independent of the file branch: with both bits set the PDU goes to both logs.
  if (bits & CONNECTOR_LOGPDU_DB)
    connector_logpdu_db_buf(cc, incoming, header->trn, header->command_status,
                            vbuf_notnull(&command), vbuf_notnull(&body), (int)vbuf_length(&body));
  // An early return added after the buffers are set up would skip these three calls.
  vbuf_freeptr(&command);
  vbuf_freeptr(&headertext);
  vbuf_freeptr(&body);
}

// Passes no flags, so the message fields are included. smpp_process logs incoming PDUs this way
// before dispatching them, including those that did not decode.
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming) {
  smpp_pdudump2(cc, header, op, incoming, 0);
}
