// vbuf_t lifetime, growth, appending, access, comparison, copy-out and file reading; slices.
//
// The growth rule in vbuf_ensure is the only place where a store is allocated or moved. Every
// operation leaves ptr[len] == 0. No locking: the owner of a vbuf guards it.
#include "base/vbuftype.h"

#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/numparse.h"
#include "base/text/vbuf_mem.h"
#include "base/text/xstring.h"

namespace {

const char kEmpty[1] = {0};

constexpr uint64_t kSmallBlock = 1024;

inline bool has_store(const vbuf_t *vbuf) { return vbuf->ptr != nullptr; }

inline void terminate(vbuf_t *vbuf) { vbuf->ptr[vbuf->len] = 0; }

// chunksize * (need / chunksize + 1): the next whole chunk above need. Chunk sizes are mostly
// powers of two (the default 32), where a mask replaces the division, which would cost more than
// the rest of a growth step that stays inside its block.
inline uint64_t chunk_size_for(uint32_t chunksize, uint32_t need) {
  if ((chunksize & (chunksize - 1)) == 0)
    return (static_cast<uint64_t>(need) & ~uint64_t{chunksize - 1}) + chunksize;
  return static_cast<uint64_t>(chunksize) * (need / chunksize + 1);
}

// Grow for a need that is known not to fit. Kept out of line so that the append paths stay small.
__attribute__((noinline)) void grow(vbuf_t *vbuf, uint32_t need) {
  if (vbuf->chunksize < 32) vbuf->chunksize = 32;  // a zero-filled record that was never initialised
  uint64_t newsize = chunk_size_for(vbuf->chunksize, need);
  if (newsize > UINT32_MAX) vbuf_mem_fatal("vbuf_ensure", newsize);
  bool owned_heap =
      vbuf->ptr != nullptr && vbuf->ptr != vbuf->abuf && !(vbuf->flags & VBUF_NOTOWNED);
  uint64_t bytes = newsize;
  if (owned_heap) {
    // The block may already hold the new size: allocated ahead (below) or rounded up by the
    // allocator. Then only `size` moves on.
    uint64_t usable = malloc_usable_size(vbuf->ptr);
    if (newsize <= usable) {
      vbuf->size = static_cast<uint32_t>(newsize);
      return;
    }
    // `size` always follows the chunk rule, but a default-chunk store that is already on the
    // heap is growing piece by piece: its new block is allocated ahead at twice the old one, so a
    // value growing to a few hundred bytes moves a handful of times instead of once per chunk.
    // A first heap store, and every store with a chosen chunk size, is allocated exactly.
    uint64_t ahead = 2 * usable < UINT32_MAX ? 2 * usable : UINT32_MAX;
    if (vbuf->chunksize == 32 && ahead > bytes) bytes = ahead;
  }
  char *store;
  if (vbuf->ptr == nullptr) {
    store = static_cast<char *>(vbuf_mem_alloc(bytes, "vbuf_ensure"));
    store[0] = 0;
  } else if (!owned_heap) {
    store = static_cast<char *>(vbuf_mem_alloc(bytes, "vbuf_ensure"));
    memcpy(store, vbuf->ptr, vbuf->size);
    vbuf->flags &= ~VBUF_NOTOWNED;
  } else if (bytes <= kSmallBlock) {
    // Small blocks: a fresh block and a copy come from the allocator's thread cache, which is
    // cheaper than realloc's in-place attempt.
    store = static_cast<char *>(vbuf_mem_alloc(bytes, "vbuf_ensure"));
    memcpy(store, vbuf->ptr, vbuf->size);
    vbuf_mem_free(vbuf->ptr, "vbuf_ensure");
  } else {
    store = static_cast<char *>(vbuf_mem_realloc(vbuf->ptr, bytes, "vbuf_ensure"));
  }
  vbuf->ptr = store;
  vbuf->size = static_cast<uint32_t>(newsize);
}

// Room for n more bytes where n comes from a real length (not the modulo form of vbuf_ensure).
inline void reserve(vbuf_t *vbuf, uint32_t n) {
  if (n > UINT32_MAX - 2 - vbuf->len) vbuf_mem_fatal("vbuf_append2", uint64_t(vbuf->len) + n);
  uint32_t need = vbuf->len + n + 1;
  if (vbuf->size > need && vbuf->ptr) return;
  grow(vbuf, need);
}

// Bytes of n that still fit under the length limit.
inline uint32_t room_under_limit(const vbuf_t *vbuf, uint32_t n) {
  if (vbuf->maxlen == 0) return n;
  if (vbuf->len >= vbuf->maxlen) return 0;
  uint32_t room = vbuf->maxlen - vbuf->len;
  return n < room ? n : room;
}

}  // namespace

