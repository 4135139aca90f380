// vbuf_t: the growable byte string that holds every piece of text or binary data in the system.
//
// A vbuf owns its store (a 16-byte array inside the record, then a heap block) unless VBUF_NOTOWNED
// says the store is a caller's array. Invariants after initialisation:
//   - ptr is never null and ptr[len] == 0 after every operation; the bytes before may hold zeros,
//     the length is always the explicit len;
//   - chunksize >= 32 and never changes; size grows linearly in chunks, there is no shrinking
//     (the heap block behind a default-chunk store may be larger than size: it is allocated
//     ahead, so that most chunk steps stay inside it);
//   - an unset vbuf (no VBUF_SET) has len 0; set-and-empty is a value of its own;
//   - ptr may point into the record itself, so a vbuf is never copied as a record
//     (use vbuf_dup, vbuf_appendbuf or vbuf_set_slice).
// A zero-filled record reads as unset and empty but must be initialised before anything is appended.
//
// Lifetime: embedded records use vbuf_init0 / vbuf_init3 / vbuf_initbuf and vbuf_freeptr; heap records
// come from vbuf_create / vbuf_createbuf / vbuf_createbuf2 / vbuf_dup and go with vbuf_destroy.
// vbuf_init only resets a value. Strings handed out by vbuf_steal and vbuf_strdup belong to the caller.
//
// No locking: a vbuf belongs to one thread at a time or is guarded by the lock of its owner.
// A null vbuf is accepted by every operation (nothing happens, 0 or null results) unless noted.
#ifndef KIV_BASE_VBUFTYPE_H
#define KIV_BASE_VBUFTYPE_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/text/slice.h"

#define VBUF_NOTOWNED 1u  // the store is not the vbuf's to free
#define VBUF_SET 2u       // a value has been given (possibly empty)

#define VBUF_INLINE_SIZE 16

typedef struct vbuf_s {
  uint32_t flags;
  uint32_t len;        // bytes held, without the terminating NUL
  uint32_t maxlen;     // length limit, 0 = none
  uint32_t size;       // bytes in the store
  uint32_t chunksize;  // growth unit
  char *ptr;           // the store: abuf, an owned heap block or a caller's array
  char abuf[VBUF_INLINE_SIZE];
} vbuf_t;

// ---- lifetime ----

// Initialise a record. size < 16 becomes 16; chunksize <= 0 becomes size / 2, then at least 32.
// Size 16 uses the inline store; a larger size allocates chunksize * ((size + 1) / chunksize + 1).
void vbuf_init3(vbuf_t *vbuf, int size, int chunksize);
// vbuf_init3(vbuf, 0, 0): inline store, chunk size 32.
void vbuf_init0(vbuf_t *vbuf);
// vbuf_init0, then use the caller's array as the first store (never written after the first growth,
// never freed).
void vbuf_initbuf(vbuf_t *vbuf, char *buf, uint32_t size);
// Heap records.
vbuf_t *vbuf_create(int size, int chunksize);
vbuf_t *vbuf_createbuf2(const void *buf, uint32_t len);  // set, holding a copy of len bytes
vbuf_t *vbuf_createbuf(const char *str);                 // null gives an empty, set vbuf
// Reset and decode n hexadecimal digits into the vbuf; returns the bytes decoded (0 for an odd n).
// Marks set. Writes the store directly: the length limit is not applied.
int vbuf_init_from_hex(vbuf_t *vbuf, const char *hex, int n);
// Initialise and set to a copy of the slice (set also when the slice is empty).
void vbuf_init_slice(vbuf_t *vbuf, slice_t slice);
// Reset (not initialise): unset, len 0; store, size, limit and chunk size kept.
void vbuf_init(vbuf_t *vbuf);
// Release an embedded vbuf's store. The record must be initialised again before further use.
void vbuf_freeptr(vbuf_t *vbuf);
// vbuf_freeptr, then free the heap record.
void vbuf_destroy(vbuf_t *vbuf);
// Set the length limit (0 = none). REQUIRES: vbuf is not null.
void vbuf_setmaxlen(vbuf_t *vbuf, uint32_t maxlen);

// ---- growth (REQUIRES: vbuf is not null) ----

// Room for n more bytes (unsigned arithmetic). need = len + n + 1; nothing while size > need;
// otherwise the store becomes chunksize * (need / chunksize + 1) bytes.
void vbuf_ensure(vbuf_t *vbuf, int n);
// Room for a total length of total.
void vbuf_ensurelen(vbuf_t *vbuf, int total);
// Reset, make room for n bytes and return the writable store; len stays 0.
char *vbuf_ensuredptr(vbuf_t *vbuf, int n);

// ---- appending; results are the new len ----

// Copy n bytes. Short pieces, the usual case, are moved as two overlapping words (all loads before
// the stores), which costs neither a call nor a byte loop's branch per byte.
static inline void vbuf_copy_piece(char *dst, const char *src, uint32_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (uint32_t i = 0; i < n; i++) dst[i] = src[i];
  } else {
    memcpy(dst, src, n);
  }
}

