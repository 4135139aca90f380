// smpp_op: one SMPP PDU in memory (smpp_op_t), its decoder and encoders, the two readers that take
// PDUs off an instance's connection, the names of operations and fields, and the PDU-log line.
//
// The codec knows nothing of messages or sessions and leans only on base/, config/, message/ and
// the connector framework's reading primitives, so the command-line tools link it as it is.
//
// Invariants of a record (smpp_op_t):
//   - after smpp_op_init every integer member holds its absent value (the table of
//     SMPP_ABSENT_* below) and every string member is empty; smpp_op_clear returns to that state
//     keeping the stores, so a record serves one PDU after the other without allocating;
//   - `data`, `shortmessage` and `message_payload` start over the record's own inline buffers,
//     so a record is never copied as a struct (use smpp_op_dup);
//   - every length taken from the peer is checked against the bytes present: nothing is read
//     past the body and no member holds more than the body gave.
// A record belongs to one thread and serves one PDU at a time; nothing here locks.
//
// How the readers hand a PDU to the dispatcher (both readers give the same answers):
//   - framing error: command_length below 16 or above 16 + SMPP_MAX_BODY. The header is kept
//     (sequence number, length), header.command_id is set to 0 and decode_status to
//     SMPP_DECODE_FRAMING; the body is not read. The answer is GENERIC_NACK 0x02 with the
//     request's sequence number, then the connection closes: the blocking reader returns
//     SMPP_READ_FRAMING (2) and its caller answers and closes; the non-blocking reader hands the
//     record to the dispatcher and then returns -2 itself.
//   - out of sync: a command id of 0x200 or more (response bit aside). Logged; no answer; both
//     readers return -2 (close). The record is not handed on.
//   - a body that does not decode: the PDU was read whole and the link stays. decode_status is
//     SMPP_DECODE_SM_LENGTH (sm_length past the body) or SMPP_DECODE_BODY (anything else); it
//     equals the command_status to answer (0x01 / 0x02) with the request's own response id and
//     sequence number. A response that does not decode is logged and dropped by the dispatcher.
//     The blocking reader returns 0 for these, like for a good PDU; the non-blocking reader
//     dispatches them like a good PDU. The dispatcher looks at decode_status first.
//   - everything else: decode_status SMPP_DECODE_OK, the record decoded.
#ifndef KIV_PROTOCOL_SMPP_SMPP_OP_H
#define KIV_PROTOCOL_SMPP_SMPP_OP_H

#include <limits.h>
#include <stdint.h>

#include "base/thread/deadline.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;

// ---- limits ----

#define SMPP_HEADER_SIZE 16
#define SMPP_MAX_BODY 100000           // largest body either reader accepts
#define SMPP_MAX_SHORTMESSAGE 254      // longest short_message encoded (longer: message_payload)
#define SMPP_OUT_OF_SYNC_ID 0x200      // command ids (response bit aside) from here close the link
#define SMPP_RESPONSE_BIT 0x80000000u

#define SMPP_DATA_INLINE 512
#define SMPP_SHORTMESSAGE_INLINE 256
#define SMPP_PAYLOAD_INLINE 256
#define SMPP_STRING_INLINE 32  // first store of each other string member (addresses, ids, times)
#define SMPP_STRING_SLOTS 18

// ---- command ids ----

typedef enum smpp_op_no_e : uint32_t {
  SMPP_OP_BIND_RECEIVER = 0x1,
  SMPP_OP_BIND_TRANSMITTER = 0x2,
  SMPP_OP_QUERY_SM = 0x3,
  SMPP_OP_SUBMIT_SM = 0x4,
  SMPP_OP_DELIVER_SM = 0x5,
  SMPP_OP_UNBIND = 0x6,
  SMPP_OP_REPLACE_SM = 0x7,
  SMPP_OP_CANCEL_SM = 0x8,
  SMPP_OP_BIND_TRANSCEIVER = 0x9,
  SMPP_OP_OUTBIND = 0xB,
  SMPP_OP_ENQUIRE_LINK = 0x15,
  SMPP_OP_SUBMIT_MULTI = 0x21,
  SMPP_OP_ALERT_NOTIFICATION = 0x102,
  SMPP_OP_DATA_SM = 0x103,
  SMPP_OP_GENERIC_NACK = 0x80000000u,
  SMPP_OP_BIND_RECEIVER_RESP = 0x80000001u,
  SMPP_OP_BIND_TRANSMITTER_RESP = 0x80000002u,
  SMPP_OP_QUERY_SM_RESP = 0x80000003u,
  SMPP_OP_SUBMIT_SM_RESP = 0x80000004u,
  SMPP_OP_DELIVER_SM_RESP = 0x80000005u,
  SMPP_OP_UNBIND_RESP = 0x80000006u,
  SMPP_OP_REPLACE_SM_RESP = 0x80000007u,
  SMPP_OP_CANCEL_SM_RESP = 0x80000008u,
  SMPP_OP_BIND_TRANSCEIVER_RESP = 0x80000009u,
  SMPP_OP_ENQUIRE_LINK_RESP = 0x80000015u,
  SMPP_OP_SUBMIT_MULTI_RESP = 0x80000021u,
  SMPP_OP_DATA_SM_RESP = 0x80000103u,
} smpp_op_no_t;

