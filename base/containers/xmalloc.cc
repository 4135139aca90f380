// Allocation wrappers (see base/containers/xmalloc.h). No state; safe from any thread.
#include "base/containers/xmalloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Puts one failure path behind the C allocator: a failed request ends in out_of_memory, which
// flushes its message before abort ends the process. log_xstrndup gets there through log_malloc,
// while xstrdup checks strdup's result itself.
[[noreturn]] void out_of_memory(const char *name, size_t size) {
  fprintf(stderr, "%s: out of memory (%zu bytes)\n", name != nullptr ? name : "alloc", size);
  fflush(stderr);
  abort();
}

}  // namespace

void *log_malloc(size_t size, const char *name) {
  void *p = malloc(size);
  // malloc may return null for a size of 0, which is not a failure, so that null is passed on to
  // the caller.
  if (p == nullptr && size > 0) out_of_memory(name, size);
  return p;
}

void *log_calloc(size_t n, size_t size, const char *name) {
  void *p = calloc(n, size);
  if (p == nullptr && n > 0 && size > 0) out_of_memory(name, n * size);
  return p;
}

void *log_realloc(void *ptr, size_t size, const char *name) {
  void *p = realloc(ptr, size);
  if (p == nullptr && size > 0) out_of_memory(name, size);
  return p;
}

void log_free(void *ptr, const char * /*name*/) { free(ptr); }

char *xstrdup(const char *text) {
  if (text == nullptr) return nullptr;
  char *p = strdup(text);
  if (p == nullptr) out_of_memory("xstrdup", strlen(text) + 1);
  return p;
}

char *log_xstrndup(const void *bytes, size_t n, const char *name) {
  if (bytes == nullptr && n > 0) return nullptr;
  char *p = static_cast<char *>(log_malloc(n + 1, name));
  if (n > 0) memcpy(p, bytes, n);
  p[n] = '\0';
  return p;
}

size_t log_strlen(const char *text, const char * /*name*/) { return strlen(text); }

void zrt_free(void *ptr) { free(ptr); }

// The argument is the address of the owned pointer, typed void * so that a pointer variable of
// another type can be passed without a cast.
void zrt_free_ptr(void *p) {
  if (p == nullptr) return;
  void **pp = static_cast<void **>(p);
  free(*pp);
  *pp = nullptr;
}

void free_char_ptr(char **p) {
  if (p == nullptr) return;
  free(*p);
  *p = nullptr;
}
