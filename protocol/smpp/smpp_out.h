// smpp_out: the request builders of the SMPP driver for a message part being sent: submit_sm and
// deliver_sm, data_sm, replace_sm, cancel_sm and query_sm, with the message body, the addresses,
// esm_class, registered_delivery, the times and every TLV the gateway writes (the entry's custom
// TLVs and the HLR values among them).
//
// Each builder fills arg->op from arg->qepdu and its entry and leaves the encoded body in
// arg->op->data, ready for smpp_push_op to number and frame. TLVs are written only when the
// instance's interface version (decimal, cc->interfaceversion) is above 33; data_sm always carries
// them. A builder runs on the instance's thread with the entry locked by the send step; nothing
// here locks or keeps state.
#ifndef KIV_PROTOCOL_SMPP_SMPP_OUT_H
#define KIV_PROTOCOL_SMPP_SMPP_OUT_H

#include <stdint.h>

#include "base/vbuftype.h"
#include "services/dlrtype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct smpp_build_arg_s smpp_build_arg_t;
typedef struct smpp_op_s smpp_op_t;
typedef struct ozm_option_s ozm_option_t;
typedef struct qepdu_s qepdu_t;
typedef struct qe_s QE;

// Flags of smpp_build_message.
#define SMPP_BUILD_DATA 0x1     // data_sm: the body always goes into message_payload
#define SMPP_BUILD_RECEIPT 0x2  // the text is the receipt text of the entry, not the part's bytes

// Results of a builder besides 0 (the part is refused, nothing is sent).
#define SMPP_BUILD_REFUSED_VERSION 6  // a receipt as submit_sm on an instance below 3.4
#define SMPP_BUILD_REFUSED_EMPTY 11   // an empty text on a REJECT_EMPTY connector
#define SMPP_BUILD_REFUSED_LENGTH 1   // over 254 octets on an instance below 3.4 (no message_payload)

// ---- builders (smpp_builder_t) ----

// SUBMIT_SM or DELIVER_SM by arg->command_id.
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg);
// These never refuse.
int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg);

// ---- pieces ----

// 1 when the entry is a receipt (MSGTYPE 5 or 20), else 0 (also for null).
int smpp_is_dlr(const QE *qe);
// The user data header and the text (SMPP_BUILD_* flags) into short_message, or into
// message_payload when together they exceed 254 octets or for data_sm. Returns their length.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags);
// source_addr and destination_addr with their TON and NPI; a receipt swaps them unless REVDLR.
void smpp_add_addresses(connectorchild_t *cc, smpp_op_t *op, qepdu_t *qepdu, int isdlr);
// One address into the source (or destination) fields of op with the TON / NPI rules of the
// entry's source (which 0) or destination (which 1) address.
void smpp_add_sourceaddress(connectorchild_t *cc, smpp_op_t *op, const QE *qe, int which,
                            const vbuf_t *address);
void smpp_add_destaddress(connectorchild_t *cc, smpp_op_t *op, const QE *qe, int which,
                          const vbuf_t *address);
int smpp_get_esm_class(connectorchild_t *cc, const qepdu_t *qepdu, uint32_t command_id,
                       int isdlr);
// registered_delivery for the part's report request dlr.
int smpp_dlrvalue(connectorchild_t *cc, dlrvalue_t dlr, uint32_t command_id, int isdlr);
// user_message_reference, the header TLVs, more_messages_to_send, the sub-addresses,
// its_session_info and billing_identification.
void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu);
// Ports and concatenation values of the part's header as TLVs (only with UDHVIAOPTIONAL).
void smpp_addudhviaoptional(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu);
void smpp_add_billingid(connectorchild_t *cc, const QE *qe, smpp_op_t *op);
void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, const QE *qe);
// dest_addr_subunit from MSGCLASS: 0 (no TLV) for class 1 or none, else class + 1.
int smpp_get_dest_addr_subunit(const QE *qe);
void smpp_print_delivery_time(connectorthread_t *ct, const QE *qe, smpp_op_t *op);
void smpp_print_validity_period(connectorthread_t *ct, const QE *qe, smpp_op_t *op);
// The entry's SMPPOPTION and CUSTOM_OPTION options and the HLR values as TLVs, after the built-in
// ones (only with ALLOW_CUSTOM_OPTIONS_OUT).
void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu);

// What smpp_appendoptional needs: the instance and the record being filled.
typedef struct smpparg_s {
  connectorchild_t *cc;
  smpp_op_t *op;
} smpparg_t;
// One option of the entry: SMPPOPTION ("tag:hex") and CUSTOM_OPTION (numeric key) become a TLV
// when the tag lies in 0x1400-0xFFFF; anything else or malformed adds nothing. 0 always.
int smpp_appendoptional(const ozm_option_t *option, smpparg_t *arg);
// The entry's option option_key as a TLV of tag (when tag is above 0 and the value not empty).
void smpp_add_hlr_optional(connectorchild_t *cc, const QE *qe, int tag, int option_key,
                           smpp_op_t *op);

#endif  // KIV_PROTOCOL_SMPP_SMPP_OUT_H