// ---- command_status values (the standard's names) ----

typedef enum smpp_status_e {
  SMPP_ESME_ROK = 0x00,
  SMPP_ESME_RINVMSGLEN = 0x01,
  SMPP_ESME_RINVCMDLEN = 0x02,
  SMPP_ESME_RINVCMDID = 0x03,
  SMPP_ESME_RINVBNDSTS = 0x04,
  SMPP_ESME_RALYBND = 0x05,
  SMPP_ESME_RSYSERR = 0x08,
  SMPP_ESME_RINVSRCADR = 0x0A,
  SMPP_ESME_RINVDSTADR = 0x0B,
  SMPP_ESME_RINVMSGID = 0x0C,
  SMPP_ESME_RBINDFAIL = 0x0D,
  SMPP_ESME_RINVPASWD = 0x0E,
  SMPP_ESME_RCANCELFAIL = 0x11,
  SMPP_ESME_RMSGQFUL = 0x14,
  SMPP_ESME_RSUBMITFAIL = 0x45,
  SMPP_ESME_RTHROTTLED = 0x58,
  SMPP_ESME_RINVEXPIRY = 0x62,
  SMPP_ESME_RINVOPTPARSTREAM = 0xC0,
} smpp_status_t;

// ---- what the reader found (smpp_op_t.decode_status) ----

typedef enum smpp_decode_e {
  SMPP_DECODE_OK = 0,
  SMPP_DECODE_SM_LENGTH = SMPP_ESME_RINVMSGLEN,  // sm_length past the body: answer 0x01
  SMPP_DECODE_BODY = SMPP_ESME_RINVCMDLEN,       // any other undecodable body: answer 0x02
  SMPP_DECODE_FRAMING = 0x100,  // command_length out of range: GENERIC_NACK 0x02, then close
} smpp_decode_t;

// Results of the blocking reader besides 0, -1 (nothing before the deadline) and -2 (closed,
// broken, out of sync).
#define SMPP_READ_FRAMING 2

// ---- field keys ----

// A TLV's key is its tag; a mandatory field's key is 65536 + n.
typedef enum smpp_field_e {
  SMPP_FIELD_SYSTEMID = 65537,
  SMPP_FIELD_PASSWORD = 65538,
  SMPP_FIELD_SYSTEMTYPE = 65539,
  SMPP_FIELD_INTERFACEVERSION = 65540,
  SMPP_FIELD_ADDRTON = 65541,
  SMPP_FIELD_SOURCEADDRTON = 65542,
  SMPP_FIELD_DESTADDRTON = 65543,
  SMPP_FIELD_ESMEADDRTON = 65544,
  SMPP_FIELD_ADDRNPI = 65545,
  SMPP_FIELD_SOURCEADDRNPI = 65546,
  SMPP_FIELD_DESTADDRNPI = 65547,
  SMPP_FIELD_ESMEADDRNPI = 65548,
  SMPP_FIELD_ADDRESSRANGE = 65549,
  SMPP_FIELD_SOURCEADDR = 65550,
  SMPP_FIELD_DESTADDR = 65551,
  SMPP_FIELD_ESMEADDR = 65568,
  SMPP_FIELD_SERVICETYPE = 65569,
  SMPP_FIELD_ESMCLASS = 65570,
  SMPP_FIELD_PROTOCOLID = 65571,
  SMPP_FIELD_PRIORITYFLAG = 65572,
  SMPP_FIELD_SCHEDULEDELIVERYTIME = 65573,
  SMPP_FIELD_VALIDITYPERIOD = 65574,
  SMPP_FIELD_REGISTEREDDELIVERY = 65575,
  SMPP_FIELD_REPLACEIFPRESENT = 65576,
  SMPP_FIELD_DATACODING = 65577,
  SMPP_FIELD_SMDEFAULTMSGID = 65578,
  SMPP_FIELD_SMLENGTH = 65579,
  SMPP_FIELD_SHORTMESSAGE = 65580,
  SMPP_FIELD_MESSAGEID = 65581,
  SMPP_FIELD_NUMBEROFDESTS = 65582,
  SMPP_FIELD_DESTFLAG = 65583,
  SMPP_FIELD_NOUNSUCCESS = 65584,
  SMPP_FIELD_DLNAME = 65585,
  SMPP_FIELD_MESSAGESTATE = 65586,
  SMPP_FIELD_FINALDATE = 65587,
  SMPP_FIELD_ERRORCODE = 65588,
  SMPP_FIELD_SOURCEADDR_READABLE = 0x1001000E,
} smpp_field_t;

