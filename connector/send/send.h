// The sending side of an instance: splitting a message into PDUs and the message record of the
// drivers that work on one, the retry schemes and the retry decision, writing operations and the
// pending and sent lists, the peer's responses, and the sending loop.
//
// Only the instance's writer thread writes to its connection and runs the sending loop; other
// threads queue operations on the pending lists and wake it. The pending lists and the sent list
// are guarded by their own locks (pending_messages_lock, pending_replies_lock, opssent_lock); a
// QE lock may be held while one of them is taken, never the other way round. The retry state of
// an instance is written on its own thread; the connector's holduntil is raised under its
// reroutelock.
#ifndef KIV_CONNECTOR_SEND_SEND_H
#define KIV_CONNECTOR_SEND_SEND_H

#include <sys/time.h>

#include "base/list.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/send/qepdu.h"

// ---- splitting into PDUs and the message record ----

// Cut an outgoing message into the PDUs the instance's driver encodes and append them to pdus
// (qepdu_t *, each freed by the caller with qepdu_free whether splitting succeeded or not). Parts
// fit the connector's MESSAGELENGTH in the character code the text is sent in; a message needing
// more than one part gets a concatenation element numbered with the gateway-wide 8-bit
// reference; at most LONGMESSAGE parts are made (LONGMODE TRUNCATE keeps them and logs TRUNCATE,
// REJECT gives 18). The first part carries the DLR request value; PDUSEQMAX of the message is
// set to the number of parts. 0, or an OZM error code: the address formatter's, the body
// function's (*event = REJECT), 15 when the header leaves no room for text (or a UCS-2 text has
// an odd length), 18 (*event = REJECT), 5 without instance, list or message. event may be null.
// The reference counter is the only shared state, read and advanced under its own lock.
int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, connector_event_t *event);

// Fill a message record for the drivers that work on one (loadable drivers, HTTP roads) from a
// message, or from one PDU of it when pdu is given. With SPLIT (and no PDU) the record's pdus
// receive the message's PDUs. The record refers to the message, not owning it. 0, or 2 with the
// OZM error code in *status: 5 without message or record, 11 an empty text with REJECT_EMPTY,
// the address formatter's or splitting's code.
int qe_unpack(connectorthread_t *ct, QE *qe, qepdu_t *pdu, message_t *message, int *status);

// ---- retry schemes and the retry decision (send/retryscheme.cc, send/retrydecide.cc) ----
//
// The instance's retry state (retryflags, retrytime, holddelay, the limits) is written by each
// decision on the instance's own thread and read right after it by the code acting on the same
// failure (connector/session/session.h). connector_terminateqe2, connector_terminateqe and
// connector_retry_or_terminate are declared in connector/receive/seams.h.

// retryflags bits.
#define CC_RETRY_REQUEUE 0x1       // the message goes back into the queue instead of failing
#define CC_RETRY_PAUSE_DOMAIN 0x2  // pause the mail domain, drop the failed address from it
#define CC_RETRY_FAILED 0x4        // the instance failed: count a failed connect, pause or sleep
// Rule flags besides the retryflags it applies.
#define RETRYINFO_ANY_ERROR 0x4000
#define RETRYINFO_ANY_COMMAND 0x8000

// One rule of a retry scheme. The rule list of a connector (`retryscheme`) holds them in file and
// line order; each item is a plain malloc'ed record.
typedef struct retryinfo_s {
  int level;  // 0 connection, 1 message
  int command_low, command_high;
  int error_low, error_high;
  int retrytime;  // seconds
  int connects;   // failed connects before the long sleep
  int maxsleep;   // seconds of the long sleep
  int flags;      // retryflags to apply, plus RETRYINFO_ANY_*
  struct timeval holddelay;
} retryinfo_t;

// What the reader of one retry scheme file keeps between its lines.
typedef struct retryscheme_parse_s {
  list_t *rules;             // where accepted rules are appended
  regexp_matcher_t matcher;  // the line pattern
} retryscheme_parse_t;