// The primitive: marks set (always), then appends len bytes (negative: strlen) cut to maxlen.
// Inline for the common case (no limit, room in the store); the rest is vbuf_append2_full.
// The fields are read once into locals: a store through the char pointer could alias them.
int vbuf_append2_full(vbuf_t *vbuf, const void *ptr, int len);
static inline int vbuf_append2(vbuf_t *vbuf, const void *ptr, int len) {
  if (vbuf && ptr && len > 0 && vbuf->maxlen == 0) {
    char *store = vbuf->ptr;
    uint32_t have = vbuf->len;
    if (store && (uint64_t)have + (uint32_t)len + 1 < vbuf->size) {
      vbuf_copy_piece(store + have, (const char *)ptr, (uint32_t)len);
      have += (uint32_t)len;
      store[have] = 0;
      vbuf->len = have;
      vbuf->flags |= VBUF_SET;
      return (int)have;
    }
  }
  return vbuf_append2_full(vbuf, ptr, len);
}
// A NUL-terminated string; a null or empty string appends nothing and does not mark set.
static inline int vbuf_append(vbuf_t *vbuf, const char *str) {
  if (!vbuf) return 0;
  if (!str || !*str) return (int)vbuf->len;
  return vbuf_append2(vbuf, str, (int)strlen(str));
}
int vbuf_append_slice(vbuf_t *vbuf, slice_t slice);
// Marks set, then appends other's len bytes (other's set flag is not consulted).
int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_appendbyte_full(vbuf_t *vbuf, int ch);
static inline int vbuf_appendbyte(vbuf_t *vbuf, int ch) {
  if (vbuf && vbuf->maxlen == 0) {
    char *store = vbuf->ptr;
    uint32_t have = vbuf->len;
    if (store && (uint64_t)have + 2 < vbuf->size) {
      store[have] = (char)ch;
      store[have + 1] = 0;
      vbuf->len = have + 1;
      vbuf->flags |= VBUF_SET;
      return (int)(have + 1);
    }
  }
  return vbuf_appendbyte_full(vbuf, ch);
}
// *vbufp holds exactly the bytes afterwards (created with vbuf_create when *vbufp is null).
void vbuf_setvbuf(vbuf_t **vbufp, const void *ptr, int len);
// Replace the value (set, also when the slice is empty).
int vbuf_set_slice(vbuf_t *vbuf, slice_t slice);
int vbuf_append_s_i_s(vbuf_t *vbuf, const char *s1, long i1, const char *s2);
int vbuf_append_s_i_s_i_s(vbuf_t *vbuf, const char *s1, long i1, const char *s2, long i2,
                          const char *s3);

// ---- access ----

// len when set, else 0.
static inline uint32_t vbuf_length(const vbuf_t *vbuf) {
  return (vbuf && (vbuf->flags & VBUF_SET)) ? vbuf->len : 0;
}
static inline int vbuf_value_set(const vbuf_t *vbuf) { return vbuf && (vbuf->flags & VBUF_SET); }
// ptr; "" when there is no store; null for a null vbuf.
const char *vbuf_tostring(const vbuf_t *vbuf);
// ptr, or "" for a null vbuf or one without a store; never null.
const char *vbuf_notnull(const vbuf_t *vbuf);
// ptr when len is non-zero, else null.
const char *vbuf_nonempty_string(const vbuf_t *vbuf);
// A slice of the value when set, else an empty slice with a null pointer.
slice_t slice_from_vbuf(const vbuf_t *vbuf);

// ---- comparison (strcmp-like results) ----

// A null side (null vbuf or no store, null string) orders last; two nulls are equal.
int vbuf_strcmp(const vbuf_t *vbuf, const char *s2);
int vbuf_strncmp(const vbuf_t *vbuf, const char *s2, int n);
// Exact equality with a slice: 0 only for the same bytes; -1 when the slice is a proper prefix;
// an empty slice gives -1 against any initialised vbuf.
int vbuf_cmp(const vbuf_t *vbuf, slice_t slice);
// Over vbuf_length: both empty 0, only a empty 1, only b empty -1, else strcmp (empty orders last).
int vbuf_compare(const vbuf_t *a, const vbuf_t *b);

// ---- conversion and editing in place ----

long vbuf_strtol(const vbuf_t *vbuf, long defval, int base);
int vbuf_atoi(const vbuf_t *vbuf, int defval);
int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval);
char *vbuf_tolower(vbuf_t *vbuf);
char *vbuf_toupper(vbuf_t *vbuf);
// Cut at the first byte ch; returns the new length.
int vbuf_cuton(vbuf_t *vbuf, int ch);
// Delete every byte that occurs in set; returns the new length (0 for a null set).
int vbuf_tr_d(vbuf_t *vbuf, const char *set);

// ---- copying out ----

// The value as a heap string for the caller (the very heap block when there is one); the vbuf is
// left empty on its inline store, its set flag unchanged.
char *vbuf_steal(vbuf_t *vbuf);
// Heap copy of len bytes plus a terminator; null for a null vbuf.
char *vbuf_strdup(const vbuf_t *vbuf);
// New heap vbuf with a copy of the value; always set.
vbuf_t *vbuf_dup(const vbuf_t *vbuf);

// ---- reading ----

// Reset and read one line; the line feed is kept only with keepnewline. Returns the line's length,
// -1 for a null stream or at end of file when nothing was read.
int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline);
int vbuf_gets(vbuf_t *vbuf, FILE *fp);
// Reset and read the whole descriptor; returns vbuf_length, -1 for a null vbuf, fd < 0 or fstat error.
int vbuf_readfd(vbuf_t *vbuf, int fd);
// Reset and read a whole file; 0 for a null name; -1 for a null vbuf or a file that cannot be opened.
// An empty file leaves the vbuf unset.
int vbuf_readfile(vbuf_t *vbuf, const char *filename);

// Encoders and editors on top of these primitives.
#include "base/text/vbufcodec.h"

#endif
