// The steps the message road calls at fixed points around a message's body: on receipt the
// PARSEMESSAGE text model, the automatic WAP push of a text with a URL and the incoming
// throttling verdict; before splitting the text to send with its character code; when sending the
// delivery-report value to ask for; at the end of a message or part its termination (event line,
// route log, gateway report, queue removal, charging, free); the pause of an instance after
// failures; and the call of one plug-in of a connector with the route kept between plug-ins.
//
// All run on the calling thread. A connector's flag words are read as one snapshot per call;
// `connector_pause` takes the connector's reroutelock for `holduntil`, the termination the
// instance's opssent_lock for its written operations.
#ifndef KIV_CONNECTOR_MSGBODY_H
#define KIV_CONNECTOR_MSGBODY_H

#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/option/dlrvalue.h"
#include "message/ozm.h"
#include "message/option/udh.h"
#include "plugin/plugintype.h"
#include "policy/throttling.h"

typedef struct mimemail_s mimemail_t;

// ---- text to send ----

// The most bytes of a mail a connector parses, and the longest keyword PARSEMESSAGE takes.
#define CONNECTOR_MAIL_LIMIT 30000
#define CONNECTOR_PARSE_KEYWORD_LIMIT 140

// The encodings that may carry text with a downgrade (GSM_DEFAULT, GSM_CIMD2, LATIN1) and with
// an upgrade (UTF8, UTF16), and those whose presence makes an upgrade unwanted.
#define CONNECTOR_DOWNGRADE_OUTPUTS 0x25u
#define CONNECTOR_UPGRADE_OUTPUTS 0x18u
#define CONNECTOR_NARROW_OUTPUTS 0x1A7u

// The text to split and send, appended to out, with its character code in *charcode and the
// message's text flags in *message_flags (either may be null). 0, or 11 when a mail message
// cannot be parsed.
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode, int *message_flags);
// Whether a UCS-2 or UTF-8 text that is not concatenated must not be downgraded on the connector
// (DISABLE_UCS2_DOWNGRADE). udh may be null.
bool connector_disabled_downgrade(const connector_t *connector, int charcode, const udh_t *udh);
// Whether a GSM or Latin-1 text must not be upgraded to UTF-8/UTF-16 on the connector: allowed
// has a narrow encoding and ENABLE_UCS2_UPGRADE is off.
bool connector_disabled_upgrade(const connector_t *connector, int charcode, uint32_t allowed);
// A message text parsed as a mail: HEADER and a line feed (when present) before it, at most
// CONNECTOR_MAIL_LIMIT bytes, as a normal message. Null when it cannot be parsed; the caller frees
// it with mimemail_free_ptr.
mimemail_t *connector_parse_mail(const connector_t *connector, const QE *qe, const char *text,
                                 int len);

// ---- on receipt ----

// Incoming throttling. Pass or reroute: 0, nothing done. Reject or drop: the throttle notifiers
// are told, a reject sets *ret to 17, the message is freed and 1 is returned.
bool cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result, int *ret);
// Apply the connector's PARSEMESSAGE text model to a received message.
void connector_parse_message(connectorchild_t *cc, QE *qe);
// Turn a received text holding an http(s) URL into a WAP push (AUTOWAPPUSH_IN).
void connector_autowap(connectorchild_t *cc, QE *qe);
// A new empty user data header for a received message.
udh_t *connector_createudh(const connector_t *connector);

// ---- delivery reports ----

// QE flag: the message was routed through a proxy pairing; the pairing reports, not the gateway.
#ifndef QE_FLAG_PROXY_ROUTED
#define QE_FLAG_PROXY_ROUTED 0x10
#endif

// The delivery-report value requested for an outgoing message; *forced (may be null) becomes 1
// when FORCE_DLR_OUT decided it.
dlrvalue_t connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
// Whether the gateway itself reports the final status of a message sent on the connector.
bool connector_generate_dlr(const connector_t *connector, const QE *qe, ozm_status_t status);

// ---- end of a message ----

// Set by callers that end a message without logging, reporting or charging it.
#define CONNECTOR_TERMINATE_QUIET 0x4000000

// The end of a message or of one of its parts: end time, event line, route log, gateway report,
// reassembly slot, written operations, post-response hook, charging, current message; then the
// message is freed (its stored copy with it). errbuf may be null.
void connector_terminateqepart(connectorchild_t *cc, QE *qe, connector_event_t event,
                               int event_flags, ozm_status_t status, int errorcode,
                               const char *errbuf);
// FAILED unless flags has 0x1000000 (every part accepted); else RELAYED on a connector with
// DLR_SUPPORT, else DELIVERED.
ozm_status_t connector_ozm_status_after_send(const connectorthread_t *ct, int flags);
// SEND for CONNECTOR_EVENT_SEND, else NONE.
ozm_operation_t ozm_operation_from_connector_event(connector_event_t event);

// Take and give back the message's own lock (for a message that two threads may touch, such as
// one an instance and its reader both hold). Null ignored.
void qe_lock(QE *qe);
void qe_unlock(QE *qe);

// ---- instance pause ----

// The instance stays failed for `seconds` from now (monotonic) and the connector is held at least
// that long.
void connector_pause(connectorchild_t *cc, int seconds);

// ---- plug-in calls ----

// A plug-in call made by connector code over a connector's plug-in list.
typedef struct pluginarg_s {
  int ret;                         // the first non-zero result; later plug-ins are skipped
  pluginrequest_t request;
  pluginresponse_t **responsep;    // where the response is returned; may be null
  vbuf_t route;                    // route returned by a previous plug-in
  vbuf_t route_data;               // route data returned by a previous plug-in
} pluginarg_t;

void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc);
void pluginarg_destroy(pluginarg_t *arg);
// One plug-in of the list for the call described by arg (called for each plug-in in turn).
void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg);

#endif  // KIV_CONNECTOR_MSGBODY_H
