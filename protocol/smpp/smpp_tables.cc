// Parameter tables: the mandatory fields of every PDU type that is decoded, in wire order, and
// whether TLVs may follow them. Ids without a table keep their body undecoded.
#include "protocol/smpp/smpp_op.h"

namespace {

// Describes the body layout of each decoded PDU type as data and picks the layout by command_id. A
// table is a list of field and kind pairs in wire order, closed by a SMPP_PARAM_END entry whose
// second value is 1 where TLVs may follow and 0 where the body ends. No offsets are stored, so a
// missing or swapped entry would misplace every field after it. smpp_param_table hands out
// pointers to these constants, which the caller must not free.
constexpr int S = SMPP_VALUE_CSTRING;
constexpr int O = SMPP_VALUE_OCTET;

constexpr smpp_param_t kBind[] = {
    {SMPP_FIELD_SYSTEMID, S},         {SMPP_FIELD_PASSWORD, S}, {SMPP_FIELD_SYSTEMTYPE, S},
    {SMPP_FIELD_INTERFACEVERSION, O}, {SMPP_FIELD_ADDRTON, O},  {SMPP_FIELD_ADDRNPI, O},
    {SMPP_FIELD_ADDRESSRANGE, S},     {SMPP_PARAM_END, 0},
};

constexpr smpp_param_t kBindResp[] = {{SMPP_FIELD_SYSTEMID, S}, {SMPP_PARAM_END, 1}};

// The table ends at sm_length: the text it counts has no entry of its own, so a reader has to take
// that many octets before it looks for TLVs.
constexpr smpp_param_t kSubmit[] = {
    {SMPP_FIELD_SERVICETYPE, S},
    {SMPP_FIELD_SOURCEADDRTON, O},
    {SMPP_FIELD_SOURCEADDRNPI, O},
    {SMPP_FIELD_SOURCEADDR, S},
    {SMPP_FIELD_DESTADDRTON, O},
    {SMPP_FIELD_DESTADDRNPI, O},
    {SMPP_FIELD_DESTADDR, S},
    {SMPP_FIELD_ESMCLASS, O},
    {SMPP_FIELD_PROTOCOLID, O},
    {SMPP_FIELD_PRIORITYFLAG, O},
    {SMPP_FIELD_SCHEDULEDELIVERYTIME, S},
    {SMPP_FIELD_VALIDITYPERIOD, S},
    {SMPP_FIELD_REGISTEREDDELIVERY, O},
    {SMPP_FIELD_REPLACEIFPRESENT, O},
    {SMPP_FIELD_DATACODING, O},
    {SMPP_FIELD_SMDEFAULTMSGID, O},
    {SMPP_FIELD_SMLENGTH, O},
    {SMPP_PARAM_END, 1},
};

// As submit_sm; schedule_delivery_time, validity_period and sm_default_msg_id are discarded.
constexpr smpp_param_t kDeliver[] = {
    {SMPP_FIELD_SERVICETYPE, S},
    {SMPP_FIELD_SOURCEADDRTON, O},
    {SMPP_FIELD_SOURCEADDRNPI, O},
    {SMPP_FIELD_SOURCEADDR, S},
    {SMPP_FIELD_DESTADDRTON, O},
    {SMPP_FIELD_DESTADDRNPI, O},
    {SMPP_FIELD_DESTADDR, S},
    {SMPP_FIELD_ESMCLASS, O},
    {SMPP_FIELD_PROTOCOLID, O},
    {SMPP_FIELD_PRIORITYFLAG, O},
    {0, S},
    {0, S},
    {SMPP_FIELD_REGISTEREDDELIVERY, O},
    {SMPP_FIELD_REPLACEIFPRESENT, O},
    {SMPP_FIELD_DATACODING, O},
    {0, O},
    {SMPP_FIELD_SMLENGTH, O},
    {SMPP_PARAM_END, 1},
};

// data_sm has no sm_length field, so its text can only come in a message_payload TLV, which is why
// the end entry must allow TLVs.
constexpr smpp_param_t kData[] = {
    {SMPP_FIELD_SERVICETYPE, S},   {SMPP_FIELD_SOURCEADDRTON, O},      {SMPP_FIELD_SOURCEADDRNPI, O},
    {SMPP_FIELD_SOURCEADDR, S},    {SMPP_FIELD_DESTADDRTON, O},        {SMPP_FIELD_DESTADDRNPI, O},
    {SMPP_FIELD_DESTADDR, S},      {SMPP_FIELD_ESMCLASS, O},           {SMPP_FIELD_REGISTEREDDELIVERY, O},
    {SMPP_FIELD_DATACODING, O},    {SMPP_PARAM_END, 1},
};

// Same single field as kMessageId, but TLVs may follow; merging the two would change which
// responses accept them.
constexpr smpp_param_t kMessageIdTlvs[] = {{SMPP_FIELD_MESSAGEID, S}, {SMPP_PARAM_END, 1}};

constexpr smpp_param_t kQuery[] = {
    {SMPP_FIELD_MESSAGEID, S},     {SMPP_FIELD_SOURCEADDRTON, O}, {SMPP_FIELD_SOURCEADDRNPI, O},
    {SMPP_FIELD_SOURCEADDR, S},    {SMPP_PARAM_END, 0},
};

// Describes a successful answer only: smpp_build_response sends an empty body when command_status
// is not 0.
constexpr smpp_param_t kQueryResp[] = {
    {SMPP_FIELD_MESSAGEID, S},    {SMPP_FIELD_FINALDATE, S}, {SMPP_FIELD_MESSAGESTATE, O},
    {SMPP_FIELD_ERRORCODE, O},    {SMPP_PARAM_END, 0},
};

constexpr smpp_param_t kCancel[] = {
    {SMPP_FIELD_SERVICETYPE, S},   {SMPP_FIELD_MESSAGEID, S},   {SMPP_FIELD_SOURCEADDRTON, O},
    {SMPP_FIELD_SOURCEADDRNPI, O}, {SMPP_FIELD_SOURCEADDR, S},  {SMPP_FIELD_DESTADDRTON, O},
    {SMPP_FIELD_DESTADDRNPI, O},   {SMPP_FIELD_DESTADDR, S},    {SMPP_PARAM_END, 0},
};

// As in kSubmit, sm_length comes last and its text has no entry, but here nothing may follow that
// text.
constexpr smpp_param_t kReplace[] = {
    {SMPP_FIELD_MESSAGEID, S},
    {SMPP_FIELD_SOURCEADDRTON, O},
    {SMPP_FIELD_SOURCEADDRNPI, O},
    {SMPP_FIELD_SOURCEADDR, S},
    {SMPP_FIELD_SCHEDULEDELIVERYTIME, S},
    {SMPP_FIELD_VALIDITYPERIOD, S},
    {SMPP_FIELD_REGISTEREDDELIVERY, O},
    {SMPP_FIELD_SMDEFAULTMSGID, O},
    {SMPP_FIELD_SMLENGTH, O},
    {SMPP_PARAM_END, 0},
};

// For submit_sm_resp, whose body ends with the message_id.
constexpr smpp_param_t kMessageId[] = {{SMPP_FIELD_MESSAGEID, S}, {SMPP_PARAM_END, 0}};

}  // namespace

