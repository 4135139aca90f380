// smpp: the SMPP driver's session layer. One dispatcher (smpp_process) answers every PDU an
// instance reads, on a server or a client session: binds, queries, cancels, replaces, unbinds,
// enquire_links and the message PDUs, whose entries go to the framework's receive processing.
// The request path (smpp_push_op, smpp_push_record) frames PDUs and hands them to the
// instance's writer; every response goes the same way, never beside it.
//
// A server session is bound only once it answered a bind with status 0 (the connector's
// bind_required keeps an accepted session CONNECTED until then). A record serves one PDU at a
// time on the instance's thread; the response record is the thread context's own
// (ct->protoinfo), so a typical PDU is answered without allocating. Instance state, bind type and
// flags are the framework's (under the instance's threadlock); nothing here adds a lock.
#ifndef KIV_PROTOCOL_SMPP_SMPP_H
#define KIV_PROTOCOL_SMPP_SMPP_H

#include <stdint.h>

#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp_op.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct connectorresp_s connectorresp_t;
typedef struct qepdu_s qepdu_t;
typedef struct qe_s QE;

// esm_class bits of a receipt or an acknowledgement.
#define SMPP_ESM_RECEIPT_MASK 0x3C
// Proxy flags of a partner that shuts down: requests are dropped.
#define SMPP_PROXY_SHUTTING_DOWN 0x180

// ---- delayed responses ----

// What a later answer to a message PDU needs (attached to its entry as proxy data).
typedef struct smpp_pd_s {
  int32_t operation;     // the request's command id
  int32_t trn;           // its sequence number
  connectorchild_t *cc;  // the instance that must answer
} smpp_pd_t;

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, uint32_t command_id, int trn);
// Null accepted; usable as a free function of proxy data.
void smpp_pd_free(void *pd);

// ---- dispatch ----

// Dispatch one decoded PDU of the thread's instance; id (may be null) receives the id of an
// accepted message. The result of writing the response (0 when none was written), or -1 for a
// request on a proxied session whose partner shuts down. A record whose decode_status is not OK
// is answered as the reader's contract says (smpp_op.h) without being dispatched.
int smpp_process(connectorthread_t *ct, smpp_op_t *op, qeid_t *id);
// smpp_process_and_log is declared with the non-blocking reader (smpp_op.h).

// The blocking reader's step (func_readoperation): read one PDU and dispatch it. 0 dispatched,
// -1 nothing before the deadline, -2 the connection is lost or must close. A framing error is
// answered with GENERIC_NACK 0x02 and the session ends once that answer is written.
int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, deadline_t *deadline);
int smpp_readop(connectorthread_t *ct, deadline_t *deadline);

// 1 when the session may take a message PDU now, else 0 (not bound, the wrong bind type, or
// closing). A message on a client session that sent a bind proves the bind.
int smpp_can_receive(connectorthread_t *ct);
// Mark the instance bound, its bind type from a bind request or response id (bit 31 ignored).
void smpp_bind(connectorchild_t *cc, uint32_t command_id);

// ---- requests of a server session (each returns the command_status to answer) ----

// A bind: 0x05 on a bound session, 0x0D for a version above INTERFACEVERSION, 0x0E for a
// refused login; 0 binds the session. The response fields are set in resp's record.
int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
int smpp_do_login(connectorthread_t *ct, smpp_op_t *op);
void smpp_build_login_respop(connectorchild_t *cc, smpp_op_t *respop);
// query_sm: the message's state from the message log, for the session's own messages only.
int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
// cancel_sm: the messages already forwarded are cancelled where they went.
int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op);
// replace_sm: a queued message of the session's user gets its new text and report request.
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op);

// The SMPP message_state of a system status (delivered 1 -> 2 DELIVERED ...; 7 UNKNOWN).
int smpp_message_state(int status);

// ---- responses ----

// Encode the response body by type (bind, query_sm, submit/deliver/data_sm responses; others
// empty), set its length and write its PDU-log line.
void smpp_build_response(connectorchild_t *cc, smpp_op_t *respop);
// The message_id of an accepted message: upper-case hexadecimal of the numeric id without leading
// zeros on HEXID connectors, else the id text.
void smpp_add_message_id(connectorchild_t *cc, smpp_op_t *respop, const qeid_t *id);

// ---- request path ----

// The argument of a request builder.
typedef struct smpp_build_arg_s {
  uint32_t command_id;
  const vbuf_t *username, *password;  // binds
  qepdu_t *qepdu;                     // the message part being sent; may be null
  smpp_op_t *op;                      // the record being filled
} smpp_build_arg_t;
// A builder fills arg->op's fields; 0, or an SMPP status refusing the request.
typedef int (*smpp_builder_t)(connectorthread_t *ct, smpp_build_arg_t *arg);

void smpp_build_arg_init(smpp_build_arg_t *arg);
void smpp_build_arg_destroy(smpp_build_arg_t *arg);  // destroys arg->op

// Build (with builder and arg) and queue one request with the instance's next sequence number.
// A builder's refusal frees the part and is returned, nothing written; else push_record's result.
int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg);
// Frame header and body (command_length = length + 16) and hand the PDU to the instance's writer
// (ct_add_pending) with the marks its command id earns: the framework's result. Takes qepdu.
int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, int length,
                     const char *body, qepdu_t *qepdu);
// The same for a thread that is not one of the instance's own (a receive completion): the PDU
// is queued on the instance's pending lists and its writer woken. Takes qepdu; 0, or -1 without
// instance.
int smpp_push_record_cc(connectorchild_t *cc, const smpp_header_t *header, int length,
                        const char *body, qepdu_t *qepdu);
