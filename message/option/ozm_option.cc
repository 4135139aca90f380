// Single typed options: creation, setters with their state rules, readers and custom options.
//
// Invariant: vbuf always holds the value as text (set by every setter), so any option reads as text.
// An option owns its vbuf; an embedded option is released with ozm_option_clear.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <string>

#include "base/text/numparse.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647 with a 32-bit int.
int clamp_int(int64_t v) {
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return (int)v;
}

// Parse a decimal integer from the text; false when it holds no number.
bool text_to_int64(const vbuf_t *text, int64_t *out) {
  uint32_t len = vbuf_length(text);
  if (len == 0) return false;
  // Only NUM_NONE counts as failure; a number outside the int64 range is still accepted, with the
  // value num_parse stored.
  return num_parse(text->ptr, len, 10, INT64_MIN, INT64_MAX, out, nullptr) != NUM_NONE;
}

// Replace the option's text with n bytes (set, also when n is 0). When the bytes fit the store the
// text already has, they are written in place: this runs for every option a record unpacks.
void set_text(ozm_option_t *opt, const void *bytes, int n) {
  vbuf_t *v = &opt->vbuf;
  // The comparison is strict because the terminating zero needs a byte too: 7 bytes of text fit a
  // store of 8, 8 bytes do not.
  if (v->ptr && v->maxlen == 0 && (uint32_t)n < v->size) {
    // The source may overlap the option's own text, which memmove allows and memcpy does not.
    if (n) memmove(v->ptr, bytes, (size_t)n);
    v->ptr[n] = 0;
    v->len = (uint32_t)n;
    v->flags |= VBUF_SET;
    return;
  }
  vbuf_init(v);
  vbuf_append2(v, n ? bytes : "", n);
}

template <typename T>
void set_number_text(ozm_option_t *opt, T value) {
  // The longest value, INT64_MIN, takes 20 characters with its sign. to_chars writes no
  // terminating zero, so the length comes from res.ptr.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  set_text(opt, digits, (int)(res.ptr - digits));
}

// Goes through ozm_option_setstate, so an option that is still NEW is not turned into UPDATED.
void mark_changed(ozm_option_t *opt) { ozm_option_setstate(opt, OZM_STATE_UPDATED); }

}  // namespace

// Meant for raw memory: a text the option already owns would be lost, not released. The option
// starts out marked deleted and typed NONE; the first setter clears the mark, and the NONE type
// ensures that even a first value of 0 is not mistaken for an unchanged one.
void ozm_option_init(ozm_option_t *opt) {
  if (!opt) return;
  opt->valuetype = OZM_TYPE_NONE;
  opt->state = OZM_STATE_NEW;
  opt->flags = 1;
  opt->key = 0;
  opt->u.value64 = 0;
  vbuf_init0(&opt->vbuf);
}

void ozm_option_init_with_key(ozm_option_t *opt, int key) {
  ozm_option_init(opt);
  if (opt) opt->key = key;
}

ozm_option_t *ozm_option_create(int key) {
  ozm_option_t *opt = (ozm_option_t *)malloc(sizeof(ozm_option_t));
  if (opt) ozm_option_init_with_key(opt, key);
  return opt;
}

// No check after the create is needed, here or in the creators below: the setters ignore null, so
// a failed allocation simply returns null.
ozm_option_t *ozm_option_create_int(int key, int value) {
  ozm_option_t *opt = ozm_option_create(key);
  ozm_option_setint(opt, value);
  return opt;
}

ozm_option_t *ozm_option_create_int64(int key, int64_t value) {
  ozm_option_t *opt = ozm_option_create(key);
  ozm_option_setint64(opt, value);
  return opt;
}

ozm_option_t *ozm_option_create_time(int key, time_t value) {
  ozm_option_t *opt = ozm_option_create(key);
  ozm_option_settime(opt, value);
  return opt;
}

ozm_option_t *ozm_option_create_string(int key, const void *buf, int len) {
  ozm_option_t *opt = ozm_option_create(key);
  ozm_option_setstring(opt, buf, len);
  return opt;
}

// Takes a void pointer so that it can serve as the item release function of a pbuf. For heap
// options only; the text has to go before the record that holds it.
void ozm_option_free(void *item) {
  ozm_option_t *opt = (ozm_option_t *)item;
  if (!opt) return;
  ozm_option_clear(opt);
  free(opt);
}

void ozm_option_init_int(ozm_option_t *opt, int key, int value) {
  ozm_option_init_with_key(opt, key);
  ozm_option_setint(opt, value);
}

void ozm_option_init_time(ozm_option_t *opt, int key, time_t value) {
  ozm_option_init_with_key(opt, key);
  ozm_option_settime(opt, value);
}

