// Receiving a message: the fresh QE a driver fills, the message-record road of loadable drivers,
// the one receive processing step every driver ends with, the credit check before a submit, the
// logged-in user's name, the two delivery-report decisions (whether a received message wants a
// report, and the report request put into a PDU being sent), where a message for a connector is
// redirected, the route workers and the start lock, the pre-split of a received message, and the
// loop of a ROUTE connector.
//
// Results are OZM error codes (0 accepted). connector_handle_received consumes its QE in every
// case: it is queued, handed on, or freed (with its stored copy); a refused message leaves
// nothing queued or stored.
//
// Everything runs on the calling thread (the receiving instance's thread, a route worker or the
// main loop), but for the completions of connector_handle_received_async. The user name and access user are read under the instance's userlock, the access
// user's own lock inside it; connector flag words are read as one snapshot. The route workers run
// on threads of their own and share the connector's locked `unrouted` list with the receiving
// threads.
#ifndef KIV_CONNECTOR_RECEIVE_H
#define KIV_CONNECTOR_RECEIVE_H

#include "base/list.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/option/dlrvalue.h"
#include "message/queuetype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct message_s message_t;

// ---- building a received message ----

// A new QE stamped with the instance's data: hold time and STARTSECS / STARTMSECS of now, the
// peer's address and port, the logged-in user (incoming connectors) and its client, the
// connector's default VP (when set), CONNECTOR, QPRIORITY, ORIGIN, an empty new UDH, a message
// id and the mark QE_FLAG_FROM_PEER. Without an instance: only the time stamps (no id, no mark).
// Null when memory runs out.
QE *connector_createqe(connectorchild_t *cc);

// A QE built from a driver's message record (throttles, credit check, total queue limit, then
// addresses, UDH, character code, text, VP, DLR and the record's further options). Null with the
// code in *ret (may be null) on refusal: 17 total queue limit, 15 UDH octets that do not parse,
// 11 empty text with REJECT_EMPTY, the credit check's or the address formatter's code. id (may
// be null) is cleared first. The record's charcode is written back when its DCS gives one.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret);

// QE flag bit of a message built from what a peer sent (set by connector_createqe with an
// instance); taken off with the options a peer may not set (connector_drop_peer_options), and by
// the hand-off to a queue (connector_routeto), so a queued message never carries it.
#define QE_FLAG_FROM_PEER 0x20

// Take the options that only the gateway's configuration and its plug-ins may set (HTTP_HEADERS:
// extra header lines of outgoing HTTP requests) off a message that carries QE_FLAG_FROM_PEER,
// and the mark with them; a message without the mark is left as it is. Called before the
// before-receive plug-ins run and again at the start of receive processing, so every protocol's
// messages lose what the peer set and keep what a plug-in set after that.
void connector_drop_peer_options(connectorchild_t *cc, QE *qe);

// The loadable-driver road: connector_message_to_qe, the record's user name, the before-receive
// plug-ins, then connector_handle_received. 0 or an OZM error code.
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);

// Receive processing of a complete QE, which it consumes. id (may be null) is set to number 0
// and the QE's id text on entry and receives the stored id after a successful hand-off (the QE's
// own id when the message waits for the route workers); status_info_text (may be null) receives
// the throttle's text when throttling took the message. A null qe returns 0.
// Codes: 0, 8 flood, 10 proxied partner gone, 17 throttling reject or DLR store full, 19 expired
// on arrival, or a routing code (20 no route / routing loop, a plug-in's or the hand-off's code).
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text);

// Completion of a received message: result is the code connector_handle_received would
// return; id (null only for a null QE) the id it would give (number 0 and the QE's id text on a
// refusal); status_info_text (may be null) the throttle's text when throttling took the message.
typedef void (*connector_received_done_t)(void *arg, int result, const qeid_t *id,
                                          const vbuf_t *status_info_text);

// The completion form of connector_handle_received: the same steps, codes and effects, with
// done(arg, ...) called exactly once: at once on this thread for a refusal (and for a message
// with nothing to write), else on the store's commit thread once the synced write holding the
// entry has completed and it is queued. Receives in flight together share syncs. Consumes the QE.
// The instance (may be null) must outlive the completion: connector_disconnect waits for it.
void connector_handle_received_async(connectorchild_t *cc, QE *qe, connector_received_done_t done,
                                     void *arg);
