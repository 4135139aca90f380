// Header fields and header lists: the field record, appending by name and value, splitting a
// received line into name and value (by the header pattern or by the equivalent scanner of the
// hot path), and the exact and case-blind look-ups.
//
// The split of a line is that of the pattern "([^:]+):\s*(.+)", matched from the start of the line:
// the name is everything before the first colon (at least one byte); the value starts after the
// colon and its white space and runs to the first line feed or the end of the line. When nothing
// but white space follows the colon, the pattern gives back white space until "." can match one
// byte, so the value is the last byte of that run that is not a line feed.
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/containers/xmalloc.h"
#include "config/confmask.h"
#include "web/rfc822.h"

namespace {

// The bytes that PCRE2's \s matches (no UTF or UCP mode): tab, line feed, vertical tab, form feed,
// carriage return and space.
inline bool pattern_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const rfc822_headerfield_t *field_at(const pbuf_t *list, int i) {
  return static_cast<const rfc822_headerfield_t *>(pbuf_getat(list, i));
}

}  // namespace

// A text that does not fit a vbuf's inline store is kept right behind the record, in the same
// allocation (a store the vbuf does not own: it moves to the heap only if the text grows later).
// Header lists are built for every request, so one allocation per field is what this saves for.
rfc822_headerfield_t *rfc822_headerfield_create(slice_t key, slice_t value) {
  auto behind = [](slice_t s) -> size_t { return s.len + 2 > VBUF_INLINE_SIZE ? s.len + 2 : 0; };
  size_t keyroom = behind(key);
  size_t valueroom = behind(value);
  auto *field = static_cast<rfc822_headerfield_t *>(log_malloc(
      sizeof(rfc822_headerfield_t) + keyroom + valueroom, "rfc822_headerfield_create"));
  char *store = reinterpret_cast<char *>(field + 1);
  vbuf_initbuf(&field->key, keyroom ? store : nullptr, static_cast<uint32_t>(keyroom));
  vbuf_initbuf(&field->value, valueroom ? store + keyroom : nullptr,
               static_cast<uint32_t>(valueroom));
  vbuf_set_slice(&field->key, key);
  vbuf_set_slice(&field->value, value);
  return field;
}

void rfc822_headerfield_free(void *item) {
  auto *field = static_cast<rfc822_headerfield_t *>(item);
  if (field == nullptr) return;
  vbuf_freeptr(&field->key);
  vbuf_freeptr(&field->value);
  zrt_free(field);
}

void rfc822_addfield(pbuf_t *list, slice_t key, slice_t value) {
  if (list == nullptr) return;
  if (thread_loglevel >= XLOG_DEBUG) {
    // Credentials travel in these fields; while passwords are hidden their value is shown as "*"
    // (only shown so: the field keeps its value).
    slice_t shown = value;
    if (conf_hide_passwords() && key.len >= 13 &&
        strncasecmp(key.ptr + key.len - 13, "Authorization", 13) == 0)
      shown = slice_t{1, "*"};
    xlog(XLOG_DEBUG, "%s: %.*s: %.*s\n", "rfc822_addfield", static_cast<int>(key.len), key.ptr,
         static_cast<int>(shown.len), shown.ptr);
  }
  pbuf_append(list, rfc822_headerfield_create(key, value));
}

int rfc822_addline(pbuf_t *list, slice_t line) {
  if (line.len == 0) return 0;
  const char *p = line.ptr;
  const char *end = p + line.len;
  const char *colon = static_cast<const char *>(memchr(p, ':', line.len));
  if (colon == nullptr || colon == p) return -1;
  const char *value = colon + 1;
  while (value < end && pattern_space(static_cast<unsigned char>(*value))) ++value;
  const char *value_end;
  if (value < end) {
    // A byte that is not white space is never a line feed: the value runs from here.
    value_end = static_cast<const char *>(memchr(value, '\n', static_cast<size_t>(end - value)));
    if (value_end == nullptr) value_end = end;
  } else {
    // Only white space after the colon: the value is its last byte that is not a line feed.
    const char *last = end - 1;
    while (last > colon && *last == '\n') --last;
    if (last == colon) return -1;
    value = last;
    value_end = last + 1;
  }
  rfc822_addfield(list, slice_t{static_cast<uint32_t>(colon - p), p},
                  slice_t{static_cast<uint32_t>(value_end - value), value});
  return 0;
}

int rfc822_splitandadd(pbuf_t *list, const vbuf_t *line, regexp_matcher_t *matcher) {
  if (line == nullptr || line->len == 0) return 0;
  int rc = matcher_match2(matcher, line->ptr, static_cast<int>(line->len));
  if (rc < 0) return rc;
  vbuf_t *key = matcher_result_vbuf(matcher, 1);
  vbuf_t *value = matcher_result_vbuf(matcher, 2);
  if (rc < 3 || key->len == 0 || value->len == 0) return PCRE2_ERROR_NOMATCH;
  rfc822_addfield(list, slice_from_vbuf(key), slice_from_vbuf(value));
  return 0;
}

int rfc822_headerfield_cmp(const rfc822_headerfield_t *field, const char *name) {
  if (field == nullptr || name == nullptr) return 0;
  size_t n = strlen(name);
  return field->key.len == n && memcmp(field->key.ptr, name, n) == 0;
}

int rfc822_headerfield_cmpornull(const rfc822_headerfield_t *field, const char *name) {
  if (field == nullptr) return 0;
  if (name == nullptr || *name == 0) return 1;
  size_t n = strlen(name);
  return field->key.len == n && strncasecmp(field->key.ptr, name, n) == 0;
}

rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < pbuf_size(list); ++i)
    if (rfc822_headerfield_cmp(field_at(list, i), name))
      return const_cast<rfc822_headerfield_t *>(field_at(list, i));
  return nullptr;
}

rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name) {
  for (int i = 0; i < pbuf_size(list); ++i)
    if (rfc822_headerfield_cmpornull(field_at(list, i), name))
      return const_cast<rfc822_headerfield_t *>(field_at(list, i));
  return nullptr;
}