void ozm_option_init_string(ozm_option_t *opt, int key, const void *buf, int len) {
  ozm_option_init_with_key(opt, key);
  ozm_option_setstring(opt, buf, len);
}

void ozm_option_init_vbuf(ozm_option_t *opt, int key, const vbuf_t *value) {
  ozm_option_init_with_key(opt, key);
  ozm_option_set_vbuf(opt, value);
}

// Copies key and value through the setters, so dest ends up live and NEW whatever mark and state
// src had; ozm_option_dup keeps both. A source typed NONE leaves dest with its key only, still
// marked deleted.
void ozm_option_init_from(ozm_option_t *dest, const ozm_option_t *src) {
  if (!dest) return;
  ozm_option_init_with_key(dest, src ? src->key : 0);
  if (!src) return;
  switch (src->valuetype) {
    case OZM_TYPE_INT: ozm_option_setint(dest, src->u.value); break;
    case OZM_TYPE_INT64: ozm_option_setint64(dest, src->u.value64); break;
    case OZM_TYPE_TIME: ozm_option_settime(dest, src->u.tm); break;
    case OZM_TYPE_STRING:
      ozm_option_setstring(dest, src->vbuf.ptr, (int)vbuf_length(&src->vbuf));
      break;
    default: break;
  }
}

// A change to a NEW option leaves it NEW, so the fact that it was never saved is not lost.
// Example: NEW, set to 5, stays NEW; after ozm_oh_saved it is SAVED; set to 6, it becomes UPDATED.
void ozm_option_setstate(ozm_option_t *opt, ozm_state_t state) {
  if (!opt) return;
  if (state == OZM_STATE_UPDATED && opt->state == OZM_STATE_NEW) return;
  opt->state = state;
}

void ozm_option_setint(ozm_option_t *opt, int value) {
  if (!opt) return;
  // Cleared before the comparison below, so that setting a deleted option to the value it already
  // has still revives it.
  opt->flags &= ~1u;
  // An unchanged value returns before mark_changed, so a SAVED option stays SAVED.
  if (opt->valuetype == OZM_TYPE_INT && opt->u.value == value) return;
  opt->valuetype = OZM_TYPE_INT;
  // Clears the whole union first, so no bytes of an earlier 64-bit value remain beside the
  // narrower int.
  opt->u.value64 = 0;
  opt->u.value = value;
  set_number_text<int>(opt, value);
  mark_changed(opt);
}

void ozm_option_setint64(ozm_option_t *opt, int64_t value) {
  if (!opt) return;
  opt->flags &= ~1u;
  // The type is part of the comparison: an INT option holding 5 that is set to the int64 value 5
  // counts as changed.
  if (opt->valuetype == OZM_TYPE_INT64 && opt->u.value64 == value) return;
  opt->valuetype = OZM_TYPE_INT64;
  opt->u.value64 = value;
  set_number_text(opt, value);
  mark_changed(opt);
}

void ozm_option_settime(ozm_option_t *opt, time_t value) {
  if (!opt) return;
  opt->flags &= ~1u;
  if (opt->valuetype == OZM_TYPE_TIME && opt->u.tm == value) return;
  opt->valuetype = OZM_TYPE_TIME;
  opt->u.tm = value;
  // The text form is the plain number, so 86400 reads as "86400" and not as a formatted time.
  set_number_text(opt, (int64_t)value);
  mark_changed(opt);
}

void ozm_option_setstring(ozm_option_t *opt, const void *buf, int len) {
  if (!opt) return;
  // A null buffer or a negative length sets an empty string; it does not clear the option.
  if (!buf || len < 0) len = 0;
  opt->flags &= ~1u;
  // vbuf_value_set separates an unset text from an empty one. memcmp is skipped at length 0, where
  // buf may be null.
  if (opt->valuetype == OZM_TYPE_STRING && vbuf_value_set(&opt->vbuf) &&
      opt->vbuf.len == (uint32_t)len && (len == 0 || memcmp(opt->vbuf.ptr, buf, len) == 0))
    return;
  opt->valuetype = OZM_TYPE_STRING;
  opt->u.value64 = 0;
  set_text(opt, buf, len);
  mark_changed(opt);
}

void ozm_option_set_vbuf(ozm_option_t *opt, const vbuf_t *value) {
  ozm_option_setstring(opt, value ? value->ptr : nullptr, (int)vbuf_length(value));
}

void ozm_option_set_slice(ozm_option_t *opt, slice_t value) {
  ozm_option_setstring(opt, value.ptr, (int)value.len);
}

// Touches only the mark. Value, text and state stay, so clearing the flag again restores the
// option as it was.
void ozm_option_setdeleted(ozm_option_t *opt, int flag) {
  if (!opt) return;
  if (flag)
    opt->flags |= 1;
  else
    opt->flags &= ~1u;
}