// Requests and responses have ids of their own, so the id alone selects the table. The three bind
// variants share one layout per direction.
const smpp_param_t *smpp_param_table(uint32_t command_id) {
  switch (command_id) {
    case SMPP_OP_BIND_RECEIVER:
    case SMPP_OP_BIND_TRANSMITTER:
    case SMPP_OP_BIND_TRANSCEIVER:
      return kBind;
    case SMPP_OP_BIND_RECEIVER_RESP:
    case SMPP_OP_BIND_TRANSMITTER_RESP:
    case SMPP_OP_BIND_TRANSCEIVER_RESP:
      return kBindResp;
    case SMPP_OP_SUBMIT_SM:
      return kSubmit;
    case SMPP_OP_DELIVER_SM:
      return kDeliver;
    case SMPP_OP_DATA_SM:
      return kData;
    case SMPP_OP_DELIVER_SM_RESP:
    case SMPP_OP_DATA_SM_RESP:
      return kMessageIdTlvs;
    case SMPP_OP_QUERY_SM:
      return kQuery;
    case SMPP_OP_QUERY_SM_RESP:
      return kQueryResp;
    case SMPP_OP_CANCEL_SM:
      return kCancel;
    case SMPP_OP_REPLACE_SM:
      return kReplace;
    case SMPP_OP_SUBMIT_SM_RESP:
      return kMessageId;
    // Null means there is no layout for this id, so a caller must test the result before walking
    // it.
    default:
      return nullptr;
  }
}
