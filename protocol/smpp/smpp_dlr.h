// smpp_dlr: SMPP delivery receipts in both directions. A receipt PDU received from an SMSC (or a
// peer allowed to inject them) is read into a dlrinfo_t and handed to the delivery-report store;
// the receipt text sent to the gateway's own clients is written from a report entry in one of the
// eight layouts of DLR_TEXT_FORMAT. The four tables between system statuses and SMPP's texts and
// message_state values live here too.
//
// The receipt pattern is compiled once per process (smpp_initialize_regexps, before connector
// threads run; a later call is a no-op) and then only read; every match uses match data of its
// own, so any thread may parse. The slices a parse puts into a dlrinfo_t point into info->mess,
// which the caller keeps alive while the record is used.
#ifndef KIV_PROTOCOL_SMPP_SMPP_DLR_H
#define KIV_PROTOCOL_SMPP_SMPP_DLR_H

#include <time.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "protocol/smpp/smpp_op.h"
#include "services/dlrtype.h"

typedef struct connectorresp_s connectorresp_t;
typedef struct qe_s QE;

// ---- status tables ----

// SMPP message_state to system status (1 ENROUTE -> in process ... ; anything else unknown 11).
int smpp_statustoozm(int message_state);
// System status to SMPP message_state (delivered -> 2 DELIVERED ... ; anything else 7 UNKNOWN).
int smpp_statusfromozm(int status);
// System status to the 7-character receipt word ("DELIVRD" ...; anything else "UNKNOWN").
const char *smpp_statustextfromozm(int status);
// The status word of a receipt text (exact, case-sensitive): the system status, or 0 when the
// word is unknown. The fixed-width layout knows fewer words (no BUFFERD, ACCEPTD, UNKNOWN).
int smpp_receipt_status(slice_t word);
int smpp_receipt_status_fixed(slice_t word);

// ---- reading ----

// Compile the receipt pattern once; 0, or -1 when it did not compile. smpp_cleanup frees it.
int smpp_initialize_regexps(void);
void smpp_cleanup(void);

// SMPP receipt dates: exactly 14 characters as YYYYMMDDhhmmss, else the first 10 digits as
// YYMMDDhhmm (seconds 0; years below 70 are 20yy). Local epoch seconds; 0 when the text does not
// fit; -1 when the fields name no time (month 13, minute 61 ...).
time_t smpp_parsedate(int length, const char *text);

// Match info->mess against the receipt pattern: keyword, statustext, err, mcc, mnc and infotext
// of info and the two date slices are set from the groups that took part (all left empty when
// the pattern does not match). 0, or -1 when no pattern could be compiled.
int smpp_match_dlr_body(dlrinfo_t *info, slice_t *sdate, slice_t *ddate);
// Parse info->mess: the normal layout, else the fixed-width one. 1 parsed, 0 neither.
int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info);
int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info);
int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info);

// A received receipt PDU (esm_class with a bit of 0x3C) on the thread's instance: parsed and,
// when a status was found, handed to the delivery-report store. header is the request's (its
// command id and sequence number answer it); pcc the proxy partner or null. The command_status
// to answer: 0 (also for a receipt that is dropped as unreadable), 0x43 on an incoming connector
// without ALLOW_INJECT_DLR, 0x0C on a proxied session whose receipt matched nothing. On a proxied
// session whose receipt was sent on, resp->delayed is set and the partner's answer is sent later
// through the instance's pending queue.
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                    connectorresp_t *resp, connectorchild_t *pcc);

// ---- writing ----

// The parts of an outgoing receipt text. The slices point into the caller's buffers (or into
// the report entry); errbuf is owned.
typedef struct smpp_dlr_info_s {
  slice_t dlrid;
  slice_t sdate, ddate;  // absolute SMPP times (at least 12 characters) or empty
  slice_t statustext;
  vbuf_t errbuf;         // the error digits
  slice_t infotext;      // at most 20 bytes
} smpp_dlr_info_t;

void smpp_dlr_info_init(smpp_dlr_info_t *info);
void smpp_dlr_info_destroy(smpp_dlr_info_t *info);

// Append the receipt text of layout (DLR_TEXT_FORMAT 0..7; others as 0) to text.
void smpp_build_dlr_message(vbuf_t *text, int layout, const smpp_dlr_info_t *info);
// Append the receipt text for report entry qe (message type DLR or tunnelled DLR) as the
// connector of cc (HEXID, DLR_ERR_HEX, DLR_TEXT_FORMAT; cc may be null: defaults) writes it.
void smpp_build_dlr_text(connectorchild_t *cc, const QE *qe, vbuf_t *text);

#endif  // KIV_PROTOCOL_SMPP_SMPP_DLR_H
