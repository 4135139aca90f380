// Parsed MIME mail: the text body and its character code, as the connector framework reads them.
#ifndef KIV_WEB_MIME_H
#define KIV_WEB_MIME_H

#include "base/slice.h"
#include "base/vbuftype.h"

typedef struct mimemail_s mimemail_t;

// Parse a mail text (at most maxsize bytes of body) into a mail; null when it cannot be parsed.
mimemail_t *mime_parse2(const vbuf_t *buffer, int maxsize, int msgtype, int usesubject,
                        int usesender, int charcode, slice_t boundary);
// The decoded text body and its character code (0 when none).
const vbuf_t *mimemail_body(const mimemail_t *mail);
int mimemail_charset(const mimemail_t *mail);
// Free a mail and clear the pointer; null accepted.
void mimemail_free_ptr(mimemail_t **mailp);

#endif  // KIV_WEB_MIME_H
