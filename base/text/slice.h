// slice_t: a borrowed view of bytes owned by somebody else, passed by value.
//
// A slice owns nothing. Its pointer need not be NUL-terminated and may be null when the length is 0.
// The slice of an unset byte string is empty with a null pointer.
#ifndef KIV_BASE_SLICE_H
#define KIV_BASE_SLICE_H

#include <stdint.h>

typedef struct slice_s {
  uint32_t len;     // number of bytes
  const char *ptr;  // first byte; may be null when len is 0
} slice_t;

// A slice of a NUL-terminated string (empty for null).
slice_t slice_from_str(const char *str);

// Fill *slice; a null slice pointer is ignored.
void slice_set(slice_t *slice, const void *ptr, uint32_t len);

// True when both are empty, or when they hold the same bytes.
int slice_equal(slice_t a, slice_t b);

// True when the slice equals the NUL-terminated string exactly. An empty slice equals only a null
// string (not ""); a non-empty slice never equals a null string.
int slice_cmp_ptr(slice_t slice, const char *str);

// The slice without its first n bytes (empty when it is shorter; a null pointer stays null).
slice_t cut_head(slice_t slice, uint32_t n);

// The slice without trailing copies of byte ch.
slice_t slice_chop(slice_t slice, int ch);

#endif
