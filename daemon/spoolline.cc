// Spool file lines: the writers and readers of "key: value" lines.
#include "daemon/spoolline.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "base/text/numparse.h"

namespace {

void append_line(vbuf_t *buffer, const char *key, const char *value, size_t length) {
  if (buffer == nullptr || key == nullptr) return;
  vbuf_append(buffer, key);
  vbuf_append2(buffer, ": ", 2);
  // The value is appended by length, so it needs no terminating null.
  vbuf_append2(buffer, value, static_cast<int>(length));
  vbuf_appendbyte(buffer, '\n');
}

// The text after key and ":" on the line, or null when the line does not start so.
const char *after_key(const char *line, const char *key) {
  if (line == nullptr || key == nullptr) return nullptr;
  size_t n = strlen(key);
  // Equal first n bytes mean the line has at least n, so line[n] can be read. The colon test keeps
  // the key "id" from matching "idx: 5".
  if (strncmp(line, key, n) != 0 || line[n] != ':') return nullptr;
  return line + n + 1;
}

// The line's length without its line end.
size_t line_length(const char *text) {
  size_t len = strcspn(text, "\n");
  // A carriage return before the line end is dropped too, so "abc\r\n" has length 3.
  if (len > 0 && text[len - 1] == '\r') len--;
  return len;
}

// Writes *out only on success, which gives the public readers their rule that a failed read leaves
// the caller's value alone.
int parse_number(const char *line, const char *key, int64_t min, int64_t max, int64_t *out) {
  const char *p = after_key(line, key);
  if (p == nullptr) return 0;
  if (*p != 0 && *p != '\n') p++;  // the separator after the colon, but never the line end
  int64_t value = 0;
  int rc = num_parse(p, line_length(p), 0, min, max, &value, nullptr);
  // Trailing text is accepted, so "12 abc" yields 12; any other result, such as a value outside
  // min and max, counts as not found.
  if (rc != NUM_OK && rc != NUM_TRAILING) return 0;
  *out = value;
  return 1;
}

}  // namespace

void persist_appendstring(vbuf_t *buffer, const char *key, const char *value, int length) {
  if (value == nullptr || length == 0) return;
  append_line(buffer, key, value, length < 0 ? strlen(value) : static_cast<size_t>(length));
}

void persist_appendvbuf(vbuf_t *buffer, const char *key, const vbuf_t *value) {
  // The length is checked before value is dereferenced, which covers the null buffer.
  if (vbuf_length(value) == 0) return;
  append_line(buffer, key, value->ptr, value->len);
}

void persist_appendint(vbuf_t *buffer, const char *key, int64_t value) {
  char digits[32];
  // The longest 64-bit number, "-9223372036854775808", takes 20 characters and a null, so the
  // output is never cut and n is its true length.
  int n = snprintf(digits, sizeof(digits), "%" PRId64, value);
  append_line(buffer, key, digits, static_cast<size_t>(n));
}

void persist_appendtime(vbuf_t *buffer, const char *key, time_t value) {
  persist_appendint(buffer, key, static_cast<int64_t>(value));
}

int persist_parsestring(const char *line, const char *key, vbuf_t *out) {
  const char *p = after_key(line, key);
  // Unlike the number readers, this one insists on the space: "key:" gives 0, while "key: " gives
  // 1 and an empty value.
  if (p == nullptr || *p != ' ') return 0;
  p++;
  vbuf_set_slice(out, slice_t{static_cast<uint32_t>(line_length(p)), p});
  return 1;
}

int persist_parseint(const char *line, const char *key, int *out) {
  int64_t value = 0;
  // The limits are applied during parsing, so the cast below loses nothing; 3000000000 is refused
  // rather than wrapped.
  if (out == nullptr || !parse_number(line, key, INT32_MIN, INT32_MAX, &value)) return 0;
  *out = static_cast<int>(value);
  return 1;
}

int persist_parseint64(const char *line, const char *key, int64_t *out) {
  int64_t value = 0;
  if (out == nullptr || !parse_number(line, key, INT64_MIN, INT64_MAX, &value)) return 0;
  *out = value;
  return 1;
}

int persist_parsetime(const char *line, const char *key, time_t *out) {
  int64_t value = 0;
  // Parsed as 64 bits to match persist_appendtime, which writes the time through int64_t.
  if (out == nullptr || !parse_number(line, key, INT64_MIN, INT64_MAX, &value)) return 0;
  *out = static_cast<time_t>(value);
  return 1;
}