// The rules of the RETRYSCHEME files (vbuf_t * names), in order; an empty list without files. A
// file that cannot be read adds nothing; a bad line ends its file, the rules before it kept.
list_t *connector_retryscheme_loadlist(pbuf_t *files);
// Read one file into ctx->rules; the reader's status (0, -1 unreadable, or the refusing line's
// result).
int connector_retryscheme_load(const char *filename, retryscheme_parse_t *ctx);
// One line: 0 when it became a rule, -1 when it is refused (it must match whole, every number
// whole).
int connector_retryscheme_load_line(retryscheme_parse_t *ctx, vbuf_t *line, int row);
// "*" (sets anyflag in *flags), N or N with high text M; 0, or -1 for a text that is not a whole
// number. An empty or null high text gives high = low.
int retryscheme_parse_range(int *flags, int *low, int *high, const char *lowtext,
                            const char *hightext, int anyflag);
// Whether the rule holds for the key's level, command (command_low) and error (error_low).
int connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key);

// Apply the retry scheme to the instance for a failure of that level, operation and error: the
// instance's retry state is set anew; a connection failure may hold the connector's queue or
// pause the mail domain.
void connector_update_retries(connectorchild_t *cc, int level, int command, int error);
// The retry state of connector_update_retries without acting on it (no hold of the queue, no
// pause of the mail domain): a reload re-arms every instance with it.
void connector_retries_compute(connectorchild_t *cc, int level, int command, int error);

// ---- sending, pending operations and responses (send/send.cc, send/send_pending.cc,
// send/opsent.cc, send/response.cc, send/aftersend.cc) ----
//
// Only the instance's writer thread writes to its connection; other threads queue operations on
// the pending lists and wake it. `pending_messages` (operations expecting a response) is guarded
// by pending_messages_lock, `pending_replies` by pending_replies_lock (held while replies are
// written), the sent list by opssent_lock (never held while writing). A QE lock may be held while
// one of these is taken, never the other way round. Every operation of a message leaves the
// pending and sent lists before the message is put back or retried.

// Flag of connector_after_send: no PDU of the message was refused.
#define CONNECTOR_AFTERSEND_ALL_OK 0x1000000

// Send one message on the thread's instance (before-send plug-ins, split, func_send per PDU under
// the QE lock). 0: every PDU was handed to the driver; above 0: an OZM error code with *event
// (and the text in errortext, may be null), the QE still the caller's; below 0: the driver could
// not send (lost or unbound connection): the message was already put back untouched and the
// instance failed at level 0, so the caller must not touch the QE.
int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errortext);
// Release the QE lock, then do what op_after_unlock asks (free, or finish as sent).
void qe_unlock(QE *qe, connectorthread_t *ct);
// The drivers' way to send an encoded operation: written at once on the writer thread (replies
// first, then the window check), else queued with DATA_TO_SEND (0). Takes the operation.
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
// Queue the operation on the instance's pending lists and wake it with event. Takes it.
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
// Write one operation now. 0 written (or queued behind a full window), -1 the instance is neither
// BOUND nor CONNECTED (dropped), -2 the connection is gone (EPIPE, EBADF), else the write error.
// Takes the operation.
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow);
// Write the operations of list (caller holds its lock) from the front without window check, at
// most maxcount (< 0: all; else at least one), gathered into one writev (a few past 256
// operations or 64 KiB; one write each with MSGDELAY). A failed or short write stops: the
// operations whose bytes did not all go out have their sent records taken back and stay at the
// front in order; -2 sets *close_afterwards and posts READ_FATAL. An operation written sets
// *activity. The number left in the list.
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int maxcount);
// Write the waiting replies; a lost connection closes the instance gently. Whether anything was
// written.
int connector_send_replies(connectorthread_t *ct);
// A pass gathering its PDUs, on ct's writer thread: from begin to end, an operation that expects
// a response (not a login or logout) handed to ct_add_pending joins the end of the pending list
// instead of being written, so that one connector_send_all_messages writes them all in one
// writev. ct_gather_count: how many joined so far. One gathering per thread; begin replaces one
// of another context.
void ct_gather_begin(connectorthread_t *ct);
int ct_gather_count(const connectorthread_t *ct);
void ct_gather_end(connectorthread_t *ct);