// TLV tags.
typedef enum smpp_tlv_e {
  SMPP_TLV_DESTADDRSUBUNIT = 0x0005,
  SMPP_TLV_DESTNETWORKTYPE = 0x0006,
  SMPP_TLV_DESTBEARERTYPE = 0x0007,
  SMPP_TLV_DESTTELEMATICSID = 0x0008,
  SMPP_TLV_SOURCEADDRSUBUNIT = 0x000D,
  SMPP_TLV_SOURCENETWORKTYPE = 0x000E,
  SMPP_TLV_SOURCEBEARERTYPE = 0x000F,
  SMPP_TLV_SOURCETELEMATICSID = 0x0010,
  SMPP_TLV_QOSTIMETOLIVE = 0x0017,
  SMPP_TLV_PAYLOADTYPE = 0x0019,
  SMPP_TLV_ADDITIONALSTATUSINFOTEXT = 0x001D,
  SMPP_TLV_RECEIPTEDMESSAGEID = 0x001E,
  SMPP_TLV_MSMSGWAITFACILITIES = 0x0030,
  SMPP_TLV_PRIVACYINDICATOR = 0x0201,
  SMPP_TLV_SOURCESUBADDRESS = 0x0202,
  SMPP_TLV_DESTSUBADDRESS = 0x0203,
  SMPP_TLV_USERMESSAGEREFERENCE = 0x0204,
  SMPP_TLV_USERRESPONSECODE = 0x0205,
  SMPP_TLV_SOURCEPORT = 0x020A,
  SMPP_TLV_DESTINATIONPORT = 0x020B,
  SMPP_TLV_SARMSGREFNUM = 0x020C,
  SMPP_TLV_LANGUAGEINDICATOR = 0x020D,
  SMPP_TLV_SARTOTALSEGMENTS = 0x020E,
  SMPP_TLV_SARSEGMENTSEQNUM = 0x020F,
  SMPP_TLV_SCINTERFACEVERSION = 0x0210,
  SMPP_TLV_CALLBACKNUMPRESIND = 0x0302,
  SMPP_TLV_CALLBACKNUMATAG = 0x0303,
  SMPP_TLV_NUMBEROFMESSAGES = 0x0304,
  SMPP_TLV_CALLBACKNUM = 0x0381,
  SMPP_TLV_DPFRESULT = 0x0420,
  SMPP_TLV_SETDPF = 0x0421,
  SMPP_TLV_MSAVAILABILITYSTATUS = 0x0422,
  SMPP_TLV_NETWORKERRORCODE = 0x0423,
  SMPP_TLV_MESSAGEPAYLOAD = 0x0424,
  SMPP_TLV_DELIVERYFAILUREREASON = 0x0425,
  SMPP_TLV_MOREMESSAGESTOSEND = 0x0426,
  SMPP_TLV_MESSAGESTATE2 = 0x0427,
  SMPP_TLV_USSDSERVICEOP = 0x0501,
  SMPP_TLV_BILLINGIDENTIFIER = 0x060B,
  SMPP_TLV_DISPLAYTIME = 0x1201,
  SMPP_TLV_SMSSIGNAL = 0x1203,
  SMPP_TLV_MSVALIDITY = 0x1204,
  SMPP_TLV_ALERTONMESSAGEDELIVERY = 0x130C,
  SMPP_TLV_ITSREPLYTYPE = 0x1380,
  SMPP_TLV_ITSSESSIONINFO = 0x1383,
} smpp_tlv_t;

