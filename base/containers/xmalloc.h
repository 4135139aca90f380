// Allocation wrappers.
//
// Every wrapper takes the caller's operation name as its last argument; it names the caller in the
// one diagnostic there is: an allocator that cannot deliver a non-empty block writes
// "<name>: out of memory" to standard error and aborts, so callers never see a null result
// from log_malloc, log_calloc, log_realloc (size > 0), xstrdup (non-null text) or log_xstrndup.
//
// Everything handed out here is released with the plain free (log_free, zrt_free, free).
#ifndef KIV_BASE_XMALLOC_H
#define KIV_BASE_XMALLOC_H

#include <stddef.h>

void *log_malloc(size_t size, const char *name);
void *log_calloc(size_t n, size_t size, const char *name);
void *log_realloc(void *ptr, size_t size, const char *name);
// free; null ignored.
void log_free(void *ptr, const char *name);

// strdup; null gives null.
char *xstrdup(const char *text);
// A heap copy of n bytes plus a terminating zero; a null source with n 0 gives an empty string,
// a null source with n > 0 gives null.
char *log_xstrndup(const void *bytes, size_t n, const char *name);
// strlen. REQUIRES: text is not null.
size_t log_strlen(const char *text, const char *name);

void zrt_free(void *ptr);
// free *p and set it to null; a null p is ignored. For scope clean-ups of owned pointers.
void zrt_free_ptr(void *p);
void free_char_ptr(char **p);

#endif  // KIV_BASE_XMALLOC_H
