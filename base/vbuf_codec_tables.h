// Tables shared by the vbuf encoders and the hexadecimal string helpers (internal header).
#ifndef KIV_BASE_VBUF_CODEC_TABLES_H
#define KIV_BASE_VBUF_CODEC_TABLES_H

// Upper-case hexadecimal pair of every byte value, filled by vbuf_init_cache before main.
extern char buf_hex[256][2];
// "0123456789ABCDEF".
extern const char kHexDigits[];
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

// Value of a hexadecimal digit (either case), -1 for any other byte.
static inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

#endif