// ---- records ----

// The 16-byte header; on the wire four 32-bit big-endian words in the order command_length,
// command_id, command_status, sequence_number.
typedef struct smpp_header_s {
  int32_t datalen;  // body length = command_length - 16 (negative below 16, INT32_MAX at most)
  uint32_t command_id;
  int32_t command_status;
  int32_t trn;  // sequence number
} smpp_header_t;

// Absent values of the integer members (after init and clear).
#define SMPP_ABSENT_QOS_TIME_TO_LIVE INT_MIN

// One PDU, decoded or to be encoded. Integer members hold -1 when absent unless noted.
typedef struct smpp_op_s {
  smpp_header_t header;
  ozm_oh_t oh;  // fields and TLVs without a member of their own, under their key
  vbuf_t data;  // the raw body as read, or the body being encoded (inline store first)
  int32_t addr_ton, addr_npi;
  int32_t data_coding;
  int32_t dest_addr_subunit;  // TLV 0x0005; 0 when absent
  int32_t destaddrnpi, destaddrton;
  int32_t destport;               // TLV 0x020B
  int32_t error_code;             // query_sm_resp error_code when encoding; 0
  int32_t esm_class;
  int32_t interface_version;      // bind interface_version as on the wire (0x33, 0x34, 0x50)
  int32_t message_state;          // query_sm_resp message_state; 0
  int32_t message_state2;         // TLV 0x0427; 0
  int32_t more_messages_to_send;  // TLV 0x0426
  int32_t priority_flag;          // 0
  int32_t protocol_id;            // 0
  int32_t qos_time_to_live;       // TLV 0x0017; INT_MIN
  int32_t registered_delivery;
  int32_t replace_if_present;     // 0
  int32_t sar_msg_ref_num, sar_segment_seqnum, sar_total_segments;  // TLVs 0x020C, 0x020F, 0x020E
  int32_t sc_interface_version;   // TLV 0x0210; 0
  int32_t sm_default_msg_id;      // 0
  int32_t sm_length;
  int32_t sourceaddrnpi, sourceaddrton;
  int32_t source_network_type;    // TLV 0x000E
  int32_t sourceport;             // TLV 0x020A
  int32_t user_message_reference; // TLV 0x0204
  // Byte strings without terminator; empty when absent.
  vbuf_t address_range, billing_id, destaddr, dest_sub_address, its_session_info, messageid,
      message_payload, network_error_code, password, receipted_message_id, schedule_delivery_time,
      service_type, shortmessage, additional_status_info_text, source_sub_address, sourceaddr,
      sourceaddr_readable, system_id, system_type, validity_period;
  char databuf[SMPP_DATA_INLINE];
  char shortmessagebuf[SMPP_SHORTMESSAGE_INLINE];
  char payloadbuf[SMPP_PAYLOAD_INLINE];
  char stringbuf[SMPP_STRING_SLOTS][SMPP_STRING_INLINE];  // the other string members, in order
  // smpp_decode_t: what the reader found (see the top of this file). Set by the readers and by
  // smpp_op_decode; init and clear make it SMPP_DECODE_OK.
  int decode_status;
} smpp_op_t;

// One entry of a parameter table: a field key (0: read and discarded) and its value type.
// The table ends with key SMPP_PARAM_END, whose type says whether TLVs may follow (1) or not (0).
#define SMPP_VALUE_CSTRING 1
#define SMPP_VALUE_OCTET 2
#define SMPP_PARAM_END (-1)
typedef struct smpp_param_s {
  int key;
  int type;
} smpp_param_t;

// ---- record lifetime ----

// Zero the record, set the absent values, create `oh` (room for 4) and the buffers.
void smpp_op_init(smpp_op_t *op);
// Back to the state after init, keeping the stores.
void smpp_op_clear(smpp_op_t *op);
// Free `oh` and every string store; the record itself stays (init again before reuse).
void smpp_op_destroy(smpp_op_t *op);
// A heap record, initialised; free with smpp_op_free.
smpp_op_t *smpp_op_create(void);
// Destroy and free a heap record (null allowed).
void smpp_op_free(smpp_op_t *op);
// A heap copy holding `data` and the string members additional_status_info_text, billing_id,
// destaddr .. shortmessage (in declared order), source_sub_address, sourceaddr, system_id,
// system_type, validity_period; header, integers and `oh` as after init. Null for null.
smpp_op_t *smpp_op_dup(const smpp_op_t *op);
// The message text: message_payload when not empty, else shortmessage.
slice_t smpp_op_message(const smpp_op_t *op);