// Wait until every completion of the instance's receives has run (at once when none is
// outstanding, or when called from inside such a completion).
void connector_receive_wait(connectorchild_t *cc);
// The number of the instance's receives whose completion has not run yet.
int connector_receives_in_flight(const connectorchild_t *cc);

// 0 when the logged-in user may send one more PDU; else the credit check's code, after a RECEIVE
// event with ERR, the code and the user name.
int cc_check_credits(connectorchild_t *cc);

// ---- the logged-in user ----

// Initialise username (release it with vbuf_freeptr) and, for an instance of an incoming connector, copy its logged-in user
// name into it (under the userlock). Empty for outgoing connectors and for no instance.
void connector_get_username(connectorchild_t *cc, vbuf_t *username);
// USERNAME of the QE: deleted, then for an incoming connector the logged-in user name when not
// empty, and then CLIENT from the access user's client when that is not empty.
void connector_get_qe_username(connectorchild_t *cc, QE *qe);

// ---- delivery-report decisions ----

// The report value a received message wants (never negative). A positive value is stored as DLR
// in the QE; 0 deletes the option.
dlrvalue_t connector_should_create_dlr(connectorchild_t *cc, QE *qe);
// The report request value for a PDU the instance sends. Registers the submission with the DLR
// store (not for suppressed fake reports, reports, deletes and proxied raw sessions). The value
// reaches the PDU only when forced, or the connector has DLR_SUPPORT or NODLR; else 0 (the
// gateway then makes the report itself).
dlrvalue_t connector_dlrvalue(connectorchild_t *cc, QE *qe, slice_t sourceaddr, slice_t destaddr);

// ---- redirects (receive/redirect.cc) ----

// Where a message for connector goes: its REDIRECT connector (not a removed one), else what its
// redirect routing list gives, else the connector itself; null for no connector.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe);
// Take that very entry out of a queue list and return it; null when it is not there.
QE *connector_queue_extractqe(list_t *list, QE *qe);
// The identity test of connector_queue_extractqe: non-zero when item is qe itself.
int connector_isnodeqe(void *item, const void *qe);

// ---- route workers and the start lock (receive/routeworker.cc, receive/routeworker_count.cc,
// receive/routeworker_startlock.cc) ----
//
// The route workers share the connector's locked `unrouted` list with the receiving threads.

// Route worker thread body (zrtthread_create form: arg the instance, thread the handle): routes
// the connector's unrouted messages until the instance must end or the connector was removed.
int connector_routeworker(void *cc, void *thread);
// Start a route worker for the instance on a thread of its own, counted as running for the
// instance until its body has returned. 0, or -1 when no thread could be made.
int connector_start_routeworker(connectorchild_t *cc);
// Wait until no route worker started for the instance runs any more (its terminate flag must be
// set); a wait that overruns is logged every 10 seconds. The instance thread's last step before
// it retires, so an instance is never freed under its route worker.
void connector_wait_routeworkers(connectorchild_t *cc);
// The daemon's start lock, which every thread of the framework takes and releases once before it
// begins its work (null: no start lock, threads start at once).
void connector_set_startlock(mutex_t *lock);
void connector_wait_startlock(void);

// ---- pre-split (receive/presplit.cc) ----

// Split a received message into one entry per PDU (PRE_SPLIT), appended to qes; without PRE_SPLIT
// the message itself is appended. 0, or an OZM error code with qes unchanged and the message
// still the caller's. On 0 the message is one of the entries in qes.
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                vbuf_t *destaddr, pbuf_t *qes, connector_event_t *event);
// connector_pre_split_to_pbuf with the credit check of the instance's user for the entries it
// would make, done before anything is changed: 0, or an OZM error code with qes unchanged and the
// message still the caller's.
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, connector_event_t *event);

// ---- the loop of a ROUTE connector (receive/router.cc) ----

// The loop of a ROUTE connector instance: queued messages go back into routing. A refused one
// ends REJECTED with the refusal's code (and its report); it never vanishes.
void router_serve(connectorchild_t *cc);

#endif  // KIV_CONNECTOR_RECEIVE_H
