// Tables shared by the vbuf encoders and the hexadecimal string helpers (internal header).
#ifndef KIV_BASE_VBUF_CODEC_TABLES_H
#define KIV_BASE_VBUF_CODEC_TABLES_H

#include "base/text/vbufcodec.h"

// Upper-case hexadecimal pair of every byte value, filled by vbuf_init_cache before main.
extern char buf_hex[256][2];
// "000102...99": two decimal digits per value 0..99.
extern const char kTwoDigits[201];

// The hexadecimal pair of byte b, computed when the cache is not filled yet.
static inline void hex_pair(unsigned char b, char *out) {
  if (buf_hex[b][0]) {
    out[0] = buf_hex[b][0];
    out[1] = buf_hex[b][1];
  } else {
    out[0] = kHexDigits[b >> 4];
    out[1] = kHexDigits[b & 15];
  }
}

#endif
