// Field writers and readers of the binary record format.
//
// Every reader checks the room left before it touches a byte; a field that does not fit gives null.
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "message/storage.h"

namespace {

// Turns single fields into bytes and back. Writers append to a buffer; readers take a position and
// an end and return the position after the value, and as a null position fails too, calls can be
// chained and tested once. Texts have two forms that must not be mixed: storage_addfield2 writes a
// two-byte length, high byte first, for the _64k readers, while storage_packbuf2 writes a
// four-byte length in host order for storage_unpackbuf. Only options store a value type; for other
// fields the caller must know from the key which reader fits.
constexpr int kShortMax = 65535;

// The order test precedes the cast, because a negative distance would turn into a huge size_t and
// pass as plenty of room.
bool room(const char *p, const char *end, size_t n) { return p && end && p <= end && (size_t)(end - p) >= n; }

template <typename T>
void put(vbuf_t *out, T value) {
  // The size written follows T, so callers name the type explicitly; the bytes go out in host
  // order.
  vbuf_append2(out, &value, (int)sizeof value);
}

template <typename T>
const char *get(const char *p, const char *end, T *out) {
  if (!room(p, end, sizeof(T))) return nullptr;
  T v;
  // Copied instead of read through a cast pointer, because a one-byte key can leave the value at
  // an address not aligned for T.
  memcpy(&v, p, sizeof v);
  if (out) *out = v;
  return p + sizeof v;
}

}  // namespace

// ---- writers ----

void storage_addfieldkey(vbuf_t *out, int key) {
  if (!out) return;
  // 255 is the marker of the long form, so it cannot be a one-byte key itself. Key 254 is the byte
  // FE, 255 becomes FF 00 00 00 FF and 300 becomes FF 00 00 01 2C.
  if (key >= 0 && key < 255) {
    vbuf_appendbyte(out, key);
    return;
  }
  uint32_t k = (uint32_t)key;
  unsigned char b[5] = {0xFF, (unsigned char)(k >> 24), (unsigned char)(k >> 16),
                        (unsigned char)(k >> 8), (unsigned char)k};
  vbuf_append2(out, b, 5);
}

void storage_packint(vbuf_t *out, int key, int value) {
  if (!out) return;
  storage_addfieldkey(out, key);
  put<int32_t>(out, value);
}

void storage_packtime(vbuf_t *out, int key, time_t value) {
  if (!out) return;
  storage_addfieldkey(out, key);
  put<int64_t>(out, (int64_t)value);
}

void storage_packbuf2(vbuf_t *out, int key, const void *buf, int len) {
  // An empty value writes not even its key, so a reader cannot tell an empty field from an absent
  // one.
  if (!out || !buf || len <= 0) return;
  storage_addfieldkey(out, key);
  put<int32_t>(out, len);
  vbuf_append2(out, buf, len);
}

void storage_packbuf(vbuf_t *out, int key, const char *text) {
  if (text) storage_packbuf2(out, key, text, (int)strlen(text));
}

void storage_packvbuf(vbuf_t *out, int key, const vbuf_t *value) {
  storage_packbuf2(out, key, vbuf_notnull(value), (int)vbuf_length(value));
}

int storage_addfield2(vbuf_t *out, int key, const void *buf, int len) {
  if (!out || !buf || len <= 0) return 0;
  int rc = 0;
  // The field is still written after the cut, and -1 only reports the loss. Without it, 70000
  // bytes would be stored with the length 4464, and the reader would take the rest for further
  // fields.
  if (len > kShortMax) {
    xlog(XLOG_WARNING, "%s: field %d of %d bytes cut to %d\n", __func__, key, len, kShortMax);
    len = kShortMax;
    rc = -1;
  }
  storage_addfieldkey(out, key);
  unsigned char b[2] = {(unsigned char)(len >> 8), (unsigned char)len};
  vbuf_append2(out, b, 2);
  vbuf_append2(out, buf, len);
  return rc;
}