// Full copy with its own text buffer, including state and deleted mark. Null on a null source or a
// failed allocation.
ozm_option_t *ozm_option_dup(const ozm_option_t *opt) {
  if (!opt) return nullptr;
  ozm_option_t *copy = ozm_option_create(opt->key);
  if (!copy) return nullptr;
  copy->valuetype = opt->valuetype;
  copy->state = opt->state;
  copy->flags = opt->flags;
  copy->u = opt->u;
  if (vbuf_value_set(&opt->vbuf)) vbuf_append2(&copy->vbuf, opt->vbuf.ptr, (int)opt->vbuf.len);
  return copy;
}

// ---- readers ----

static bool live(const ozm_option_t *opt) {
  // Stricter than the test for headers: an option without a value type also reads as absent, even
  // when its deleted mark is clear.
  return opt && !(opt->flags & 1) && opt->valuetype != OZM_TYPE_NONE;
}

const vbuf_t *ozm_option_get_vbuf(const ozm_option_t *opt) {
  return live(opt) ? &opt->vbuf : nullptr;
}

slice_t ozm_option_get_slice(const ozm_option_t *opt) {
  slice_t s = {0, nullptr};
  if (live(opt)) s = slice_from_vbuf(&opt->vbuf);
  return s;
}

const char *ozm_option_get2(const ozm_option_t *opt, int *len) {
  if (!live(opt)) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = (int)vbuf_length(&opt->vbuf);
  return vbuf_notnull(&opt->vbuf);
}

const char *ozm_option_get(const ozm_option_t *opt) { return ozm_option_get2(opt, nullptr); }

// Converts from whichever type is stored. A STRING "3000000000" is parsed and clamped to
// 2147483647, while "abc" gives def.
int ozm_option_getint(const ozm_option_t *opt, int def) {
  if (!live(opt)) return def;
  switch (opt->valuetype) {
    case OZM_TYPE_INT: return opt->u.value;
    case OZM_TYPE_TIME: return (int)opt->u.tm;
    case OZM_TYPE_INT64: return clamp_int(opt->u.value64);
    case OZM_TYPE_STRING: {
      int64_t v;
      return text_to_int64(&opt->vbuf, &v) ? clamp_int(v) : def;
    }
    default: return def;
  }
}

int64_t ozm_option_getint64(const ozm_option_t *opt, int64_t def) {
  if (!live(opt)) return def;
  switch (opt->valuetype) {
    case OZM_TYPE_INT: return opt->u.value;
    case OZM_TYPE_TIME: return (int64_t)opt->u.tm;
    case OZM_TYPE_INT64: return opt->u.value64;
    case OZM_TYPE_STRING: {
      int64_t v;
      return text_to_int64(&opt->vbuf, &v) ? v : def;
    }
    default: return def;
  }
}

time_t ozm_option_gettime(const ozm_option_t *opt, time_t def) {
  return (time_t)ozm_option_getint64(opt, (int64_t)def);
}

// ---- custom options: one length byte, the name, the value ----

ozm_option_t *ozm_option_create_custom_option(const char *text, int len) {
  // The shortest text accepted has three bytes, such as "a=b"; "a=" is refused.
  if (!text || len <= 2) return nullptr;
  // The first '=' splits the text, so the value may itself contain more of them.
  const char *eq = (const char *)memchr(text, '=', len);
  if (!eq) return nullptr;
  int namelen = (int)(eq - text);
  if (namelen > OZM_CUSTOM_NAME_MAX) return nullptr;
  std::string packed;
  packed.reserve(len);
  // The length byte takes the place of the '=', so the packed size equals len: "color=red" becomes
  // the byte 5, "color" and "red", 9 bytes in all.
  packed.push_back((char)namelen);
  packed.append(text, namelen);
  packed.append(eq + 1, len - namelen - 1);
  return ozm_option_create_string(OZM_KEY_CUSTOM_OPTION, packed.data(), (int)packed.size());
}

// Splits the packed form without copying: name and value point into the option's text and last no
// longer than it does. Either output may be null. Returns -1 for a null, deleted or non-custom
// option.
int ozm_option_custom_parts(const ozm_option_t *opt, slice_t *name, slice_t *value) {
  slice_t all = ozm_option_get_slice(opt);
  if (!opt || opt->key != OZM_KEY_CUSTOM_OPTION || all.len < 1) return -1;
  // Read as unsigned so that a length above 127 does not turn negative.
  uint32_t namelen = (unsigned char)all.ptr[0];
  // Keeps the name inside the text before any pointer is formed. With 9 bytes and a name of 5, the
  // value gets 9 - 1 - 5 = 3 bytes.
  if (namelen + 1 > all.len) return -1;
  if (name) slice_set(name, all.ptr + 1, namelen);
  if (value) slice_set(value, all.ptr + 1 + namelen, all.len - 1 - namelen);
  return 0;
}
