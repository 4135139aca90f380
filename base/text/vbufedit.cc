// Editing a vbuf_t in place (insert at the front, replace or drop the head, cut, chop) and the
// date and duration writers.
//
// Sources that may lie in the vbuf's own store are copied out before the store can move.
#include <string.h>

#include <string>

#include "base/text/vbuf_codec_tables.h"
#include "base/vbuftype.h"

namespace {

inline int cur(const vbuf_t *vbuf) { return static_cast<int>(vbuf->len); }

// Compares addresses as integers because ordering pointers into different objects has no defined
// result. The bound is size, not len, so a pointer past the current text but within the store
// counts too.
inline bool inside(const vbuf_t *vbuf, const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p), s = reinterpret_cast<uintptr_t>(vbuf->ptr);
  return vbuf->ptr && a >= s && a < s + vbuf->size;
}

// Two decimal digits of v (0..99) at out.
inline void two_digits(char *out, int v) {
  // Keeps the table index inside kTwoDigits for any int: 123 becomes 23 and -1 becomes 99.
  if (v < 0 || v > 99) v = ((v % 100) + 100) % 100;
  out[0] = kTwoDigits[2 * v];
  out[1] = kTwoDigits[2 * v + 1];
}

}  // namespace

int vbuf_insert2(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  if (!bytes || len <= 0) return cur(vbuf);
  vbuf->flags |= VBUF_SET;
  uint32_t n = static_cast<uint32_t>(len);
  if (vbuf->maxlen) {
    // Leaving here when the value is full also keeps the unsigned subtraction below from wrapping.
    if (vbuf->len >= vbuf->maxlen) return cur(vbuf);
    // The existing value stays whole and the inserted bytes lose their tail: with maxlen 10 and
    // len 8, only 2 of 5 bytes go in.
    if (n > vbuf->maxlen - vbuf->len) n = vbuf->maxlen - vbuf->len;
  }
  std::string copy;
  const char *src = static_cast<const char *>(bytes);
  // Growing may move the store and the memmove shifts its contents, so src would no longer point
  // at the intended bytes.
  if (inside(vbuf, src)) {
    copy.assign(src, n);
    src = copy.data();
  }
  vbuf_ensure(vbuf, static_cast<int>(n));
  // The extra byte carries the terminating NUL along with the old value.
  memmove(vbuf->ptr + n, vbuf->ptr, vbuf->len + 1);
  memcpy(vbuf->ptr, src, n);
  vbuf->len += n;
  return cur(vbuf);
}

int vbuf_insert(vbuf_t *vbuf, const char *str) {
  if (!vbuf) return 0;
  if (!str) return cur(vbuf);
  return vbuf_insert2(vbuf, str, static_cast<int>(strlen(str)));
}

int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other) {
  if (!vbuf) return 0;
  if (!other) return cur(vbuf);
  return vbuf_insert2(vbuf, vbuf_tostring(other), static_cast<int>(vbuf_length(other)));
}

int vbuf_memset(vbuf_t *vbuf, int byte, int n) {
  vbuf->flags |= VBUF_SET;
  if (n <= 0) return cur(vbuf);
  uint32_t k = static_cast<uint32_t>(n);
  if (vbuf->maxlen) {
    if (vbuf->len >= vbuf->maxlen) return cur(vbuf);
    if (k > vbuf->maxlen - vbuf->len) k = vbuf->maxlen - vbuf->len;
  }
  vbuf_ensure(vbuf, static_cast<int>(k));
  memset(vbuf->ptr + vbuf->len, byte, k);
  vbuf->len += k;
  // The fill has overwritten the old terminator.
  vbuf->ptr[vbuf->len] = 0;
  return cur(vbuf);
}

int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf) {
  if (oldlen < 0) oldlen = 0;
  // An oldlen beyond the end means the whole value.
  uint32_t old = static_cast<uint32_t>(oldlen) < vbuf->len ? static_cast<uint32_t>(oldlen) : vbuf->len;
  // The copy lets newbuf be vbuf itself; the "" stands in because std::string must not be built
  // from a null pointer.
  std::string repl(vbuf_tostring(newbuf) ? vbuf_tostring(newbuf) : "", vbuf_length(newbuf));
  uint32_t n = static_cast<uint32_t>(repl.size());
  if (n > old) vbuf_ensure(vbuf, static_cast<int>(n - old));
  if (!vbuf->ptr) vbuf_ensure(vbuf, 0);
  // The tail moves before the new head is written, in either direction. Replacing 2 bytes of
  // "abcdef" by "XYZ" moves "cdef" and its NUL from offset 2 to 3, giving "XYZcdef".
  memmove(vbuf->ptr + n, vbuf->ptr + old, vbuf->len - old + 1);
  if (n) memcpy(vbuf->ptr, repl.data(), n);
  vbuf->len = vbuf->len - old + n;
  vbuf->flags |= VBUF_SET;
  return cur(vbuf);
}