// Queue ENQUIRE_LINK (func_keepalive); the receive poll queues the same (func_pollreceive).
int smpp_op_enquire_link(connectorthread_t *ct);
void smpp_keepalive(connectorthread_t *ct, void *arg);
// Queue UNBIND and log a LOGOUT event carrying the write result (func_logout).
int smpp_logout(connectorthread_t *ct);

// func_update_id: MESSAGEIDIN = the entry's id as the receiving connector gives it to its
// clients, when SAVE_SMSCIDS_IN (receiving side) or SAVE_SMSCIDS (target) ask for it.
void smpp_update_id(const connectorchild_t *cc, const connector_t *out, QE *qe);

// ---- the client side ----

// The bind a client session sends: MODE TX a bind_transmitter, RX a bind_receiver, otherwise a
// bind_transceiver above version 33, else a bind_transmitter.
int smpp_bind_command(int mode, int interfaceversion);
// func_login: queue the bind with the connector's (or the entry's) credentials, SYSTEMTYPE,
// INTERFACEVERSION, AUTHTON, AUTHNPI and ADDRESSRANGE; the write result.
int smpp_login(connectorthread_t *ct, QE *qe);
// The bind builder, and bind / unbind requests queued.
int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const vbuf_t *username,
                 const vbuf_t *password);
int smpp_op_unbind(connectorthread_t *ct);
// The request an entry becomes: by MSGTYPE (delete, modify, query), else by SMSCOP (1 submit_sm,
// deliver_sm on an incoming connector; 2 data_sm; 6 cancel; 7 replace; 8 query); version 33 and
// lower sends 2 as 1, a higher one sends MESSAGEMODE 2 as data_sm. 0 for an unsupported one.
uint32_t smpp_send_command(int msgtype, int smscop, int messagemode, int bound_version,
                           int incoming_connector);
// func_send: send one message part (taken once an operation is chosen). A LOGIN entry sends
// nothing and is freed; 0, the builder's refusal or the write result, -1 for no operation.
int smpp_send(connectorthread_t *ct, qepdu_t **qepdup);
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command_id);
int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu);
// smpp_push_op with a fresh argument around the part (taken).
int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                       qepdu_t *qepdu);
// func_update_retries: an SMSC's queue-full (0x14) or throttled (0x58) answer to a message puts
// it back with a hold of 1 second.
void smpp_update_retries(connectorchild_t *cc, int level, int command, int status);
// Rewrite a hexadecimal message id as its decimal number (up to 32 digits); 0, or -1 when it is
// kept as it came (too long, not hexadecimal).
int smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *messageid);

// ---- proxied sessions ----
//
// On a PROXY connector a client's message is answered once its partner session answered it
// (smpp_post_response). On a PROXYRAW connector (proxy flag 0x8) PDUs pass through unchanged as
// raw entries (message type 19): requests take the partner session's sequence numbers, and the
// session's transaction map leads each response back to the request's session and number. Every
// answer written for another instance goes to that instance's pending replies.

typedef struct proxyentryinfo_s proxyentryinfo_t;

// The framework's post-response hook of an entry received on a proxied session (entry is the QE):
// the client's response, once the partner (cc) answered the entry with status. A partner's
// refusal is translated for SMPP (unchanged from SMPP, through the connector's UCP-to-SMPP map
// from UCP, 0xFF otherwise). Nothing without the entry's delayed-response data, or when the
// client instance is idle. The data and the hook are cleared.
int smpp_post_response(connectorchild_t *cc, void *entry, int status);
// One PDU read on a raw-proxied session (called by smpp_process).
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op);
// Send a raw entry's part on a proxied session: 1 when it was one and is handled (the part taken
// or the entry finished), 0 when the normal path must send it. maptrn records the request in the
// transaction map.
int smpp_send_raw(connectorthread_t *ct, qepdu_t **qepdup, int maptrn);
// A proxied login entry carrying a raw bind: handled (1), else 0.
int smpp_login_raw(connectorthread_t *ct, QE *qe);
// The raw entry of a PDU: header and body as they came, MSGTYPE 19, SMSCOP, MMS, DLR, DCS,
// USERNAME, SOURCEADDR, DESTADDR, INTERFACEVERSION, the text, a decoded copy of the PDU as the
// entry's op, and entryinfo (taken) as its partner link. Never the password.
QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, proxyentryinfo_t *entryinfo);
// The PDU of a raw entry back into op (decoded): 0, or -1 when the entry holds none.
int smpp_unpack_raw(connectorthread_t *ct, smpp_op_t *op, const QE *qe);
// Keep a decoded heap copy of op as the entry's op (with its free and copy hooks).
void smpp_save_op_in_qe(connectorchild_t *cc, QE *qe, const smpp_op_t *op);
// Answer the client's bind with the partner's bind status from the login reply qe (taken), for
// the bind type the client asked for, with trn; bound when the status is 0.
int smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
// UNBIND_RESP with trn, recorded as the instance's unbindreceived; qe (taken) is not read.
int smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn);
// Give the connector the built-in UCP-to-SMPP error map unless it has one.
void populate_ucp_to_smpp_map(connector_t *connector);


// ---- receipts ----

// A receipt or acknowledgement (esm_class bits 0x3C) received: handed to the delivery-report
// store (smpp_handle_dlr, with the session's proxy partner); the command_status to answer.
int smpp_handle_receipt(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);

#endif  // KIV_PROTOCOL_SMPP_SMPP_H
