// Shared by the parameter readers: the OZM keyword a parameter key names.
#ifndef KIV_WEB_POSTDATA_INT_H
#define KIV_WEB_POSTDATA_INT_H

#include "base/vbuftype.h"
#include "message/ozm.h"

// The keyword of its registered name (exact bytes), or of its number written in decimal, octal
// or hexadecimal; null when the key names none.
const ozm_kwh_t *postdata_keyword(const vbuf_t *key);

#endif  // KIV_WEB_POSTDATA_INT_H
