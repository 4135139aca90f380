// Inbound message mapping of the SMPP driver: a received submit_sm, data_sm or deliver_sm (not a
// receipt) becomes a queue entry with the gateway's options, ready for routing; the text step that
// also serves replace_sm; and the reader of SMPP times.
//
// Every refusal frees the half-built entry: no partial entry ever reaches the queues. Runs on the
// thread that read the PDU; the entry stays private to it until the caller hands it on.
#ifndef KIV_PROTOCOL_SMPP_SMPP_SUBMIT_H
#define KIV_PROTOCOL_SMPP_SMPP_SUBMIT_H

#include <time.h>

typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct connectorresp_s connectorresp_t;
typedef struct smpp_op_s smpp_op_t;
typedef struct qe_s QE;

// Map a decoded message PDU of the thread's instance to a new entry. 0 when it became one: the
// entry is then in resp->qe and the caller owns it (routing, charging and the message id are the
// caller's). Otherwise an SMPP command_status for the response (SMPP_ESME_*: 0x01 empty text,
// 0x08 another address failure or a negative plug-in result, 0x0A source and 0x0B destination
// refused, 0x14 gateway-wide queue limit, 0xC0 unreadable header), with resp->qe left null; a
// before-receive plug-in's positive result is passed through as the status. pcc is the proxy
// partner instance of a proxied session, else null (a proxied session keeps the PDU's validity
// period as it came). The caller has checked that the PDU is no receipt.
// REQUIRES: ct->cc set; op decoded (absent values as the record gives them).
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *pcc);

// Store the text of a PDU in the entry: a user data header (CDMA form when the connector has CDMA,
// else the GSM form when udhi is set) is parsed, kept as ORIGINAL_UDH and cut off; the rest is
// converted and stored as MESSAGE with its CHARCODE. Returns 0, 1 (empty text refused under
// REJECT_EMPTY) or 0xC0 (header flagged but not readable: the text is empty or too short for the
// header it announces). A refusal leaves the entry as it was (but for a text that the connector's
// mappings turned into nothing) and does not free it. ct->cc must be set.
int smpp_set_message(connectorthread_t *ct, QE *qe, int length, const char *text, int udhi);

// Read an SMPP time (YYMMDDhhmmsstnnp, found anywhere in the text) as seconds relative to now:
// relative form "R" as its count of seconds (a year 372 days, a month 31), absolute forms "+" / "-"
// as timegm of the fields minus / plus nn x 900 s, minus now (negative when already past). 0 when
// the text holds no such time (or an absolute one no calendar has), -1 for an empty text. Results
// are clamped to the int range above INT_MIN, which never comes back. cc (may be null) is for the
// log line only.
int smpp_parsevp(connectorchild_t *cc, int length, const char *text, time_t now);

#endif  // KIV_PROTOCOL_SMPP_SMPP_SUBMIT_H