// ---- names ----

// "BIND_RECEIVER" ... "DATA_SM_RESP", "GENERIC_NACK"; "UNKNOWN" for every other id.
const char *smpp_opname(uint32_t command_id);
// The name of a field key or TLV tag ("SYSTEMID", "MESSAGEPAYLOAD" ...); null when it has none.
const char *smpp_fieldname(int key);

// Wire interface versions and the decimal versions connectors hold: 0x34 <-> 34.
static inline int hex2dec(int v) { return v / 16 * 10 + v % 16; }
static inline int dec2hex(int v) { return v / 10 * 16 + v % 10; }

// ---- decoding ----

// The four big-endian words of bytes (16 of them) into header.
void smpp_parse_header(const void *bytes, smpp_header_t *header);
// The parameter table of a command id; null for ids whose body is kept undecoded.
const smpp_param_t *smpp_param_table(uint32_t command_id);
// Decode op->data by op->header.command_id: 0, or -1 (an empty body; a string without its NUL;
// a missing octet; sm_length past the body). TLVs are decoded only when the instance's interface
// version is above 33 (no instance: always). On failure op->decode_status says which answer the
// body earns (SMPP_DECODE_SM_LENGTH or SMPP_DECODE_BODY); on success it is left as it was.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op);
// Walk one parameter table from the start of op->data; 0 or -1, as smpp_parse_data.
int smpp_parse_fields(connectorchild_t *cc, const smpp_param_t *table, smpp_op_t *op);
// One mandatory field at position: for an octet the value read, for a C-octet string the
// length consumed (terminator included); -1 when bytes_left does not hold it. count and size
// are those of the value (1, 1 for both kinds).
int smpp_get_field(const char *position, smpp_op_t *op, int key, int count, int size, int type,
                   int bytes_left);
// TLVs from start to end; stops silently at a truncated or oversized one.
void smpp_get_optional_fields(connectorchild_t *cc, smpp_op_t *op, const char *start,
                              const char *end);
// One TLV: the position of the next one, or null when decoding stops here.
const char *smpp_get_optional_field(connectorchild_t *cc, smpp_op_t *op, const char *position,
                                    int bytes_left);
// Store a decoded value by key: into its member, else into `oh` (keys 0 and below dropped).
void smpp_add_string(smpp_op_t *op, int key, const char *bytes, int length);
void smpp_add_int(smpp_op_t *op, int key, int value);

// ---- reading: blocking (the instance thread waits on the connection) ----

// The 16 header bytes into op->header: 0; -1 nothing arrived before the deadline; -2 part of a
// header, or the connection closed.
int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline);
// length bytes into vbuf (appended): 0; 2 when bytes are still missing at the deadline; -2 closed.
int smpp_read_data(connectorchild_t *cc, vbuf_t *vbuf, int length, deadline_t *deadline);
// One PDU: header within the deadline, body within a fresh second, then decoded. op is cleared
// first. 0 a PDU (look at op->decode_status); SMPP_READ_FRAMING (2) the length is out of range
// (answer GENERIC_NACK 0x02, then close); -1 nothing before the deadline; -2 closed, broken, the
// body incomplete after a second, or out of sync.
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline);

// ---- reading: non-blocking (the connection state machine calls it when readable) ----

// The dispatcher the non-blocking reader hands every PDU to; its result is not the reader's.
typedef int (*smpp_dispatch_t)(connectorthread_t *ct, smpp_op_t *op);
// The session layer's dispatcher (smpp_process inside a profiling record); defined there.
int smpp_process_and_log(connectorthread_t *ct, smpp_op_t *op);

// Hooks of connector_t (func_ct_init, func_ct_reset, func_ct_read_some, func_ct_cleanup).
// The context's record (ct->smpp_op) lives from init to cleanup; the reader buffers in
// ct->data_read what arrived, at most one header or one body of at most SMPP_MAX_BODY bytes.
void smpp_ct_init(connectorthread_t *ct);
void smpp_ct_reset(connectorthread_t *ct);
void smpp_ct_cleanup(connectorthread_t *ct);
// smpp_ct_read_some2 with smpp_process_and_log.
int smpp_ct_read_some(connectorthread_t *ct);
// Take what the connection has; once a PDU is whole, decode it, hand it to dispatch and reset the
// context. 0 a PDU was dispatched; -1 not complete yet (what arrived stays buffered); -2 closed,
// out of sync, or a framing error (dispatched first, so that it is answered).
int smpp_ct_read_some2(connectorthread_t *ct, smpp_dispatch_t dispatch);

