// Allocation used by the byte-string, pointer-array and string-helper modules (internal header).
//
// Blocks come from the allocation wrappers (which abort when memory runs out); a size that no
// store can hold ends the process here with a line on stderr, as there is no recovery from either.
#ifndef KIV_BASE_VBUF_MEM_H
#define KIV_BASE_VBUF_MEM_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/containers/xmalloc.h"

[[noreturn]] inline void vbuf_mem_fatal(const char *funcname, uint64_t size) {
  fprintf(stderr, "%s: cannot hold %llu bytes\n", funcname, static_cast<unsigned long long>(size));
  abort();
}

inline void *vbuf_mem_alloc(size_t size, const char *funcname) {
  return log_malloc(size ? size : 1, funcname);
}

inline void *vbuf_mem_calloc(size_t n, size_t size, const char *funcname) {
  return log_calloc(n ? n : 1, size ? size : 1, funcname);
}

inline void *vbuf_mem_realloc(void *ptr, size_t size, const char *funcname) {
  return log_realloc(ptr, size ? size : 1, funcname);
}

inline void vbuf_mem_free(void *ptr, const char *funcname) { log_free(ptr, funcname); }

// True when p points into the vbuf's current store: a source there moves (or is freed) when the
// store grows, so appends read it by offset or copy it first.
template <typename Vbuf>
inline bool vbuf_mem_in_store(const Vbuf *vbuf, const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p), s = reinterpret_cast<uintptr_t>(vbuf->ptr);
  return vbuf->ptr != nullptr && a >= s && a < s + vbuf->size;
}

#endif