// Append to the sent list; its new length.
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
// Take the oldest sent operation with trn out of the sent list (the caller's now; later ones with
// the same trn stay); with ok its round trip is profiled. Null when none.
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
// As connector_queue_extractopsent, but an operation carrying a PDU leaves the list only once its
// message is locked (*locked, which the caller unlocks; null for an operation without message):
// whoever takes the message's operations out and then takes its lock knows that no response is
// still working on it.
opsent_t *connector_queue_extractopsent_locked(connectorchild_t *cc, int trn, int ok,
                                               QE **locked);
// The message whose sent operations a walk over the sent list releases.
typedef struct cc_clear_same_qe_s {
  connectorchild_t *cc;
  const QE *qe;
} cc_clear_same_qe_t;
// Sent-list callback (pbuf_func_find_t, arg a cc_clear_same_qe_t *): for an operation whose PDU
// belongs to that message (same QE or same id text), clear the driver's trn record, free it with
// its PDU and answer 1 (remove it with PBUF_NOFREE); else 0. The caller holds opssent_lock.
int clear_same_qe(void *opsent, const void *ctx);
// Take every operation of the message (same QE or same id text) out of the pending lists and the
// sent list, each freed with its PDU and its driver trn record cleared; the number taken from the
// sent list. Done before the message is put back or retried, so a late response finds nothing.
int cc_clear_qe_ops(connectorchild_t *cc, const QE *qe);
// Unanswered operations past their expiry (checked at most once a second per thread): dropped,
// their messages put back for retry once each. The number expired.
int connector_ccops_expired(connectorthread_t *ct);

// One response of the peer: matched by trn to its sent operation; the message is finished once
// all its PDUs are answered. smscid may be empty; errortext may be null; with maybe_deleted an
// unknown trn is not logged.
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               slice_t smscid, int respstatus, const char *errortext,
                               int maybe_deleted);
// Finish a message after its last answer: DELIVERED, RELAYED (DLR_SUPPORT) with
// CONNECTOR_AFTERSEND_ALL_OK, else the retry decision. Takes the QE.
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *errortext, int flags);

// ---- the sending loop (send/sendloop.cc) ----
//
// connector_queue_message, ct_send_qe and connector_send_all_messages run on the instance's
// writer thread; the pending and sent lists they count are read under their own locks.

// Decide whether the instance may take another message now and, when it may and one is ready,
// hand it to the driver (ct_send_qe). Waits on the instance condition while nothing may or can be
// taken. 1 when a message went to the driver; 0 otherwise, with *docontinue set when an MX
// instance had no mail domain to serve (its message was failed). An MX instance that switches to
// the message's domain puts the message back untouched (it leaves the old domain's session).
int connector_queue_message(connectorthread_t *ct, int *docontinue);
// Send one message through the driver; a refusal before sending goes to the retry decision. Takes
// the QE. When the driver hands its PDUs over through the pending list (ct_add_pending) and
// MSGDELAY is 0, the pass goes on with the other messages ready now (selected without waiting)
// while the instance stays bound with room in its window, and gathers their PDUs, which it
// writes together within the window's room (connector_send_all_messages), one write per 16
// messages and one for the rest. When that write fails
// the session ends: a machine is told READ_FATAL, and the caller's next
// connector_send_all_messages sets *do_break without writing. Not for MX or proxied sessions.
void ct_send_qe(connectorthread_t *ct, QE *qe);
// Write pending PDUs within the free room of the window: -1 when the window is full, else the
// activity the writer reported; *do_break is set when the connection must close afterwards.
int connector_send_all_messages(connectorthread_t *ct, int *do_break);

#endif  // KIV_CONNECTOR_SEND_SEND_H