// ---- encoding ----

// Append the 16-byte header with command_length = length.
void smpp_build_header(vbuf_t *vbuf, const smpp_header_t *header, int length);
// Encode the body for op->header.command_id into op->data, then append header and body to out.
// interface_version is decimal (33, 34, 50): TLVs of message PDUs only above 33.
void smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version);

// Body encoders: each empties op->data and writes the body into it.
void smpp_op_encode_bind(smpp_op_t *op);
void smpp_op_encode_bind_resp(smpp_op_t *op);
void smpp_op_encode_query(smpp_op_t *op);
void smpp_op_encode_query_response(smpp_op_t *op);
void smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version);
void smpp_op_encode_data(smpp_op_t *op);
void smpp_op_encode_replace(smpp_op_t *op);
void smpp_op_encode_cancel(smpp_op_t *op);
void smpp_op_encode_submit_and_data_response(smpp_op_t *op);

// TLV writers. smpp_encode_optional_field writes nothing when count * size is 0; else tag and
// length (count * size), then for size 1 the count octets of value, for size 2 or 4 one
// big-endian integer read from value (int16_t / int32_t); a null value writes zero octets.
void smpp_encode_optional_field(vbuf_t *vbuf, int tag, const void *value, int count, int size);
void smpp_encode_optional_byte(vbuf_t *vbuf, int tag, int value);
void smpp_encode_optional_short(vbuf_t *vbuf, int tag, int value);
void smpp_encode_optional_int(vbuf_t *vbuf, int tag, int value);
void smpp_encode_optional_vbuf(vbuf_t *vbuf, int tag, const vbuf_t *value);
// Append the record's present TLVs and the live options of `oh` to op->data.
void smpp_op_encode_optionals(smpp_op_t *op);

// Field writers.
void smpp_add_field_byte(vbuf_t *vbuf, int value);
void smpp_add_field_vbuf(vbuf_t *vbuf, const vbuf_t *string);  // the bytes and one NUL
void smpp_add_field(vbuf_t *vbuf, const void *value, int count, int size);
void smpp_add_shortmessage(smpp_op_t *op);  // sm_length octet, then the bytes
void smpp_op_encode_source_address(smpp_op_t *op);
void smpp_op_encode_addresses(smpp_op_t *op);

// ---- PDU log ----

// Bit of qepdu_flags: the message part (message_payload, shortmessage) is left out.
#define SMPP_PDUDUMP_HIDE_MESSAGE 0x1
// Flags of smpp_pdudump_vbuf.
#define SMPP_PDUDUMP_HEX 0x1   // the value in upper-case hexadecimal
#define SMPP_PDUDUMP_MASK 0x2  // a single "*" in place of the value

// Write the PDU-log line of one PDU to the instance's PDU file and/or SQL PDU log, as the
// connector asks (nothing is built when it asks for neither). op may be null (header only).
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags);
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming);

// The three texts of a line, appended: "0x" 8 hex digits " (" name ")"; "status:" n " trn:" n;
// "datalen:" n and the fields. Any output may be null.
void smpp_pdudump_texts(const smpp_header_t *header, const smpp_op_t *op, int qepdu_flags,
                        vbuf_t *command, vbuf_t *headertext, vbuf_t *body);
// The file line without the log prefix: label " " Read|Write " op:" command " " header " " body.
void smpp_pdudump_line(const char *label, const smpp_header_t *header, const smpp_op_t *op,
                       int incoming, int qepdu_flags, vbuf_t *out);
// The record's fields (after "datalen:n"), each as " NAME:value".
void smpp_pdudump_fields(const smpp_op_t *op, int hide_message, vbuf_t *text);
// " NAME:value" in decimal when value is above absent.
void smpp_pdudump_int(vbuf_t *text, int value, int key, int absent);
// " NAME:value" when value is not empty; trailing NULs dropped; SMPP_PDUDUMP_* flags.
void smpp_pdudump_vbuf(vbuf_t *text, const vbuf_t *value, int key, int flags);

#endif  // KIV_PROTOCOL_SMPP_SMPP_OP_H