int storage_addfield_vbuf(vbuf_t *out, int key, const vbuf_t *value) {
  return storage_addfield2(out, key, vbuf_notnull(value), (int)vbuf_length(value));
}

// The key in its one- or five-byte form; returns the bytes written (at most 5).
static int put_key(unsigned char *b, int key) {
  // The same encoding as storage_addfieldkey, but into a plain array; the two must stay in step
  // because storage_getfieldkey reads both.
  if (key >= 0 && key < 255) {
    b[0] = (unsigned char)key;
    return 1;
  }
  uint32_t k = (uint32_t)key;
  b[0] = 0xFF;
  b[1] = (unsigned char)(k >> 24);
  b[2] = (unsigned char)(k >> 16);
  b[3] = (unsigned char)(k >> 8);
  b[4] = (unsigned char)k;
  return 5;
}

// Fills the caller's array with key, type and number, at most 5 + 1 + 8 = 14 bytes. An int under
// key 7 takes 1 + 1 + 4, so 6 is returned. Zero means there is nothing to write, even though an
// unknown type has already put bytes into the array.
int storage_value_head(int key, int type, int64_t num, uint32_t len, unsigned char *head) {
  if (key <= 0) return 0;
  int n = put_key(head, key);
  head[n++] = (unsigned char)type;
  switch (type) {
    case OZM_TYPE_INT: {
      int32_t v = (int32_t)num;
      memcpy(head + n, &v, 4);
      return n + 4;
    }
    case OZM_TYPE_TIME:
    case OZM_TYPE_INT64: memcpy(head + n, &num, 8); return n + 8;
    // Only the length belongs to the head; the caller appends the text itself.
    case OZM_TYPE_STRING: {
      int32_t l = (int32_t)len;
      memcpy(head + n, &l, 4);
      return n + 4;
    }
    default: return 0;
  }
}

// For a string, data points into the option's own buffer, so it is usable only while the option is
// unchanged. For other types data stays null and len 0.
int storage_option_head(const ozm_option_t *opt, unsigned char *head, const char **data,
                        int *len) {
  *data = nullptr;
  *len = 0;
  if (!opt || ozm_option_isdeleted(opt) || opt->key <= 0) return 0;
  int64_t num = 0;
  switch (opt->valuetype) {
    case OZM_TYPE_INT: num = opt->u.value; break;
    case OZM_TYPE_TIME: num = (int64_t)opt->u.tm; break;
    case OZM_TYPE_INT64: num = opt->u.value64; break;
    case OZM_TYPE_STRING:
      *data = opt->vbuf.ptr;
      *len = (int)vbuf_length(&opt->vbuf);
      break;
    default: return 0;
  }
  return storage_value_head(opt->key, opt->valuetype, num, (uint32_t)*len, head);
}

void storage_packoption(vbuf_t *out, const ozm_option_t *opt) {
  if (!out) return;
  unsigned char head[STORAGE_OPTION_HEAD_MAX];
  const char *data;
  int len;
  int n = storage_option_head(opt, head, &data, &len);
  if (!n) return;
  vbuf_append2(out, head, n);
  if (len) vbuf_append2(out, data, len);
}

// ---- readers ----

const char *storage_getfieldkey(const char *p, const char *end, int *key) {
  // A one-byte key counts only when at least one more byte follows it.
  if (!room(p, end, 2)) return nullptr;
  // Plain char may be signed, and then the marker FF would read as -1 and never equal 0xFF.
  unsigned char first = (unsigned char)p[0];
  if (first != 0xFF) {
    if (key) *key = first;
    return p + 1;
  }
  if (!room(p, end, 5)) return nullptr;
  const unsigned char *b = (const unsigned char *)p + 1;
  uint32_t k = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
  if (key) *key = (int)k;
  return p + 5;
}

const char *storage_unpack_int2(const char *p, const char *end, int *out) {
  if (!room(p, end, 2)) return nullptr;
  // The unsigned casts stop a byte of 80 hex or more from turning negative. The bytes 01 2C give
  // 256 + 44 = 300.
  if (out) *out = ((unsigned char)p[0] << 8) | (unsigned char)p[1];
  return p + 2;
}

