// Parsed MIME mail: the text body and its character code, as the connector framework reads them.
#ifndef KIV_WEB_MIME_H
#define KIV_WEB_MIME_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

// A parsed mail; the fields the connector framework reads.
typedef struct mimemail_s {
  int charset;   // character code of the decoded text body; 0 when none
  vbuf_t *body;  // the decoded text body, owned
} mimemail_t;

// Parse a mail text (at most maxsize bytes of body) into a mail; null when it cannot be parsed.
mimemail_t *mime_parse2(const vbuf_t *buffer, int maxsize, int msgtype, int usesubject,
                        int usesender, int charcode, slice_t boundary);
// Free a mail and clear the pointer; null accepted.
void mimemail_free_ptr(mimemail_t **mailp);

#endif  // KIV_WEB_MIME_H
