// The SMPP codec without a connection: decode of encode for every PDU type with a parameter
// table, bodies that do not decode, TLV edge cases, the encoders' special bodies and the PDU-log
// texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "protocol/smpp/smpp_op.h"
#include "tests/protocol/smpp/smpp_pdu.h"

namespace {

// Builds from pointer and length, so values holding NUL octets, such as a 16-bit short message or
// a network error code, compare in full instead of ending at the first NUL.
std::string Str(const vbuf_t &v) { return std::string(v.ptr, v.len); }
// The raw octets after the 16-byte header, which stay in data beside the fields decoded from them.
std::string Body(const smpp_op_t &op) { return Str(op.data); }

// A record that frees itself.
struct Op {
  // The C functions take the address of the inner record while the tests reach its fields through
  // the arrow. Copying is deleted because two wrappers would otherwise destroy the same buffers.
  Op() { smpp_op_init(&op); }
  ~Op() { smpp_op_destroy(&op); }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;
  smpp_op_t *operator->() { return &op; }
  smpp_op_t op;
};

// Empties the value before appending, so a second call replaces rather than extends. The length
// comes from the string: a value with an embedded NUL must be passed as a std::string built with
// an explicit length, since a plain literal would be cut at that NUL.
void Set(vbuf_t *v, const std::string &s) {
  vbuf_init(v);
  vbuf_append2(v, s.data(), (int)s.size());
}

// Decode a whole PDU (header and body) into op with TLVs on; the result of smpp_parse_data, or
// 0 for a PDU without body.
int Decode(const std::string &pdu, smpp_op_t *op, connectorchild_t *cc = nullptr) {
  // Clearing first lets one record be decoded into repeatedly: no TLV, option or string of the
  // previous PDU can satisfy a later expectation.
  smpp_op_clear(op);
  smpp_parse_header(pdu.data(), &op->header);
  // The caller must pass at least the 16 header bytes; with fewer, the start pointer and the
  // computed length would both be out of range.
  vbuf_append2(&op->data, pdu.data() + 16, (int)pdu.size() - 16);
  // smpp_parse_data answers -1 for an empty body, so a PDU that is just a header has to return
  // before the call.
  if (pdu.size() == 16) return 0;
  return smpp_parse_data(cc, op);
}

// The version is the decimal form, 33 or 34, and decides whether a message PDU gets its TLVs. The
// result is the whole PDU, header included, so a body starts at offset 16.
std::string Encode(smpp_op_t *op, int version = 34) {
  vbuf_t out;
  vbuf_init0(&out);
  smpp_op_encode(op, &out, version);
  std::string bytes(out.ptr, out.len);
  vbuf_freeptr(&out);
  return bytes;
}

// Collects just the body text of the log, without the connection prefix, direction and operation
// name that Line adds.
std::string DumpBody(const smpp_op_t *op, int flags = 0) {
  vbuf_t body;
  vbuf_init0(&body);
  smpp_pdudump_texts(&op->header, op, flags, nullptr, nullptr, &body);
  std::string text(body.ptr, body.len);
  vbuf_freeptr(&body);
  return text;
}

// ---- decode of encode ----

struct RoundTrip {
  const char *name;
  uint32_t id;
  // Runs on a freshly initialised record that has its command id and transaction number set;
  // whatever it leaves alone goes through the encoder as an absent value.
  std::function<void(smpp_op_t *)> fill;
  std::function<void(smpp_op_t *)> check;  // on the decoded record
  // False for the rows where decoding moves a value out of its own field into the options, as
  // address_range and error_code do: the encoder is not expected to reproduce the PDU from there.
  bool same_bytes;  // a second encode of the decoded record gives the same PDU
};

// Shared by the submit_sm and deliver_sm rows, so both PDUs start from identical values and
// CheckSubmit can name exactly what differs after decoding.
void FillSubmit(smpp_op_t *op) {
  Set(&op->service_type, "WAP");
  op->sourceaddrton = 5;
  op->sourceaddrnpi = 0;
  Set(&op->sourceaddr, "Kiv Test");
  op->destaddrton = 1;
  op->destaddrnpi = 1;
  Set(&op->destaddr, "46700000001");
  op->esm_class = 0x40;
  op->protocol_id = 0x7F;
  op->priority_flag = 1;
  Set(&op->schedule_delivery_time, "260101120000000+");
  Set(&op->validity_period, "000001000000000R");
  op->registered_delivery = 0x11;
  op->replace_if_present = 1;
  op->data_coding = 8;
  // The explicit length of 4 is needed because the text starts with a NUL; as a plain literal it
  // would be an empty message.
  Set(&op->shortmessage, std::string("\x00\x48\x00\x69", 4));
  // The 16-bit values have two different octets, so a swapped byte order shows: 0x1234 would come
  // back as 0x3412.
  op->user_message_reference = 0x1234;
  op->sourceport = 0x0B84;
  op->destport = 0x23F0;
  op->sar_msg_ref_num = 0x0102;
  op->sar_total_segments = 3;
  op->sar_segment_seqnum = 2;
  op->dest_addr_subunit = 1;
  op->more_messages_to_send = 1;
  Set(&op->source_sub_address, "\xA0\x01");
  Set(&op->dest_sub_address, "\xA0\x02");
  Set(&op->its_session_info, "\x01\x02");
  op->message_state2 = 2;
  Set(&op->receipted_message_id, "ABC123");
  Set(&op->network_error_code, std::string("\x03\x00\x01", 3));
  Set(&op->billing_id, "bill");
  // A tag without a field of its own in the record: it has to travel through the options in both
  // directions.
  ozm_option_add2(&op->oh, 0x1400, "xyz", 3);
}

// With deliver set, both times and replace_if_present are expected back empty or zero although
// FillSubmit set them. As that row also demands an identical second encode from the decoded
// record, the encoder itself must leave them blank; dropping them in the decoder alone would
// change the bytes.
void CheckSubmit(smpp_op_t *op, bool deliver) {
  EXPECT_EQ(Str(op->service_type), "WAP");
  EXPECT_EQ(op->sourceaddrton, 5);
  EXPECT_EQ(op->sourceaddrnpi, 0);
  EXPECT_EQ(Str(op->sourceaddr), "Kiv Test");
  EXPECT_EQ(op->destaddrton, 1);
  EXPECT_EQ(Str(op->destaddr), "46700000001");
  EXPECT_EQ(op->esm_class, 0x40);
  EXPECT_EQ(op->protocol_id, 0x7F);
  EXPECT_EQ(op->priority_flag, 1);
  EXPECT_EQ(Str(op->schedule_delivery_time), deliver ? "" : "260101120000000+");
  EXPECT_EQ(Str(op->validity_period), deliver ? "" : "000001000000000R");
  EXPECT_EQ(op->registered_delivery, 0x11);
  EXPECT_EQ(op->replace_if_present, deliver ? 0 : 1);
  EXPECT_EQ(op->data_coding, 8);
  // FillSubmit does not set sm_length. The encoder derives the octet from the message text and the
  // decoder reads it back, 4 here.
  EXPECT_EQ(op->sm_length, 4);
  EXPECT_EQ(Str(op->shortmessage), std::string("\x00\x48\x00\x69", 4));
  EXPECT_EQ(op->user_message_reference, 0x1234);
  EXPECT_EQ(op->sourceport, 0x0B84);
  EXPECT_EQ(op->destport, 0x23F0);
  EXPECT_EQ(op->sar_msg_ref_num, 0x0102);
  EXPECT_EQ(op->sar_total_segments, 3);
  EXPECT_EQ(op->sar_segment_seqnum, 2);
  EXPECT_EQ(op->dest_addr_subunit, 1);
  EXPECT_EQ(op->more_messages_to_send, 1);
  EXPECT_EQ(Str(op->source_sub_address), "\xA0\x01");
  EXPECT_EQ(Str(op->dest_sub_address), "\xA0\x02");
  EXPECT_EQ(Str(op->its_session_info), "\x01\x02");
  EXPECT_EQ(op->message_state2, 2);
  EXPECT_EQ(Str(op->receipted_message_id), "ABC123");
  EXPECT_EQ(Str(op->network_error_code), std::string("\x03\x00\x01", 3));
  EXPECT_EQ(Str(op->billing_id), "bill");
  EXPECT_STREQ(ozm_oh_get(&op->oh, 0x1400), "xyz");
}

// Each row goes through DecodeOfEncodeForEveryDecodedPdu with the default version 34, so its TLVs
// are written. A new PDU type with a parameter table belongs here, with same_bytes false if a
// value decodes into another place.
const RoundTrip kRoundTrips[] = {
    {"bind_transceiver", SMPP_OP_BIND_TRANSCEIVER,
     [](smpp_op_t *op) {
       Set(&op->system_id, "esme1");
       Set(&op->password, "secret");
       Set(&op->system_type, "VMA");
       op->interface_version = 0x34;
       op->addr_ton = 1;
       op->addr_npi = 1;
       Set(&op->address_range, "^467");
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->system_id), "esme1");
       EXPECT_EQ(Str(op->password), "secret");
       EXPECT_EQ(Str(op->system_type), "VMA");
       EXPECT_EQ(op->interface_version, 0x34);
       EXPECT_EQ(op->addr_ton, 1);
       EXPECT_EQ(op->addr_npi, 1);
       // The range is read from the options rather than from address_range, which the sender
       // filled. That difference is why this row skips the second encode.
       EXPECT_STREQ(ozm_oh_get(&op->oh, SMPP_FIELD_ADDRESSRANGE), "^467");
     },
     false},
    {"bind_receiver with empty strings and absent octets", SMPP_OP_BIND_RECEIVER,
     [](smpp_op_t *op) {
       Set(&op->system_id, "r");
       // The type and number-plan octets stay unset and go out as 0xFF. Decoded, they hold 0xFF,
       // which is written as the same octet again, so this row can still ask for identical bytes.
       op->interface_version = 0x33;
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->system_id), "r");
       EXPECT_EQ(Str(op->password), "");
       EXPECT_EQ(op->interface_version, 0x33);
       EXPECT_EQ(op->addr_ton, 0xFF);  // absent on the sender's side: its low 8 bits
     },
     true},
    {"bind_transmitter_resp", SMPP_OP_BIND_TRANSMITTER_RESP,
     [](smpp_op_t *op) {
       Set(&op->system_id, "smsc");
       // Travels as a TLV behind system_id. The status stays 0 here; a refused bind response has
       // an empty body and would lose both values.
       op->sc_interface_version = 0x34;
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->system_id), "smsc");
       EXPECT_EQ(op->sc_interface_version, 0x34);
     },
     true},
    {"submit_sm", SMPP_OP_SUBMIT_SM, FillSubmit, [](smpp_op_t *op) { CheckSubmit(op, false); },
     true},
    {"deliver_sm", SMPP_OP_DELIVER_SM, FillSubmit, [](smpp_op_t *op) { CheckSubmit(op, true); },
     true},
    {"data_sm", SMPP_OP_DATA_SM,
     [](smpp_op_t *op) {
       Set(&op->sourceaddr, "123");
       Set(&op->destaddr, "456");
       op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
       op->esm_class = 0;
       op->registered_delivery = 1;
       op->data_coding = 0;
       // 300 octets are more than the one-octet sm_length can express (255 at most), and data_sm
       // has no short message, so the text goes into the message_payload TLV.
       Set(&op->message_payload, std::string(300, 'p'));
       op->source_network_type = 1;
       op->qos_time_to_live = 3600;
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->destaddr), "456");
       EXPECT_EQ(op->registered_delivery, 1);
       EXPECT_EQ(Str(op->message_payload), std::string(300, 'p'));
       // Set as an integer field but decoded into the options as its single raw octet; the second
       // encode must still produce the same PDU from there.
       EXPECT_EQ(std::string(ozm_oh_get(&op->oh, SMPP_TLV_SOURCENETWORKTYPE)), "\x01");
       EXPECT_EQ(op->qos_time_to_live, 3600);
       EXPECT_EQ(Str(op->shortmessage), "");
     },
     true},
    {"deliver_sm_resp", SMPP_OP_DELIVER_SM_RESP, [](smpp_op_t *op) { Set(&op->messageid, "42"); },
     [](smpp_op_t *op) { EXPECT_EQ(Str(op->messageid), "42"); }, true},
    {"data_sm_resp", SMPP_OP_DATA_SM_RESP, [](smpp_op_t *op) { Set(&op->messageid, "43"); },
     [](smpp_op_t *op) { EXPECT_EQ(Str(op->messageid), "43"); }, true},
    {"submit_sm_resp", SMPP_OP_SUBMIT_SM_RESP, [](smpp_op_t *op) { Set(&op->messageid, "5A"); },
     [](smpp_op_t *op) { EXPECT_EQ(Str(op->messageid), "5A"); }, true},
    {"query_sm", SMPP_OP_QUERY_SM,
     [](smpp_op_t *op) {
       Set(&op->messageid, "77");
       op->sourceaddrton = 1;
       op->sourceaddrnpi = 1;
       Set(&op->sourceaddr, "4670001");
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->messageid), "77");
       EXPECT_EQ(op->sourceaddrton, 1);
       EXPECT_EQ(Str(op->sourceaddr), "4670001");
     },
     true},
    {"query_sm_resp: error_code lands in the options", SMPP_OP_QUERY_SM_RESP,
     [](smpp_op_t *op) {
       Set(&op->messageid, "77");
       op->message_state = 2;
       op->error_code = 8;
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->messageid), "77");
       EXPECT_EQ(op->message_state, 2);
       EXPECT_EQ(ozm_oh_getint(&op->oh, SMPP_FIELD_ERRORCODE, -1), 8);
       // No final date was set, so an empty string is on the wire; it must leave no option at all
       // rather than an empty one.
       EXPECT_EQ(ozm_oh_get(&op->oh, SMPP_FIELD_FINALDATE), nullptr);
     },
     false},
    {"cancel_sm", SMPP_OP_CANCEL_SM,
     [](smpp_op_t *op) {
       Set(&op->service_type, "S");
       Set(&op->messageid, "9");
       op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
       Set(&op->sourceaddr, "1");
       Set(&op->destaddr, "2");
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->service_type), "S");
       EXPECT_EQ(Str(op->messageid), "9");
       EXPECT_EQ(Str(op->sourceaddr), "1");
       EXPECT_EQ(Str(op->destaddr), "2");
       EXPECT_EQ(op->destaddrnpi, 1);
     },
     true},
    {"replace_sm", SMPP_OP_REPLACE_SM,
     [](smpp_op_t *op) {
       Set(&op->messageid, "9");
       op->sourceaddrton = op->sourceaddrnpi = 1;
       Set(&op->sourceaddr, "1");
       Set(&op->validity_period, "000002000000000R");
       op->registered_delivery = 1;
       Set(&op->shortmessage, "new text");
     },
     [](smpp_op_t *op) {
       EXPECT_EQ(Str(op->messageid), "9");
       EXPECT_EQ(Str(op->validity_period), "000002000000000R");
       EXPECT_EQ(op->registered_delivery, 1);
       EXPECT_EQ(Str(op->shortmessage), "new text");
     },
     true},
    {"enquire_link: no body", SMPP_OP_ENQUIRE_LINK, [](smpp_op_t *) {},
     [](smpp_op_t *op) { EXPECT_EQ(op->data.len, 0u); }, true},
};