// ---- lifetime ----

void vbuf_init3(vbuf_t *vbuf, int size, int chunksize) {
  if (!vbuf) return;
  if (size < VBUF_INLINE_SIZE) size = VBUF_INLINE_SIZE;
  if (chunksize <= 0) chunksize = size / 2;
  if (chunksize < 32) chunksize = 32;
  vbuf->flags = 0;
  vbuf->len = 0;
  vbuf->maxlen = 0;
  vbuf->chunksize = static_cast<uint32_t>(chunksize);
  vbuf->ptr = vbuf->abuf;
  vbuf->size = VBUF_INLINE_SIZE;
  vbuf->abuf[0] = 0;
  if (size > VBUF_INLINE_SIZE) {
    vbuf->ptr = nullptr;
    grow(vbuf, static_cast<uint32_t>(size) + 1);
  }
}

void vbuf_init0(vbuf_t *vbuf) { vbuf_init3(vbuf, 0, 0); }

void vbuf_initbuf(vbuf_t *vbuf, char *buf, uint32_t size) {
  if (!vbuf) return;
  vbuf_init0(vbuf);
  if (buf && size) {
    vbuf->ptr = buf;
    vbuf->size = size;
    buf[0] = 0;
    vbuf->flags |= VBUF_NOTOWNED;
  }
}

vbuf_t *vbuf_create(int size, int chunksize) {
  vbuf_t *vbuf = static_cast<vbuf_t *>(vbuf_mem_alloc(sizeof(vbuf_t), "vbuf_create"));
  vbuf_init3(vbuf, size, chunksize);
  return vbuf;
}

vbuf_t *vbuf_createbuf2(const void *buf, uint32_t len) {
  if (len > INT32_MAX - 2) vbuf_mem_fatal("vbuf_createbuf2", len);
  vbuf_t *vbuf = vbuf_create(static_cast<int>(len) + 1, 0);
  if (buf) {
    memcpy(vbuf->ptr, buf, len);
  } else {
    memset(vbuf->ptr, 0, len);
  }
  vbuf->len = len;
  terminate(vbuf);
  vbuf->flags |= VBUF_SET;
  return vbuf;
}

vbuf_t *vbuf_createbuf(const char *str) { return vbuf_createbuf2(str, str ? strlen(str) : 0); }

int vbuf_init_from_hex(vbuf_t *vbuf, const char *hex, int n) {
  if (!vbuf) return 0;
  if (n < 0) n = 0;
  vbuf_init(vbuf);
  vbuf_ensure(vbuf, n / 2 + 1);
  int got = hex_decode2(hex, vbuf->ptr, n);
  vbuf->len = static_cast<uint32_t>(got);
  terminate(vbuf);
  vbuf->flags |= VBUF_SET;
  return got;
}

void vbuf_init_slice(vbuf_t *vbuf, slice_t slice) {
  if (!vbuf) return;
  vbuf_init3(vbuf, static_cast<int>(slice.len + 1), 0);
  vbuf_append_slice(vbuf, slice);
}

void vbuf_init(vbuf_t *vbuf) {
  if (!vbuf) return;
  vbuf->flags &= ~VBUF_SET;
  vbuf->len = 0;
  if (vbuf->ptr) vbuf->ptr[0] = 0;
}

void vbuf_freeptr(vbuf_t *vbuf) {
  if (!vbuf || !vbuf->ptr) return;
  if (vbuf->ptr != vbuf->abuf && !(vbuf->flags & VBUF_NOTOWNED)) vbuf_mem_free(vbuf->ptr, "vbuf_freeptr");
}

void vbuf_destroy(vbuf_t *vbuf) {
  if (!vbuf) return;
  vbuf_freeptr(vbuf);
  vbuf_mem_free(vbuf, "vbuf_destroy");
}

void vbuf_setmaxlen(vbuf_t *vbuf, uint32_t maxlen) { vbuf->maxlen = maxlen; }

// ---- growth ----

void vbuf_ensure(vbuf_t *vbuf, int n) {
  uint32_t need = vbuf->len + static_cast<uint32_t>(n) + 1;  // modulo 2^32 by design
  if (vbuf->ptr && vbuf->size > need) return;
  grow(vbuf, need);
}

void vbuf_ensurelen(vbuf_t *vbuf, int total) {
  vbuf_ensure(vbuf, static_cast<int>(static_cast<uint32_t>(total) - vbuf->len));
}

