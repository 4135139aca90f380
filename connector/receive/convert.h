// Per-connector conversions of a message: the text into the stored form and into the form a
// connector sends, the validity period in and out, the TON and NPI of the addresses, the keyword,
// and the names of instance states and connector types.
//
// Every function runs on the calling thread on a QE that thread owns; the connector's settings are
// read without a lock (a configuration run replaces them only while instances are paused) and its
// flag words as one snapshot. The access user's VP limits are read under the instance's user lock,
// then the access user's lock. Texts are never copied into fixed buffers: outputs grow in vbufs.
#ifndef KIV_CONNECTOR_CONVERT_H
#define KIV_CONNECTOR_CONVERT_H

#include <stdint.h>

#include "base/text/gsmchar.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;

// Direction of a conversion (and of the connector's mapping table).
typedef enum mappingtype_e {
  MAPPINGTYPE_NONE = 0,
  MAPPINGTYPE_IN = 1,
  MAPPINGTYPE_OUT = 2,
} mappingtype_t;

// The allowed output encodings of a received text: GSM_DEFAULT, UTF8, UTF16 and LATIN1.
#define CONNECTOR_ENCODINGS_IN 57u
// Separator before a quoted reply when the connector names none.
#define CONNECTOR_QUOTEDREPLY_SEPARATOR_DEFAULT "--- Original message below ---"

// ---- text ----

// The conversion core: converts len bytes of text in src_charcode for the connector into out
// (emptied first), choosing among the allowed OZM_ENCODING_ bits; applies QUOTEDREPLY (outgoing),
// the mapping of the direction, REGEXP_MESSAGE and FORCE_CHARCODE (outgoing). May set the national
// language tables in the QE's header. Returns the charcode of the output (0 when no allowed
// encoding could hold the text; -1 for a null output). A null connector or QE is accepted.
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             uint32_t allowed, mappingtype_t direction, const void *text, int len,
                             vbuf_t *out);
// A received text: converts it (direction IN, CONNECTOR_ENCODINGS_IN) and stores MESSAGE and
// CHARCODE in the QE. Returns the stored length; -1 for a null QE.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const void *text, int len);
// The message's MESSAGE converted for sending on the instance's connector into out; the result
// charcode is returned and, when dest_charcode is given, stored there.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                vbuf_t *out);
// True when a text in src_charcode is copied unchanged for those recoder parameters.
bool recode_keep_it(int src_charcode, const recode_params_t *params, mappingtype_t direction);
// The message's CHARCODE, else the general DEFAULT_CHARCODE_TEXT (0 when unset).
int connector_getcharcode(const connector_t *connector, const QE *qe);

// ---- validity period ----

// The VP of a received message: *vp (in: the message's VP, or INT_MIN for none; out: the VP to
// use). Returns where the value came from ("forced", "default", "message", "user min",
// "user max") or null when there is none.
const char *cc_get_inbound_vp(connectorchild_t *cc, int qe_vp, int *vp);
// Sets (or, with FORCE_VP given empty, removes) the VP of a received message; pdu_vp is the VP the
// PDU carried, INT_MIN for none.
void connector_checkvp(connectorchild_t *cc, QE *qe, int pdu_vp);
// The VP to send: the message's (INT_MIN when absent), lowered to MAX_VP when that is 0 or more.
int connector_get_vp(connector_t *connector, const QE *qe);

// ---- TON and NPI ----

// The TON / NPI to use for the source (destination 0) or destination address of a message in the
// direction given (outgoing 0: incoming); -1 when none is configured.
int connector_getaddrton(connector_t *connector, const QE *qe, int destination, int outgoing,
                         slice_t address);
int connector_getaddrnpi(connector_t *connector, const QE *qe, int destination, int outgoing,
                         slice_t address);
// Store a TON / NPI in the message: the forced value, else value, else (value -1) the default;
// nothing when that is -1 as well.
void connector_setaddrton(connector_t *connector, QE *qe, int destination, int outgoing, int value);
void connector_setaddrnpi(connector_t *connector, QE *qe, int destination, int outgoing, int value);

// ---- keyword and names ----

// The keyword to send into out (emptied first): empty without KEYWORD; REGEXP_KEYWORD and the
// outgoing mapping applied when they match.
void connector_getkeyword(connector_t *connector, const QE *qe, vbuf_t *out);
// "IN" for 1, "OUT" for 2, "UNK" otherwise. (State names: connector_getstatestr, connector.h.)
const char *connector_gettypestr(int type);

#endif  // KIV_CONNECTOR_CONVERT_H