// Fills one record, encodes it, decodes the bytes into a second record and checks that one, so
// nothing the sender stored can leak into the result. Where the row allows it, the decoded record
// is encoded once more and compared octet by octet, which also covers fields the row's check does
// not mention.
TEST(SmppCodec, DecodeOfEncodeForEveryDecodedPdu) {
  for (const RoundTrip &c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    Op in, out;
    in->header.command_id = c.id;
    in->header.trn = 4711;
    c.fill(&in.op);
    const std::string pdu = Encode(&in.op);
    // Must stop the test rather than just report, because Decode subtracts 16 from the size.
    ASSERT_GE(pdu.size(), 16u);
    ASSERT_EQ(Decode(pdu, &out.op), 0);
    EXPECT_EQ(out->header.command_id, c.id);
    EXPECT_EQ(out->header.trn, 4711);
    // datalen counts the body alone, so enquire_link gives 0 while its PDU is 16 bytes long.
    EXPECT_EQ(out->header.datalen, (int)pdu.size() - 16);
    EXPECT_EQ(out->decode_status, SMPP_DECODE_OK);
    c.check(&out.op);
    if (c.same_bytes) {
      out->header.command_id = c.id;
      // The header of the second PDU comes from the decoded one, so transaction number 4711 and
      // the status have to survive as well.
      EXPECT_EQ(Encode(&out.op), pdu);
    }
  }
}