char *vbuf_ensuredptr(vbuf_t *vbuf, int n) {
  if (!vbuf) return nullptr;
  vbuf_init(vbuf);
  vbuf_ensure(vbuf, n);
  return vbuf->ptr;
}

// ---- appending ----

int vbuf_append2_full(vbuf_t *vbuf, const void *ptr, int len) {
  if (!vbuf) return 0;
  vbuf->flags |= VBUF_SET;
  if (!ptr || len == 0) return static_cast<int>(vbuf->len);
  uint32_t n = len < 0 ? static_cast<uint32_t>(strlen(static_cast<const char *>(ptr)))
                       : static_cast<uint32_t>(len);
  n = room_under_limit(vbuf, n);
  if (n == 0) return static_cast<int>(vbuf->len);
  const char *src = static_cast<const char *>(ptr);
  if (vbuf_mem_in_store(vbuf, src)) {  // the vbuf's own bytes: find them again after a growth
    uint32_t at = static_cast<uint32_t>(src - vbuf->ptr);
    reserve(vbuf, n);
    src = vbuf->ptr + at;
  } else {
    reserve(vbuf, n);
  }
  vbuf_copy_piece(vbuf->ptr + vbuf->len, src, n);
  vbuf->len += n;
  terminate(vbuf);
  return static_cast<int>(vbuf->len);
}

int vbuf_append_slice(vbuf_t *vbuf, slice_t slice) {
  return vbuf_append2(vbuf, slice.ptr, static_cast<int>(slice.len));
}

int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other) {
  if (!vbuf) return 0;
  vbuf->flags |= VBUF_SET;
  if (!other || !other->ptr || other->len == 0) return static_cast<int>(vbuf->len);
  if (other == vbuf) {  // appending a vbuf to itself: the store may move under the source
    uint32_t n = room_under_limit(vbuf, vbuf->len);
    if (n == 0) return static_cast<int>(vbuf->len);
    reserve(vbuf, n);
    memmove(vbuf->ptr + vbuf->len, vbuf->ptr, n);
    vbuf->len += n;
    terminate(vbuf);
    return static_cast<int>(vbuf->len);
  }
  return vbuf_append2(vbuf, other->ptr, static_cast<int>(other->len));
}

int vbuf_appendbyte_full(vbuf_t *vbuf, int ch) {
  if (!vbuf) return 0;
  vbuf->flags |= VBUF_SET;
  if (vbuf->maxlen && vbuf->len >= vbuf->maxlen) return static_cast<int>(vbuf->len);
  if (!(vbuf->ptr && vbuf->size > vbuf->len + 2)) reserve(vbuf, 1);
  vbuf->ptr[vbuf->len++] = static_cast<char>(ch);
  terminate(vbuf);
  return static_cast<int>(vbuf->len);
}

void vbuf_setvbuf(vbuf_t **vbufp, const void *ptr, int len) {
  if (!vbufp) return;
  if (len < 0) len = ptr ? static_cast<int>(strlen(static_cast<const char *>(ptr))) : 0;
  if (*vbufp == nullptr) {
    *vbufp = vbuf_create(len, 0);
  } else {
    vbuf_init(*vbufp);
  }
  vbuf_append2(*vbufp, ptr, len);
}

int vbuf_set_slice(vbuf_t *vbuf, slice_t slice) {
  if (!vbuf) return 0;
  vbuf_init(vbuf);
  return vbuf_append_slice(vbuf, slice);
}

int vbuf_append_s_i_s(vbuf_t *vbuf, const char *s1, long i1, const char *s2) {
  if (!vbuf) return 0;
  vbuf_append(vbuf, s1);
  vbuf_appendint(vbuf, i1);
  return vbuf_append(vbuf, s2);
}

int vbuf_append_s_i_s_i_s(vbuf_t *vbuf, const char *s1, long i1, const char *s2, long i2,
                          const char *s3) {
  if (!vbuf) return 0;
  vbuf_append_s_i_s(vbuf, s1, i1, s2);
  vbuf_appendint(vbuf, i2);
  return vbuf_append(vbuf, s3);
}

// ---- access ----

const char *vbuf_tostring(const vbuf_t *vbuf) {
  if (!vbuf) return nullptr;
  return vbuf->ptr ? vbuf->ptr : kEmpty;
}

const char *vbuf_notnull(const vbuf_t *vbuf) {
  if (!vbuf || !vbuf->ptr) return kEmpty;
  return vbuf->ptr;
}

const char *vbuf_nonempty_string(const vbuf_t *vbuf) {
  if (!vbuf || !vbuf->ptr || vbuf->len == 0) return nullptr;
  return vbuf->ptr;
}

