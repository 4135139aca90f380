// Option headers: an owned, unsorted array of options in which deleted options stay, marked.
//
// Lookups return the first match in header order. Writers that "replace" reuse the first option of
// the key, live or deleted, so that a header does not grow with every change of one value.
#include <stdlib.h>
#include <string.h>

#include "base/vbuftype.h"
#include "message/ozm.h"

namespace {

// Bit 0 of flags is the deleted mark. A null slot counts as not live, so callers can pass on what
// ozm_oh_at returned without a test of their own.
bool is_live(const ozm_option_t *opt) { return opt && !(opt->flags & 1); }

// Linear scan behind the single-option lookups. With any set the first option of the key is
// returned whatever its mark; otherwise want_deleted picks between the deleted and the live ones.
ozm_option_t *find(const ozm_oh_t *oh, int key, bool want_deleted, bool any) {
  if (!oh) return nullptr;
  int n = pbuf_size(&oh->options);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(oh, i);
    if (!opt || opt->key != key) continue;
    // A live option gives true != false when live ones are wanted; a deleted one gives false !=
    // true when deleted ones are wanted. Both cases match through the same test.
    if (any || is_live(opt) != want_deleted) return opt;
  }
  return nullptr;
}

// Takes ownership of opt: if the array cannot take it, it is freed here and null is returned. A
// null opt passes through as null, so callers can nest a create call without checking it first.
ozm_option_t *append(ozm_oh_t *oh, ozm_option_t *opt) {
  if (!opt) return nullptr;
  if (pbuf_append(&oh->options, opt) != 0) {
    ozm_option_free(opt);
    return nullptr;
  }
  return opt;
}

// The sort hands over addresses of array slots, hence the double indirection. A null slot sorts as
// key 0, ahead of the positive keys.
int cmp_key(const void *a, const void *b) {
  const ozm_option_t *x = *(ozm_option_t *const *)a;
  const ozm_option_t *y = *(ozm_option_t *const *)b;
  int kx = x ? x->key : 0, ky = y ? y->key : 0;
  return kx - ky;
}

}  // namespace

// For a new or embedded header: the old contents are overwritten, not released, so a header that
// still holds options has to go through ozm_oh_destroy first. Passing ozm_option_free to the pbuf
// makes the header the owner of its options.
void ozm_oh_init(ozm_oh_t *oh, int size) {
  if (!oh) return;
  memset(oh, 0, sizeof *oh);
  pbuf_init(&oh->options, size < 8 ? 8 : size, 0, ozm_option_free);
}

ozm_oh_t *ozm_options_alloc(int size) {
  if (size < 0) return nullptr;
  ozm_oh_t *oh = (ozm_oh_t *)malloc(sizeof(ozm_oh_t));
  if (oh) ozm_oh_init(oh, size);
  return oh;
}

void ozm_oh_clear(ozm_oh_t *oh) {
  if (oh) pbuf_clear(&oh->options);
}

// Releases the options but not the struct itself, for headers embedded in another object. Headers
// from ozm_options_alloc go to ozm_options_free, which does both.
void ozm_oh_destroy(ozm_oh_t *oh) {
  if (oh) pbuf_destroy(&oh->options);
}

void ozm_options_free(ozm_oh_t *oh) {
  if (!oh) return;
  ozm_oh_destroy(oh);
  free(oh);
}

void ozm_oh_free_ptr(ozm_oh_t **ohp) {
  if (!ohp) return;
  ozm_options_free(*ohp);
  *ohp = nullptr;
}

int ozm_oh_noptions(const ozm_oh_t *oh) { return oh ? pbuf_size(&oh->options) : 0; }

// With deletedok set, the first option of the key wins even if it is deleted and a live one
// follows: for a deleted and then a live option of one key, deletedok 1 returns the deleted one
// and 0 the live one.
ozm_option_t *ozm_option_getraw(const ozm_oh_t *oh, int key, int deletedok) {
  return find(oh, key, false, deletedok != 0);
}

ozm_option_t *ozm_option_get0(const ozm_oh_t *oh, int key) { return find(oh, key, false, false); }

ozm_option_t *ozm_oh_get_deleted(const ozm_oh_t *oh, int key) {
  return find(oh, key, true, false);
}