// ---- bodies that do not decode ----

TEST(SmppCodec, BodiesThatDoNotDecodeSayWhichAnswerTheyEarn) {
  // A good submit_sm whose length octet claims more than the body holds.
  std::string sm_past = SubmitSm(1, "hello").bytes();
  // The text "hello" fills the last 5 bytes, which puts its length octet sixth from the end. It
  // now claims 50 octets where 5 follow.
  sm_past[sm_past.size() - 6] = 50;
  struct Case {
    const char *name;
    std::string pdu;
    // Two kinds of failure are kept apart: a length octet that claims too much gives
    // SMPP_DECODE_SM_LENGTH (the replace_sm row says 20 with 5 octets left), while a missing NUL
    // or a body that ends early gives SMPP_DECODE_BODY.
    int decode_status;
  } cases[] = {
      {"system_id without its NUL", Pdu(0x9, 1).raw("esme").bytes(), SMPP_DECODE_BODY},
      {"bind cut after interface_version", Pdu(0x2, 1).str("a").str("b").str("").oct(0x34).bytes(),
       SMPP_DECODE_BODY},
      {"submit_sm cut before sm_length",
       Pdu(0x4, 1).str("").oct(1).oct(1).str("1").oct(1).oct(1).str("2").oct(0).bytes(),
       SMPP_DECODE_BODY},
      {"submit_sm sm_length past the body", sm_past, SMPP_DECODE_SM_LENGTH},
      {"replace_sm sm_length past the body",
       Pdu(0x7, 1).str("9").oct(1).oct(1).str("1").str("").str("").oct(0).oct(0).oct(20).raw("short").bytes(),
       SMPP_DECODE_SM_LENGTH},
      {"query_sm source_addr without NUL", Pdu(0x3, 1).str("9").oct(1).oct(1).raw("12").bytes(),
       SMPP_DECODE_BODY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per case, so a decode_status left by the previous row cannot pass for this one.
    Op op;
    EXPECT_EQ(Decode(c.pdu, &op.op), -1);
    EXPECT_EQ(op->decode_status, c.decode_status);
  }
  Op empty;
  empty->header.command_id = SMPP_OP_SUBMIT_SM;
  EXPECT_EQ(smpp_parse_data(nullptr, &empty.op), -1);  // callers only decode non-empty bodies
  Op other;  // ids without a table keep their body undecoded
  // enquire_link has no parameters to decode, so an unexpected body is no error: the result is 0
  // and the octets stay readable in data.
  EXPECT_EQ(Decode(Pdu(0x15, 1).raw("junk").bytes(), &other.op), 0);
  EXPECT_EQ(Body(other.op), "junk");
}

// ---- TLVs ----

class SmppTlv : public testing::Test {
 protected:
  // Whether TLVs are read depends on the version the instance is bound with, so these tests need a
  // real child to set interfaceversion on. Decode without a child reads TLVs.
  void SetUp() override {
    connector_ = connector_create("smsc1");
    cc_ = connector_createchild(connector_);
  }
  void TearDown() override { connector_free(connector_); }
  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(SmppTlv, DecodingStopsAtTheFirstBadTlvAndKeepsWhatCameBefore) {
  struct Case {
    const char *name;
    std::function<void(Pdu &)> tlvs;
    // Expected after decoding tags 0x0204 and 0x020A; -1 means the TLV was not reached or not
    // accepted. In the row with length 4, the value 00 07 AA BB gives 7 from its first two octets,
    // then the reader skips all four and finds the port 9. Had it advanced by the two octets it
    // used, AA BB would be taken for a tag.
    int user_message_reference, sourceport;
  } cases[] = {
      {"0x0427 of length 0 stops",
       [](Pdu &p) { p.tlv(0x0204, B("\x00\x07")).tlv(0x0427, B("")).tlv(0x020A, B("\x00\x09")); }, 7, -1},
      {"a length past the body stops",
       [](Pdu &p) { p.tlv(0x0204, B("\x00\x07")).tlv_len(0x020A, 10, B("\x00\x09")); }, 7, -1},
      {"a 16-bit TLV one octet long stops",
       [](Pdu &p) { p.tlv(0x0204, B("\x07")).tlv(0x020A, B("\x00\x09")); }, -1, -1},
      {"the next TLV starts after the length given, not the value read",
       [](Pdu &p) { p.tlv(0x0204, std::string("\x00\x07\xAA\xBB", 4)).tlv(0x020A, B("\x00\x09")); }, 7,
       9},
      {"fewer than 4 bytes left are ignored", [](Pdu &p) { p.tlv(0x0204, B("\x00\x07")).raw("\x02\x0A"); },
       7, -1},
  };
  // The instance keeps the version as decimal 34, unlike the octet 0x34 of a bind PDU.
  cc_->interfaceversion = 34;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pdu p = SubmitSm(3, "hi");
    c.tlvs(p);
    Op op;
    // A bad TLV is not a decode failure: the result stays 0 and the mandatory fields remain
    // usable, so the message itself is still accepted.
    EXPECT_EQ(Decode(p.bytes(), &op.op, cc_), 0);
    EXPECT_EQ(Str(op->shortmessage), "hi");
    EXPECT_EQ(op->user_message_reference, c.user_message_reference);
    EXPECT_EQ(op->sourceport, c.sourceport);
  }
}

TEST_F(SmppTlv, AnInstanceBoundAs33HasItsTlvsIgnored) {
  const std::string pdu = SubmitSm(3, "hi").tlv(0x0204, B("\x00\x07")).tlv(0x1401, B("\x01")).bytes();
  Op op;
  // Below 34 the whole tail is skipped, known tag and unknown tag alike, which is why the option
  // count is checked too.
  cc_->interfaceversion = 33;
  EXPECT_EQ(Decode(pdu, &op.op, cc_), 0);
  EXPECT_EQ(op->user_message_reference, -1);
  EXPECT_EQ(ozm_oh_noptions(&op->oh), 0);
  // The same record and bytes again with a version above 34. Decode clears the record first, so
  // the 7 can only come from this pass.
  cc_->interfaceversion = 50;
  EXPECT_EQ(Decode(pdu, &op.op, cc_), 0);
  EXPECT_EQ(op->user_message_reference, 7);
}

TEST_F(SmppTlv, UnknownTagsLandInTheOptionsWhateverTheirNumber) {
  // 0x00C7 is also the message layer's custom-option key: the TLV must stay its plain bytes.
  const std::string pdu =
      SubmitSm(3, "hi").tlv(0x1401, B("\x01\x02")).tlv(0x00C7, B("a=b")).tlv(0x0501, B("\x11")).bytes();
  Op op;
  EXPECT_EQ(Decode(pdu, &op.op), 0);
  // 5121 is 0x1401 in decimal, the form in which the log line below prints an unknown tag,
  // followed by its octets in hexadecimal.
  EXPECT_EQ(std::string(ozm_oh_get(&op->oh, 5121)), "\x01\x02");
  EXPECT_STREQ(ozm_oh_get(&op->oh, 0x00C7), "a=b");
  EXPECT_EQ(ozm_oh_getint(&op->oh, 0x0501, -1), 0x11);
  EXPECT_NE(DumpBody(&op.op).find(" ?5121:0102"), std::string::npos) << DumpBody(&op.op);
  // Written back as they came, after the record's own TLVs.
  op->header.command_id = SMPP_OP_SUBMIT_SM;
  // The order of arrival must survive too: 0x1401 came before the lower tags 0x00C7 and 0x0501, so
  // writing the options sorted by number would fail here.
  EXPECT_EQ(Encode(&op.op), pdu);
}

TEST(SmppCodec, ReceiptedMessageIdLosesTrailingNuls) {
  Op op;
  // A deliver_sm with an empty short message. The TLV is 5 octets long, "ABC" and two NULs, and
  // needs the explicit length because the literal would otherwise end after the C.
  EXPECT_EQ(Decode(Pdu(0x5, 1)
                       .str("")
                       .oct(1).oct(1).str("1").oct(1).oct(1).str("2")
                       .oct(4).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0).oct(0)
                       .tlv(0x001E, std::string("ABC\0\0", 5))
                       .bytes(),
                   &op.op),
            0);
  EXPECT_EQ(Str(op->receipted_message_id), "ABC");
}

