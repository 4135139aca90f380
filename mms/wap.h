// WAP push: the description of one push (service indication or service loading) and its WSP and
// WBXML encodings.
#ifndef KIV_MMS_WAP_H
#define KIV_MMS_WAP_H

#include "base/vbuftype.h"

#define WAP_PUSHTYPE_SI 5  // service indication 1.0
#define WAP_PUSHTYPE_SL 6  // service loading 1.0

#define WAP_CHARSET_ISO8859_1 4
#define WAP_CHARSET_UTF8 106

typedef struct wapdata_s {
  int id;             // WSP transaction id (low byte written)
  int pushtype;       // WAP_PUSHTYPE_
  int action;         // attribute-start token of the action attribute; -1 none
  int charset;        // MIBenum of the WBXML header
  vbuf_t si_desc;     // text of the SI indication element
  vbuf_t si_created;  // created date (ISO 8601)
  vbuf_t si_expires;  // si-expires date
  vbuf_t si_id;       // si-id attribute
  vbuf_t href;        // the URL
} wapdata_t;

// A new push description: no action, ISO-8859-1, empty texts.
wapdata_t *wapdata_create(void);
// The same, UTF-8 when charcode is 32 (UTF-8).
wapdata_t *wapdata_create2(int charcode);
void wapdata_free(wapdata_t *w);

// Append the WBXML document of a push.
void wap_builddata_push(vbuf_t *out, int wapversion, int publicid, const wapdata_t *wapdata);
// Append a WSP push PDU header (type 0x06, headers length, content type).
void wsp_buildheader_push(vbuf_t *out, int id, int contenttype, const char *contentname,
                          int ctparamno, const char **ctparams, int headerno,
                          const char **headers);

#endif  // KIV_MMS_WAP_H