int vbuf_truncatehead(vbuf_t *vbuf, int n) {
  if (!vbuf) return 0;
  if (n <= 0) return cur(vbuf);
  // An empty vbuf also ends here, so the memmove below never runs without text to keep.
  if (static_cast<uint32_t>(n) >= vbuf->len) {
    vbuf_init(vbuf);
    return 0;
  }
  memmove(vbuf->ptr, vbuf->ptr + n, vbuf->len - n + 1);
  vbuf->len -= static_cast<uint32_t>(n);
  return cur(vbuf);
}

int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix) {
  if (!vbuf) return 0;
  if (!prefix || !vbuf->ptr) return cur(vbuf);
  size_t n = strlen(prefix);
  // The length test comes before memcmp, which therefore never reads past the value.
  if (n == 0 || n > vbuf->len || memcmp(vbuf->ptr, prefix, n) != 0) return cur(vbuf);
  return vbuf_truncatehead(vbuf, static_cast<int>(n));
}

int vbuf_truncateat(vbuf_t *vbuf, const char *position) {
  if (!vbuf) return 0;
  if (!position || !inside(vbuf, position)) return cur(vbuf);
  uint32_t at = static_cast<uint32_t>(position - vbuf->ptr);
  // A position at or after the terminator changes nothing.
  if (at < vbuf->len) {
    vbuf->len = at;
    vbuf->ptr[at] = 0;
  }
  return cur(vbuf);
}

// Removes the whole trailing run, not just one byte: "a//" chopped by '/' gives "a". A value
// chopped to nothing keeps its flags, unlike in vbuf_truncatehead.
int vbuf_chop(vbuf_t *vbuf, int byte) {
  if (!vbuf) return 0;
  while (vbuf->len > 0 &&
         static_cast<unsigned char>(vbuf->ptr[vbuf->len - 1]) == static_cast<unsigned char>(byte))
    vbuf->len--;
  if (vbuf->ptr) vbuf->ptr[vbuf->len] = 0;
  return cur(vbuf);
}

int vbuf_chop_all(vbuf_t *vbuf, slice_t set) {
  if (!vbuf) return 0;
  if (!set.ptr || set.len == 0) return cur(vbuf);
  while (vbuf->len > 0 && memchr(set.ptr, vbuf->ptr[vbuf->len - 1], set.len)) vbuf->len--;
  if (vbuf->ptr) vbuf->ptr[vbuf->len] = 0;
  return cur(vbuf);
}

// ---- dates and durations ----

int vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, int sep) {
  if (!vbuf) return 0;
  if (!tm) return cur(vbuf);
  // Room for a four-digit year plus the 15 bytes of rest, reserved in one step.
  vbuf_ensure(vbuf, 19);
  vbuf_appendint0(vbuf, static_cast<int64_t>(tm->tm_year) + 1900, 4);
  char rest[15];
  rest[0] = '-';
  // tm_mon counts from 0.
  two_digits(rest + 1, tm->tm_mon + 1);
  rest[3] = '-';
  two_digits(rest + 4, tm->tm_mday);
  rest[6] = static_cast<char>(sep);
  two_digits(rest + 7, tm->tm_hour);
  rest[9] = ':';
  two_digits(rest + 10, tm->tm_min);
  rest[12] = ':';
  two_digits(rest + 13, tm->tm_sec);
  return vbuf_append2(vbuf, rest, 15);
}

int vbuf_appendtm_with_timezone(vbuf_t *vbuf, const struct tm *tm, int sep) {
  if (!vbuf) return 0;
  if (!tm) return cur(vbuf);
  vbuf_appendtm(vbuf, tm, sep);
  long off = tm->tm_gmtoff;
  if (off == 0) return vbuf_appendbyte(vbuf, 'Z');
  char zone[6];
  zone[0] = off < 0 ? '-' : '+';
  // The sign is already stored, so the divisions work on a positive offset: -12600 gives "-03:30".
  if (off < 0) off = -off;
  two_digits(zone + 1, static_cast<int>(off / 3600 % 100));
  zone[3] = ':';
  two_digits(zone + 4, static_cast<int>(off / 60 % 60));
  return vbuf_append2(vbuf, zone, 6);
}

int vbuf_append_human_delta_time(vbuf_t *vbuf, int64_t seconds) {
  if (!vbuf) return 0;
  if (seconds > 0) {
    const struct {
      int64_t value;
      const char *one, *many;
    } parts[] = {
        {seconds / 86400, " day, ", " days, "},
        {(seconds / 3600) % 24, " hour, ", " hours, "},
        {(seconds / 60) % 60, " minute, ", " minutes, "},
        {seconds % 60, " second", " seconds"},
    };
    for (const auto &p : parts) {
      if (p.value == 0) continue;
      vbuf_appendint64(vbuf, p.value);
      vbuf_append(vbuf, p.value == 1 ? p.one : p.many);
    }
  }
  // Needed when the last nonzero part is not the seconds: 7200 writes "2 hours, " and ends as "2
  // hours".
  return vbuf_chop_all(vbuf, slice_t{2, ", "});
}