slice_t slice_from_vbuf(const vbuf_t *vbuf) {
  slice_t s = {0, nullptr};
  if (vbuf_value_set(vbuf) && vbuf->ptr) {
    s.len = vbuf->len;
    s.ptr = vbuf->ptr;
  }
  return s;
}

// ---- comparison ----

int vbuf_strcmp(const vbuf_t *vbuf, const char *s2) {
  if (!vbuf || !has_store(vbuf)) return s2 ? 1 : 0;
  if (!s2) return -1;
  return strcmp(vbuf->ptr, s2);
}

int vbuf_strncmp(const vbuf_t *vbuf, const char *s2, int n) {
  if (!vbuf || !has_store(vbuf)) return s2 ? 1 : 0;
  if (!s2) return -1;
  if (n <= 0) return 0;
  return strncmp(vbuf->ptr, s2, static_cast<size_t>(n));
}

int vbuf_cmp(const vbuf_t *vbuf, slice_t slice) {
  if (!vbuf || !has_store(vbuf)) return slice.len == 0 ? 0 : 1;
  if (slice.len == 0 || !slice.ptr) return -1;
  int rc = strncmp(vbuf->ptr, slice.ptr, slice.len);
  if (rc != 0 || slice.len == vbuf->len) return rc;
  return -1;
}

int vbuf_compare(const vbuf_t *a, const vbuf_t *b) {
  uint32_t la = vbuf_length(a), lb = vbuf_length(b);
  if (la == 0 && lb == 0) return 0;
  if (la == 0) return 1;
  if (lb == 0) return -1;
  return strcmp(a->ptr, b->ptr);
}

// ---- conversion and editing in place ----

long vbuf_strtol(const vbuf_t *vbuf, long defval, int base) {
  if (!vbuf || !vbuf->ptr) return defval;
  // A base outside 0 and 2-36 gives 0, as strtol does.
  if (base != 0 && (base < 2 || base > 36)) return 0;
  int64_t v = 0;
  if (num_parse(vbuf->ptr, vbuf->len, base, LONG_MIN, LONG_MAX, &v, nullptr) == NUM_NONE)
    return defval;
  return static_cast<long>(v);
}

int vbuf_atoi(const vbuf_t *vbuf, int defval) {
  return static_cast<int>(vbuf_strtol(vbuf, defval, 10));
}

int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval) {
  if (!vbuf || !vbuf->ptr) return defval;
  int64_t v = 0;
  if (num_parse(vbuf->ptr, vbuf->len, 10, INT64_MIN, INT64_MAX, &v, nullptr) == NUM_NONE)
    return defval;
  return v;
}

char *vbuf_tolower(vbuf_t *vbuf) {
  if (!vbuf) return nullptr;
  for (uint32_t i = 0; i < vbuf->len; i++)
    vbuf->ptr[i] = static_cast<char>(tolower(static_cast<unsigned char>(vbuf->ptr[i])));
  return vbuf->ptr;
}

char *vbuf_toupper(vbuf_t *vbuf) {
  if (!vbuf) return nullptr;
  for (uint32_t i = 0; i < vbuf->len; i++)
    vbuf->ptr[i] = static_cast<char>(toupper(static_cast<unsigned char>(vbuf->ptr[i])));
  return vbuf->ptr;
}

int vbuf_cuton(vbuf_t *vbuf, int ch) {
  if (!vbuf || vbuf->len == 0) return 0;
  const void *hit = memchr(vbuf->ptr, ch, vbuf->len);
  if (hit) {
    vbuf->len = static_cast<uint32_t>(static_cast<const char *>(hit) - vbuf->ptr);
    terminate(vbuf);
  }
  return static_cast<int>(vbuf->len);
}

int vbuf_tr_d(vbuf_t *vbuf, const char *set) {
  if (!vbuf || !set) return 0;
  bool drop[256] = {};
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(set); *p; p++) drop[*p] = true;
  uint32_t out = 0;
  for (uint32_t i = 0; i < vbuf->len; i++) {
    unsigned char b = static_cast<unsigned char>(vbuf->ptr[i]);
    if (!drop[b]) vbuf->ptr[out++] = static_cast<char>(b);
  }
  vbuf->len = out;
  if (vbuf->ptr) terminate(vbuf);
  return static_cast<int>(out);
}

// ---- copying out ----

