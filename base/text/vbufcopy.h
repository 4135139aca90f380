// vbuf_copy_bytes: the copy of texts and frames into byte-string stores on the hot paths (the
// SMPP codec, buffered connection reads). No state; the caller owns both ranges, which do not
// overlap.
#ifndef KIV_BASE_VBUFCOPY_H
#define KIV_BASE_VBUFCOPY_H

#include <stdint.h>
#include <string.h>

#include "base/vbuftype.h"

// Copy n bytes in 16-byte pieces, the last one overlapping the one before. Texts and frames are
// tens to hundreds of bytes: for those (and for lengths the compiler knows to be bounded) a plain
// memcpy becomes an inline string instruction whose start-up costs more than the copy itself.
static inline void vbuf_copy_bytes(char *dst, const char *src, uint32_t n) {
  if (n <= 16) {
    vbuf_copy_piece(dst, src, n);
    return;
  }
  typedef char piece_t __attribute__((vector_size(16)));
  piece_t last;
  memcpy(&last, src + n - 16, 16);
  for (uint32_t i = 0; i + 16 < n; i += 16) {
    piece_t p;
    memcpy(&p, src + i, 16);
    memcpy(dst + i, &p, 16);
  }
  memcpy(dst + n - 16, &last, 16);
}

#endif  // KIV_BASE_VBUFCOPY_H
