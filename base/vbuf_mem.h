// Allocation used by the byte-string, pointer-array and string-helper modules (internal header).
//
// There is no out-of-memory recovery in this system: a failed allocation, or a size that no store
// can hold, ends the process with a line on stderr.
#ifndef KIV_BASE_VBUF_MEM_H
#define KIV_BASE_VBUF_MEM_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

[[noreturn]] inline void vbuf_mem_fatal(const char *funcname, uint64_t size) {
  fprintf(stderr, "%s: cannot allocate %llu bytes\n", funcname, static_cast<unsigned long long>(size));
  abort();
}

inline void *vbuf_mem_alloc(size_t size, const char *funcname) {
  void *p = malloc(size ? size : 1);
  if (!p) vbuf_mem_fatal(funcname, size);
  return p;
}

inline void *vbuf_mem_calloc(size_t n, size_t size, const char *funcname) {
  void *p = calloc(n ? n : 1, size ? size : 1);
  if (!p) vbuf_mem_fatal(funcname, uint64_t(n) * size);
  return p;
}

inline void *vbuf_mem_realloc(void *ptr, size_t size, const char *funcname) {
  void *p = realloc(ptr, size ? size : 1);
  if (!p) vbuf_mem_fatal(funcname, size);
  return p;
}

inline void vbuf_mem_free(void *ptr, const char *) { free(ptr); }

#endif
