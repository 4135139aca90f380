// Secrets out of the SQL log tables: the text of a pdulog row or of a connectorlog reason with
// password values and URL user information replaced, whatever the password-hiding setting, since
// a row is never the place for a password. The log files follow the setting instead
// (connector_logpdu_mask).
#ifndef KIV_CONNECTOR_CONNECTOR_LOGMASK_H
#define KIV_CONNECTOR_CONNECTOR_LOGMASK_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

// out = text with its secrets masked; the forms are those connector_logpdu_mask knows.
void connector_log_mask_secrets(slice_t text, vbuf_t *out);

#endif  // KIV_CONNECTOR_CONNECTOR_LOGMASK_H