// The result points into the option itself, so it must not be used after that option is changed or
// freed. Null when the key has no live option.
const vbuf_t *ozm_oh_get_vbuf(const ozm_oh_t *oh, int key) {
  return ozm_option_get_vbuf(ozm_option_get0(oh, key));
}

const char *ozm_oh_get2(const ozm_oh_t *oh, int key, int *len) {
  return ozm_option_get2(ozm_option_get0(oh, key), len);
}

slice_t ozm_oh_get_slice(const ozm_oh_t *oh, int key) {
  return ozm_option_get_slice(ozm_option_get0(oh, key));
}

const char *ozm_oh_get(const ozm_oh_t *oh, int key) {
  return ozm_option_get(ozm_option_get0(oh, key));
}

// def is the answer when the option is absent or deleted, and also when its text holds no number.
int ozm_oh_getint(const ozm_oh_t *oh, int key, int def) {
  return ozm_option_getint(ozm_option_get0(oh, key), def);
}

int64_t ozm_oh_getint64(const ozm_oh_t *oh, int key, int64_t def) {
  return ozm_option_getint64(ozm_option_get0(oh, key), def);
}

time_t ozm_oh_gettime(const ozm_oh_t *oh, int key, time_t def) {
  return ozm_option_gettime(ozm_option_get0(oh, key), def);
}

// Collects the values of a key that occurs more than once. Entries are added behind what out
// already holds, and each is the address of an option's own vbuf, so they last only as long as the
// options in oh.
int ozm_option_getpbuf(const ozm_oh_t *oh, int key, pbuf_t *out) {
  if (!oh || !out) return 0;
  int count = 0, n = pbuf_size(&oh->options);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(oh, i);
    if (!is_live(opt) || opt->key != key) continue;
    if (pbuf_append(out, &opt->vbuf) == 0) count++;
  }
  return count;
}

// Ownership of opt passes in on every path: without a header it is freed here, so the caller must
// not touch it after the call unless it knows the append succeeded.
void ozm_oh_add0(ozm_oh_t *oh, ozm_option_t *opt) {
  if (!opt) return;
  if (!oh) {
    ozm_option_free(opt);
    return;
  }
  append(oh, opt);
}

ozm_option_t *ozm_option_add2(ozm_oh_t *oh, int key, const void *buf, int len) {
  if (!oh || key <= 0) return nullptr;
  if (len < 0) len = 0;
  // Custom text arrives as name=value and is repacked by the create function. Malformed text
  // yields null there, and append then adds nothing.
  if (key == OZM_KEY_CUSTOM_OPTION)
    return append(oh, ozm_option_create_custom_option((const char *)buf, len));
  return append(oh, ozm_option_create_string(key, buf, len));
}

ozm_option_t *ozm_option_add(ozm_oh_t *oh, int key, const char *text) {
  return ozm_option_add2(oh, key, text ? text : "", text ? (int)strlen(text) : 0);
}

ozm_option_t *ozm_option_addbuf(ozm_oh_t *oh, int key, const vbuf_t *value) {
  return ozm_option_add2(oh, key, value ? value->ptr : nullptr, (int)vbuf_length(value));
}

ozm_option_t *ozm_option_addint(ozm_oh_t *oh, int key, int value) {
  if (!oh || key <= 0) return nullptr;
  return append(oh, ozm_option_create_int(key, value));
}

ozm_option_t *ozm_option_addint64(ozm_oh_t *oh, int key, int64_t value) {
  if (!oh || key <= 0) return nullptr;
  return append(oh, ozm_option_create_int64(key, value));
}

ozm_option_t *ozm_option_addtime(ozm_oh_t *oh, int key, time_t value) {
  if (!oh || key <= 0) return nullptr;
  return append(oh, ozm_option_create_time(key, value));
}

// mktime reads the fields as local time and also normalizes the caller's struct in place.
ozm_option_t *ozm_option_addtm(ozm_oh_t *oh, int key, struct tm *tm) {
  if (!tm) return nullptr;
  return ozm_option_addtime(oh, key, mktime(tm));
}