char *vbuf_steal(vbuf_t *vbuf) {
  if (!vbuf) return nullptr;
  if (vbuf->ptr && vbuf->ptr != vbuf->abuf && !(vbuf->flags & VBUF_NOTOWNED)) {
    char *block = vbuf->ptr;
    vbuf->ptr = vbuf->abuf;
    vbuf->size = VBUF_INLINE_SIZE;
    vbuf->len = 0;
    vbuf->abuf[0] = 0;
    vbuf->flags |= VBUF_NOTOWNED;
    return block;
  }
  char *copy = static_cast<char *>(vbuf_mem_alloc(vbuf->len + 1, "vbuf_steal"));
  if (vbuf->ptr) memcpy(copy, vbuf->ptr, vbuf->len);
  copy[vbuf->len] = 0;
  vbuf->len = 0;
  if (vbuf->ptr) terminate(vbuf);
  return copy;
}

char *vbuf_strdup(const vbuf_t *vbuf) {
  if (!vbuf) return nullptr;
  return log_xstrndup(vbuf->ptr ? vbuf->ptr : kEmpty, vbuf->ptr ? vbuf->len : 0, "vbuf_strdup");
}

vbuf_t *vbuf_dup(const vbuf_t *vbuf) {
  const char *s = vbuf_tostring(vbuf);
  return vbuf_createbuf2(s ? s : kEmpty, vbuf_length(vbuf));
}

// ---- reading ----

int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline) {
  if (!vbuf || !fp) return -1;
  vbuf_init(vbuf);
  char piece[1024];
  bool got_any = false;
  flockfile(fp);
  for (;;) {
    // Pieces of up to 1023 bytes, ending early at a line feed; zero bytes are kept.
    size_t n = 0;
    int c = 0;
    while (n < sizeof piece - 1 && (c = getc_unlocked(fp)) != EOF) {
      piece[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    if (n == 0) break;
    got_any = true;
    bool eol = piece[n - 1] == '\n';
    vbuf_append2(vbuf, piece, static_cast<int>(eol && !keepnewline ? n - 1 : n));
    if (eol || c == EOF) break;
  }
  funlockfile(fp);
  return got_any ? static_cast<int>(vbuf->len) : -1;
}

int vbuf_gets(vbuf_t *vbuf, FILE *fp) { return vbuf_gets2(vbuf, fp, 0); }

int vbuf_readfd(vbuf_t *vbuf, int fd) {
  if (!vbuf || fd < 0) return -1;
  vbuf_init(vbuf);
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size >= INT32_MAX) return -1;  // larger than a vbuf can hold
  if (st.st_size > 0) vbuf_ensure(vbuf, static_cast<int>(st.st_size));
  char block[1024];
  for (;;) {
    ssize_t r = read(fd, block, sizeof block);
    if (r <= 0) break;
    if (vbuf->len > INT32_MAX - sizeof block) return -1;
    vbuf_append2(vbuf, block, static_cast<int>(r));
  }
  return static_cast<int>(vbuf_length(vbuf));
}

int vbuf_readfile(vbuf_t *vbuf, const char *filename) {
  if (!vbuf) return -1;
  vbuf_init(vbuf);
  if (!filename) return 0;
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = vbuf_readfd(vbuf, fd);
  close(fd);
  return rc;
}

// ---- slices ----

slice_t slice_from_str(const char *str) {
  slice_t s = {0, str};
  if (str) s.len = static_cast<uint32_t>(strlen(str));
  return s;
}

void slice_set(slice_t *slice, const void *ptr, uint32_t len) {
  if (!slice) return;
  slice->ptr = static_cast<const char *>(ptr);
  slice->len = len;
}

int slice_equal(slice_t a, slice_t b) {
  if (a.len == 0 && b.len == 0) return 1;
  return a.len == b.len && a.ptr && b.ptr && memcmp(a.ptr, b.ptr, a.len) == 0;
}

int slice_cmp_ptr(slice_t slice, const char *str) {
  if (slice.len == 0) return str == nullptr;
  if (!str || !slice.ptr) return 0;
  for (uint32_t i = 0; i < slice.len; i++) {
    if (str[i] == 0 || str[i] != slice.ptr[i]) return 0;
  }
  return str[slice.len] == 0;
}

slice_t cut_head(slice_t slice, uint32_t n) {
  slice_t s = {0, nullptr};
  if (!slice.ptr || slice.len <= n) {
    s.ptr = slice.ptr ? slice.ptr + slice.len : nullptr;
    return s;
  }
  s.ptr = slice.ptr + n;
  s.len = slice.len - n;
  return s;
}

slice_t slice_chop(slice_t slice, int ch) {
  while (slice.len > 0 && static_cast<unsigned char>(slice.ptr[slice.len - 1]) ==
                              static_cast<unsigned char>(ch))
    slice.len--;
  return slice;
}
