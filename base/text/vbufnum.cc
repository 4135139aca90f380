// Number output for vbuf_t: decimal (two digits per division), hexadecimal, money amounts; and the
// hexadecimal pair cache shared with the hexadecimal encoders.
//
// The pair cache is filled once by a static constructor before main; entries still zero are
// computed from the digit table, so the encoders work before the constructor has run.
#include <string.h>

#include "base/text/vbuf_codec_tables.h"
#include "base/vbuftype.h"

char buf_hex[256][2];

const char kHexDigits[] = "0123456789ABCDEF";
const char kHexDigitsLower[] = "0123456789abcdef";

const char kTwoDigits[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void vbuf_init_cache(void) {
  for (int b = 0; b < 256; b++) {
    buf_hex[b][0] = kHexDigits[b >> 4];
    buf_hex[b][1] = kHexDigits[b & 15];
  }
}

namespace {
struct CacheInit {
  CacheInit() { vbuf_init_cache(); }
} cache_init;
}  // namespace

int vbuf_appendint0(vbuf_t *vbuf, int64_t val, int width) {
  if (!vbuf) return 0;
  char out[48];
  char *end = out + sizeof out;
  char *p = end;
  bool neg = val < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(val) + 1) : static_cast<uint64_t>(val);
  while (u >= 100) {
    unsigned pair = static_cast<unsigned>(u % 100);
    u /= 100;
    *--p = kTwoDigits[2 * pair + 1];
    *--p = kTwoDigits[2 * pair];
  }
  *--p = kTwoDigits[2 * u + 1];
  if (u >= 10) *--p = kTwoDigits[2 * u];
  int want = neg ? width - 1 : width;
  if (want > 40) want = 40;  // the local buffer bounds the fill; nothing sane asks for more
  while (end - p < want) *--p = '0';
  if (neg) *--p = '-';
  return vbuf_append2(vbuf, p, static_cast<int>(end - p));
}

int vbuf_appendint(vbuf_t *vbuf, long val) { return vbuf_appendint0(vbuf, val, 0); }

int vbuf_appendint64(vbuf_t *vbuf, int64_t val) { return vbuf_appendint0(vbuf, val, 0); }

int vbuf_append_int_hex(vbuf_t *vbuf, uint64_t val, int width) {
  if (!vbuf) return 0;
  char out[48];
  char *end = out + sizeof out;
  char *p = end;
  do {
    *--p = kHexDigits[val & 15];
    val >>= 4;
  } while (val);
  if (width > 40) width = 40;
  while (end - p < width) *--p = '0';
  return vbuf_append2(vbuf, p, static_cast<int>(end - p));
}

int vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount) {
  if (!vbuf) return 0;
  if (!amount) return static_cast<int>(vbuf->len);
  bool neg = amount->i < 0 || amount->d < 0;
  int64_t ip = amount->i < 0 ? -static_cast<int64_t>(amount->i) : amount->i;
  int64_t fp = amount->d < 0 ? -static_cast<int64_t>(amount->d) : amount->d;
  if (neg) vbuf_appendbyte(vbuf, '-');
  vbuf_appendint0(vbuf, ip, 0);
  if (fp == 0) return static_cast<int>(vbuf->len);
  char frac[10];
  for (int k = 8; k >= 0; k--) {
    frac[k] = static_cast<char>('0' + fp % 10);
    fp /= 10;
  }
  int n = 9;
  while (n > 0 && frac[n - 1] == '0') n--;
  vbuf_appendbyte(vbuf, '.');
  return vbuf_append2(vbuf, frac, n);
}