// Marks every live option of the key, not just the first, since otherwise the next one would show
// up in lookups. The entries keep their place and can be reused by the replace functions.
void ozm_option_delete(ozm_oh_t *oh, int key) {
  if (!oh) return;
  int n = pbuf_size(&oh->options);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(oh, i);
    if (is_live(opt) && opt->key == key) ozm_option_setdeleted(opt, 1);
  }
}

void ozm_option_replace2(ozm_oh_t *oh, int key, const void *buf, int len) {
  if (!oh) return;
  ozm_option_t *opt = ozm_option_getraw(oh, key, 1);
  if (opt)
    ozm_option_setstring(opt, buf, len);
  else
    ozm_option_add2(oh, key, buf, len);
}

// Null and empty text differ: null deletes the option, "" keeps it live with an empty value.
void ozm_option_replace(ozm_oh_t *oh, int key, const char *text) {
  if (!text)
    ozm_option_delete(oh, key);
  else
    ozm_option_replace2(oh, key, text, (int)strlen(text));
}

void ozm_option_replace_vbuf(ozm_oh_t *oh, int key, const vbuf_t *value) {
  ozm_option_replace2(oh, key, value ? value->ptr : nullptr, (int)vbuf_length(value));
}

// The setter clears the deleted mark, so reusing a deleted option brings it back to life in its
// old position.
void ozm_option_replaceint(ozm_oh_t *oh, int key, int value) {
  if (!oh) return;
  ozm_option_t *opt = ozm_option_getraw(oh, key, 1);
  if (opt)
    ozm_option_setint(opt, value);
  else
    ozm_option_addint(oh, key, value);
}

void ozm_option_replaceint64(ozm_oh_t *oh, int key, int64_t value) {
  if (!oh) return;
  ozm_option_t *opt = ozm_option_getraw(oh, key, 1);
  if (opt)
    ozm_option_setint64(opt, value);
  else
    ozm_option_addint64(oh, key, value);
}

void ozm_option_replacetime(ozm_oh_t *oh, int key, time_t value) {
  if (!oh) return;
  ozm_option_t *opt = ozm_option_getraw(oh, key, 1);
  if (opt)
    ozm_option_settime(opt, value);
  else
    ozm_option_addtime(oh, key, value);
}

// Takes ownership of opt: it either joins the array or has its contents copied into the existing
// option and is then freed. Unlike the setters, this takes over state and deleted mark as they are
// in opt.
void ozm_oh_replace0(ozm_oh_t *oh, ozm_option_t *opt) {
  if (!opt) return;
  if (!oh) {
    ozm_option_free(opt);
    return;
  }
  ozm_option_t *old = ozm_option_getraw(oh, opt->key, 1);
  if (!old) {
    append(oh, opt);
    return;
  }
  // A vbuf may point into its own record, so the text is copied, never the record.
  old->valuetype = opt->valuetype;
  old->state = opt->state;
  old->flags = opt->flags;
  old->u = opt->u;
  vbuf_init(&old->vbuf);
  // An unset text stays unset in the old option instead of becoming an empty one.
  if (vbuf_value_set(&opt->vbuf)) vbuf_append2(&old->vbuf, opt->vbuf.ptr, (int)opt->vbuf.len);
  ozm_option_free(opt);
}

void ozm_oh_copy(const char *idtext, const ozm_oh_t *from, ozm_oh_t *to) {
  if (!to) return;
  // The new ID goes in before the copied options, so in an empty target it is found ahead of an ID
  // option that comes along from the source.
  ozm_option_add(to, OZM_KEY_ID, idtext);
  int n = ozm_oh_noptions(from);
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(from, i);
    if (is_live(opt) && opt->key > 0) append(to, ozm_option_dup(opt));
  }
}

void ozm_oh_sort(ozm_oh_t *oh) {
  if (oh) pbuf_sort(&oh->options, cmp_key);
}

// Deleted options keep their state. A later setter that changes a saved option moves it to
// UPDATED.
void ozm_oh_saved(ozm_oh_t *oh) {
  int n = ozm_oh_noptions(oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(oh, i);
    if (is_live(opt) && opt->key > 0) opt->state = OZM_STATE_SAVED;
  }
}

int ozm_oh_persisted(const ozm_oh_t *oh) { return oh ? (oh->flags & OZM_FLAG_PERSISTED) : 0; }