const char *storage_unpack_int4(const char *p, const char *end, int *out) {
  int32_t v = 0;
  p = get<int32_t>(p, end, &v);
  if (p && out) *out = v;
  return p;
}

const char *storage_unpack_int8(const char *p, const char *end, int64_t *out) {
  return get<int64_t>(p, end, out);
}

const char *storage_unpack_time_t(const char *p, const char *end, time_t *out) {
  int64_t v = 0;
  p = get<int64_t>(p, end, &v);
  if (p && out) *out = (time_t)v;
  return p;
}

const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *out) {
  int32_t v = 0;
  // Stored in four bytes although suseconds_t may be wider; reading its full size would run into
  // the next field.
  p = get<int32_t>(p, end, &v);
  if (p && out) *out = (suseconds_t)v;
  return p;
}

const char *storage_unpackbuf(const char *p, const char *end, slice_t *out) {
  int32_t len = 0;
  p = get<int32_t>(p, end, &len);
  if (!p || len < 0 || !room(p, end, (size_t)len)) return nullptr;
  // The slice points into the input bytes and is valid only as long as they are. A length of 0 is
  // accepted and gives an empty slice.
  if (out) slice_set(out, p, (uint32_t)len);
  return p + len;
}

const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *out) {
  slice_t s = {0, nullptr};
  p = storage_unpackbuf(p, end, &s);
  if (p && out) vbuf_set_slice(out, s);
  return p;
}

const char *storage_unpack_vbuf_64k(const char *p, const char *end, vbuf_t *out) {
  int len = 0;
  p = storage_unpack_int2(p, end, &len);
  if (!p || !room(p, end, (size_t)len)) return nullptr;
  if (out) vbuf_set_slice(out, slice_t{(uint32_t)len, p});
  return p + len;
}

const char *storage_unpack_vbufp_64k(const char *p, const char *end, vbuf_t **outp) {
  if (!outp) return storage_unpack_vbuf_64k(p, end, nullptr);
  int len = 0;
  const char *q = storage_unpack_int2(p, end, &len);
  // The whole field is checked before a buffer is created, so a truncated one allocates nothing.
  // The last call starts again from p because it reads the length itself.
  if (!q || !room(q, end, (size_t)len)) return nullptr;
  if (!*outp) *outp = vbuf_create(len, 0);
  return storage_unpack_vbuf_64k(p, end, *outp);
}

const char *storage_extractoption(const char *p, const char *end, ozm_option_t **out) {
  // Cleared first, so the caller finds null after any of the failure returns below.
  if (out) *out = nullptr;
  int key = 0;
  p = storage_getfieldkey(p, end, &key);
  if (!p || !room(p, end, 1)) return nullptr;
  int type = (unsigned char)*p++;
  ozm_option_t *opt = nullptr;
  switch (type) {
    case OZM_TYPE_INT: {
      int32_t v;
      if (!(p = get<int32_t>(p, end, &v))) return nullptr;
      opt = ozm_option_create_int(key, v);
      break;
    }
    case OZM_TYPE_TIME:
    case OZM_TYPE_INT64: {
      int64_t v;
      if (!(p = get<int64_t>(p, end, &v))) return nullptr;
      // Both types share the eight-byte form; only the kind of option that is built differs.
      opt = type == OZM_TYPE_TIME ? ozm_option_create_time(key, (time_t)v)
                                  : ozm_option_create_int64(key, v);
      break;
    }
    case OZM_TYPE_STRING: {
      slice_t s;
      if (!(p = storage_unpackbuf(p, end, &s))) return nullptr;
      opt = ozm_option_create_string(key, s.ptr, (int)s.len);
      break;
    }
    default:
      xlog(XLOG_INFO, "%s: unknown value type %d\n", __func__, type);
      return nullptr;
  }
  // A caller that passes no out pointer only wants to move past the option, so the one built here
  // is freed at once.
  if (out)
    *out = opt;
  else
    ozm_option_free(opt);
  return p;
}