// ---- encoders ----

TEST(SmppCodec, ResponseBodiesDependOnStatusAndVersion) {
  struct Case {
    const char *name;
    uint32_t id;
    int status;
    std::function<void(smpp_op_t *)> fill;
    // The exact octets expected after the header. Those with NULs carry their length: the first is
    // 2 tag octets, 2 length octets and 9 of text including its NUL, 13 in all.
    std::string body;
  } cases[] = {
      {"data_sm_resp 0x45 with a text: only TLV 0x001D", SMPP_OP_DATA_SM_RESP, 0x45,
       [](smpp_op_t *op) {
         Set(&op->messageid, "1");
         Set(&op->additional_status_info_text, std::string("no route\0", 9));
       },
       std::string("\x00\x1D\x00\x09no route\0", 13)},
      {"data_sm_resp 0x45 without text: empty", SMPP_OP_DATA_SM_RESP, 0x45,
       [](smpp_op_t *op) { Set(&op->messageid, "1"); }, ""},
      {"submit_sm_resp with an error: empty", SMPP_OP_SUBMIT_SM_RESP, 0x0A,
       [](smpp_op_t *op) { Set(&op->messageid, "1"); }, ""},
      {"bind_transceiver_resp 3.4: TLV 0x0210", SMPP_OP_BIND_TRANSCEIVER_RESP, 0,
       [](smpp_op_t *op) {
         Set(&op->system_id, "smsc");
         // This field decides about the TLV here, not the version passed to Encode, which is 34 in
         // both bind rows. The body is 5 octets for "smsc" with its NUL and 5 for the TLV.
         op->sc_interface_version = 0x34;
       },
       std::string("smsc\0\x02\x10\x00\x01\x34", 10)},
      {"bind_transceiver_resp 3.3: none", SMPP_OP_BIND_TRANSCEIVER_RESP, 0,
       [](smpp_op_t *op) {
         Set(&op->system_id, "smsc");
         op->sc_interface_version = 0x33;
       },
       std::string("smsc\0", 5)},
      {"bind_receiver_resp refused: empty", SMPP_OP_BIND_RECEIVER_RESP, 0x0E,
       [](smpp_op_t *op) { Set(&op->system_id, "smsc"); }, ""},
      {"query_sm_resp: empty final_date", SMPP_OP_QUERY_SM_RESP, 0,
       [](smpp_op_t *op) {
         Set(&op->messageid, "7");
         // The body is "7" with its NUL, a lone NUL for the missing date, the state 2, and a zero
         // octet for the error code that the row leaves unset.
         op->message_state = 2;
       },
       std::string("7\0\0\x02\0", 5)},
      {"generic_nack: empty", SMPP_OP_GENERIC_NACK, 3,
       [](smpp_op_t *op) { Set(&op->messageid, "1"); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Op op;
    op->header.command_id = c.id;
    op->header.command_status = c.status;
    op->header.trn = 12;
    c.fill(&op.op);
    const std::string pdu = Encode(&op.op);
    EXPECT_EQ(pdu.substr(16), c.body);
    // The expected header is built without a body, so its length field is set by hand to 16 plus
    // the body size. This catches an encoder that drops the body but still counts it.
    EXPECT_EQ(pdu.substr(0, 16), Pdu(c.id, 12, (uint32_t)c.status).length((uint32_t)(16 + c.body.size())).bytes());
  }
}

TEST(SmppCodec, MessagePduTlvsOnlyAbove33AndOnlyUnderRealTags) {
  Op op;
  op->header.command_id = SMPP_OP_SUBMIT_SM;
  Set(&op->destaddr, "2");
  Set(&op->shortmessage, "hi");
  op->user_message_reference = 7;
  ozm_option_add2(&op->oh, SMPP_FIELD_SOURCEADDR_READABLE, "x", 1);  // no tag: never written
  ozm_option_addint(&op->oh, 0x0019, 1);                            // integer option: not written
  // One record encoded twice, so the version is the sole difference between the two PDUs.
  const std::string v33 = Encode(&op.op, 33), v34 = Encode(&op.op, 34);
  // Six more octets are exactly one TLV: tag 0x0204, length 2, value 7. Either of the two options
  // being written would make the difference larger.
  EXPECT_EQ(v34.size(), v33.size() + 6);
  EXPECT_EQ(v34.substr(v33.size()), std::string("\x02\x04\x00\x02\x00\x07", 6));
}

TEST(SmppCodec, TlvWriterSizes) {
  vbuf_t out;
  vbuf_init0(&out);
  // Two values of 2 octets each, written high octet first, give a TLV length of 4 and the octets
  // 01 02 03 04.
  int two[2] = {0x0102, 0x0304};
  smpp_encode_optional_field(&out, 0x1234, two, 2, 2);
  smpp_encode_optional_field(&out, 0x1234, nullptr, 0, 4);  // nothing at all
  // A null pointer with a non-zero size still produces a TLV, with zeros as its value; it is the
  // zero size above that suppresses tag and length as well.
  smpp_encode_optional_field(&out, 0x0005, nullptr, 2, 1);  // zero octets
  smpp_encode_optional_int(&out, 0x0017, 0x01020304);
  // 22 octets in all: 8 for the pair, 6 for the two zeros and 8 for the integer, which takes four
  // value octets.
  EXPECT_EQ(std::string(out.ptr, out.len),
            std::string("\x12\x34\x00\x04\x01\x02\x03\x04"
                        "\x00\x05\x00\x02\x00\x00"
                        "\x00\x17\x00\x04\x01\x02\x03\x04",
                        22));
  vbuf_freeptr(&out);
}

// ---- records ----

TEST(SmppCodec, ClearRestoresAbsentValuesAndDupCopiesTheStrings) {
  Op op;
  // The TLV 0x0017 sets qos_time_to_live to 5 and 0x1401 adds an option, so the checks on the copy
  // and after the clear have something to lose.
  ASSERT_EQ(Decode(SubmitSm(3, "hello").tlv(0x0017, std::string("\0\0\0\x05", 4)).tlv(0x1401, B("z")).bytes(),
                   &op.op),
            0);
  smpp_op_t *copy = smpp_op_dup(&op.op);
  EXPECT_EQ(Str(copy->destaddr), "4670002");
  EXPECT_EQ(Str(copy->shortmessage), "hello");
  EXPECT_EQ(Body(*copy), Body(op.op));
  // The source holds 5 here, so code that works on a duplicate must not expect the integers or the
  // options of the original in it.
  EXPECT_EQ(copy->qos_time_to_live, INT_MIN);  // integers as after init
  EXPECT_EQ(ozm_oh_noptions(&copy->oh), 0);
  EXPECT_EQ(smpp_op_message(copy).len, 5u);
  // The duplicate is allocated by smpp_op_dup and goes back through smpp_op_free, whereas a record
  // inside Op is just destroyed.
  smpp_op_free(copy);

  smpp_op_clear(&op.op);
  Op fresh;
  // Absent is INT_MIN for this four-octet value but -1 for one-octet fields: four octets FF read
  // into an int would already be -1.
  EXPECT_EQ(op->qos_time_to_live, INT_MIN);
  EXPECT_EQ(op->registered_delivery, -1);
  EXPECT_EQ(op->destaddr.len, 0u);
  EXPECT_EQ(ozm_oh_noptions(&op->oh), 0);
  // Comparing the log text with that of an untouched record also catches printed fields that the
  // checks above do not name.
  EXPECT_EQ(DumpBody(&op.op), DumpBody(&fresh.op));
}

// A reader's record serves PDU after PDU without allocating: the values of a typical submit_sm
// fit the record's own stores.
TEST(SmppCodec, TypicalSubmitStaysInTheRecordsOwnStores) {
  Op op;
  Pdu p(0x4, 1);
  p.str("CMT").oct(1).oct(1).str("46700000000001").oct(1).oct(1).str("46700000000002");
  p.oct(0).oct(0).oct(0).str("260101120000000+").str("000001000000000R").oct(1).oct(0).oct(0).oct(0);
  // The full 160-octet text with its length octet, the other fields and the TLV make a body of 246
  // octets, which data has to hold without outside memory.
  p.oct(160).raw(std::string(160, 't')).tlv(0x0204, B("\x00\x07"));
  // The second round shows that clearing and refilling the record keeps the values in place as
  // well.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(Decode(p.bytes(), &op.op), 0);
    const char *from = reinterpret_cast<const char *>(&op.op);
    const char *to = from + sizeof op.op;
    for (const vbuf_t *v : {&op->data, &op->service_type, &op->sourceaddr, &op->destaddr,
                            &op->schedule_delivery_time, &op->validity_period, &op->shortmessage}) {
      // A buffer taken from the heap would lie outside the address range of the record itself.
      EXPECT_TRUE(v->ptr >= from && v->ptr < to) << std::string(v->ptr, v->len);
    }
  }
  EXPECT_EQ(op->shortmessage.len, 160u);
}

TEST(SmppCodec, Names) {
  EXPECT_STREQ(smpp_opname(0x15), "ENQUIRE_LINK");
  // A response carries the id of its request plus the top bit: 0x103 becomes 0x80000103.
  EXPECT_STREQ(smpp_opname(0x80000103u), "DATA_SM_RESP");
  EXPECT_STREQ(smpp_opname(0x80000000u), "GENERIC_NACK");
  EXPECT_STREQ(smpp_opname(0x8000000Bu), "UNKNOWN");  // outbind has no response
  EXPECT_STREQ(smpp_opname(0x99), "UNKNOWN");
  EXPECT_STREQ(smpp_fieldname(0x0424), "MESSAGEPAYLOAD");
  // 65588 is 0x10034, beyond the 16-bit range of TLV tags. Fields that have no tag are numbered up
  // there, so they cannot collide with one from the wire.
  EXPECT_STREQ(smpp_fieldname(65588), "ERRORCODE");
  EXPECT_STREQ(smpp_fieldname(0x1001000E), "SOURCEADDR_READABLE");
  // Unlike smpp_opname, which answers "UNKNOWN", this returns null for a number it does not know,
  // so callers have to test the result.
  EXPECT_EQ(smpp_fieldname(0x1401), nullptr);
  // Reads the hexadecimal digits as decimal ones: the octet 0x34, which is 52, becomes version 34.
  // dec2hex goes the other way, from 50 to 0x50.
  EXPECT_EQ(hex2dec(0x34), 34);
  EXPECT_EQ(dec2hex(50), 0x50);
}

// ---- PDU log ----

std::string Line(const smpp_op_t *op, int incoming, int flags = 0) {
  // Produces the complete log line with connection prefix and direction; a non-zero incoming
  // prints Read, zero prints Write.
  vbuf_t out;
  vbuf_init0(&out);
  smpp_pdudump_line("(smsc1,1)", &op->header, op, incoming, flags, &out);
  std::string text(out.ptr, out.len);
  vbuf_freeptr(&out);
  return text;
}

TEST(SmppPduLog, Lines) {
  Op enquire;
  ASSERT_EQ(Decode(Pdu(0x15, 7).bytes(), &enquire.op), 0);
  EXPECT_EQ(Line(&enquire.op, 1), "(smsc1,1) Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:7 datalen:0");

  Op bind;
  ASSERT_EQ(Decode(Pdu(0x9, 1).str("esme\n(x,1) Read").str("secret").str("").oct(0x34).oct(1).oct(0).str("").bytes(),
                   &bind.op),
            0);
  const std::string line = Line(&bind.op, 1);
  // The line break inside system_id is printed as a dot, so text from the peer cannot begin a log
  // line of its own. The password shows as an asterisk, the empty system_type is left out, and the
  // version octet 0x34 appears as decimal 52.
  EXPECT_EQ(line,
            "(smsc1,1) Read op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:1 datalen:28 ADDRTON:1 "
            "ADDRNPI:0 INTERFACEVERSION:52 PASSWORD:* SYSTEMID:esme.(x,1) Read");

  Op submit;
  ASSERT_EQ(Decode(SubmitSm(9, "Hi").tlv(0x0204, B("\x00\x07")).bytes(), &submit.op), 0);
  submit->header.command_id = SMPP_OP_SUBMIT_SM;
  // Integers come before strings, absent fields are not printed, and the message text is in
  // hexadecimal: "Hi" is 4869.
  EXPECT_EQ(DumpBody(&submit.op),
            "datalen:39 DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:0 REGISTEREDDELIVERY:1 "
            "SOURCEADDRNPI:1 SOURCEADDRTON:1 USERMESSAGEREFERENCE:7 DESTADDR:4670002 "
            "SOURCEADDR:4670001 SHORTMESSAGE:4869");
  // The flag removes the field with its name, not just its value.
  EXPECT_EQ(DumpBody(&submit.op, SMPP_PDUDUMP_HIDE_MESSAGE).find("SHORTMESSAGE"), std::string::npos);
  // A header alone, as for a PDU that was not decoded.
  vbuf_t out;
  vbuf_init0(&out);
  // With a null record the line ends after datalen, which is taken from the header and so is still
  // 39.
  smpp_pdudump_line("(smsc1,1)", &submit->header, nullptr, 0, 0, &out);
  EXPECT_EQ(std::string(out.ptr, out.len),
            "(smsc1,1) Write op:0x00000004 (SUBMIT_SM) status:0 trn:9 datalen:39");
  vbuf_freeptr(&out);
}

}  // namespace
