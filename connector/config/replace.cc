// Prefix replacement rules (see config/replace.h).
#include <stdlib.h>
#include <string.h>

#include "base/containers/xmalloc.h"
#include "connector/config/replace.h"

// Applies a prefix rule to an address buffer: replace_apply tests for the match, then replace_head
// shifts the rest of the text, writes the new prefix over the gap and corrects the length.
replace_t *replace_create(slice_t oldstr, slice_t newstr) {
  auto *r = static_cast<replace_t *>(log_calloc(1, sizeof(replace_t), "replace_create"));
  vbuf_init_slice(&r->oldstr, oldstr);
  vbuf_init_slice(&r->newstr, newstr);
  return r;
}

void replace_destroy(void *replace) {
  auto *r = static_cast<replace_t *>(replace);
  if (r == nullptr) return;
  vbuf_freeptr(&r->oldstr);
  vbuf_freeptr(&r->newstr);
  free(r);
}

void replace_head(vbuf_t *addr, uint32_t oldlen, slice_t with) {
  if (addr == nullptr) return;
  uint32_t len = vbuf_length(addr);
  // Without this cap, len - oldlen would wrap around, as both are unsigned.
  if (oldlen > len) oldlen = len;
  if (with.len > oldlen) vbuf_ensure(addr, static_cast<int>(with.len - oldlen));
  if (addr->ptr == nullptr) vbuf_ensure(addr, 0);
  char *p = addr->ptr;
  uint32_t tail = len - oldlen + 1;  // with the NUL
  if (tail > 64) {
    memmove(p + with.len, p + oldlen, tail);
  } else if (with.len > oldlen) {  // addresses are short: plain loops beat library calls here
    // Moving right needs the backward order: turning "0171" into "+49171" moves four bytes from 1
    // to 3, and a forward loop would overwrite p[3] before reading it.
    for (uint32_t i = tail; i-- > 0;) p[with.len + i] = p[oldlen + i];
  } else if (with.len < oldlen) {
    // Moving left needs the forward order; equal lengths need no shift.
    for (uint32_t i = 0; i < tail; i++) p[with.len + i] = p[oldlen + i];
  }
  for (uint32_t i = 0; i < with.len; i++) p[i] = with.ptr[i];
  addr->len = len - oldlen + with.len;
  addr->flags |= VBUF_SET;
}

int replace_apply(const replace_t *replace, vbuf_t *addr) {
  if (replace == nullptr || addr == nullptr) return 0;
  uint32_t oldlen = vbuf_length(&replace->oldstr);
  uint32_t len = vbuf_length(addr);
  // The length test comes first, so the comparison stays within a short address.
  if (oldlen > len || !replace_bytes_equal(addr->ptr, replace->oldstr.ptr, oldlen)) return 0;
  if (oldlen == 0 && vbuf_length(&replace->newstr) == 0) return 0;
  slice_t with = {vbuf_length(&replace->newstr), replace->newstr.ptr};
  replace_head(addr, oldlen, with);
  return 1;
}
