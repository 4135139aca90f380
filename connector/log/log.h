// The log entry points of the connector framework: the event log of each connector (its file
// "connector.<name>" and rows of the table connectorlog) and the PDU log (the file "pdu.<name>"
// and rows of the table pdulog).
//
// Every function runs on the calling thread and writes through the log queue and the database
// profile's own locks; the connector's level is read with one atomic load (no lock of the
// connector or the instance is taken), so an instance thread may log while holding its own locks.
#ifndef KIV_CONNECTOR_LOG_LOG_H
#define KIV_CONNECTOR_LOG_LOG_H

#include <time.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/send/qepdu.h"

// ---- event log ----

// The event names of the line, by connector_event_t ("CONNECT" .. "DELETE").
extern const char *const connectorevents[CONNECTOR_EVENT_COUNT];

// Write an event of the instance at that level to its connector's event log ("connector.<name>")
// and, when the connector's logdb_mask has the event and a default database profile is set, a row
// of the table connectorlog. Nothing is written when the loadable driver turned the event log off
// (PROTODRIVER_NO_EVENTLOG) or the connector's level is below level. Always takes the record
// (freed). Passwords show as "*" while passwords are hidden and never reach a row.
typedef struct logdata_s logdata_t;
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *logdata);
// The event of a message, at INFO: DLR, QUERY_RESP, DELETE_RESP and MODIFY messages are marked by
// their detail word; a TUNNEL_DLR message is not logged. Takes the record.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *logdata);
// A SEND event of one PDU of a message (its part number in the line and the row). Takes the
// record.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *logdata);

// The parts of the event log, for its own files and tests: the line of an event (appended to out,
// ending with a line feed; the line up to its options is also appended to logdata->notebuf) and
// the row (0, or -1 when no handle or statement could be had).
void logdata_printon(connectorchild_t *cc, connector_event_t event, logdata_t *logdata,
                     vbuf_t *out, time_t *now);
int logdata_savedb(connectorchild_t *cc, connector_event_t event, logdata_t *logdata, time_t now);
// Forget the columns of connectorlog read from the database (they are read again with the next
// row); for a reload of the database profiles.
void logdata_savedb_reset(void);

// ---- PDU log ----

// What the instance logs of its PDUs: CONNECTOR_LOGPDU_FILE (the file "pdu.<name>": the connector's
// level is above INFO or it has LOGPDU) and CONNECTOR_LOGPDU_DB (rows of the table pdulog: LOGPDUDB
// with a default database profile; without a profile LOGPDUDB is cleared on the connector and a
// warning says so, once). 0: nothing. Drivers ask it before formatting a PDU.
#define CONNECTOR_LOGPDU_FILE 0x1
#define CONNECTOR_LOGPDU_DB 0x2
int connector_logpdu(connectorchild_t *cc);

// One connection line (CONNECT accepted, refused, connected or failed; DISCONNECT) to the PDU
// file and/or the table pdulog. error: 0 none, negative a negated errno, positive an OZM error
// code. remote: the peer's address text; sockaddr: the address actually used (shown after " at "
// when it differs from remote), or null; port and tlsversion may be null.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remote, const kiv_ipaddr_t *sockaddr,
                                 const char *port, const char *tlsversion);
// The text of a connection line (without the instance name and the line feed); 0, or -1 for an
// event that has no line.
int connector_logpdu_connection_text(connector_event_t event, int incoming, int error,
                                     const char *remote, const kiv_ipaddr_t *sockaddr,
                                     const char *port, const char *tlsversion, vbuf_t *out);

// One row of the table pdulog: rw "R" for incoming, else "W"; trn and status are left out when
// negative. The PDU text reaches the row with its passwords masked while passwords are hidden.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const char *operation, const char *pdu, int pdulen);
// out = text with password values and URL user information replaced while passwords are hidden
// (a plain copy otherwise): the form for log lines. Rows of pdulog are masked whatever the
// setting (connector_log_mask_secrets, connector/log/logmask.h).
void connector_logpdu_mask(slice_t text, vbuf_t *out);

#endif  // KIV_CONNECTOR_LOG_LOG_H
