// INTERIM request parameters and authorization until that code lands: form data is split into
// pairs without decoding, JSON is refused, parameters fill only the record's own fields, no
// Authorization header is understood and every caller is let through.
#include <initializer_list>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/xmalloc.h"
#include "web/postdata.h"

// Both lists are created with a function that frees their elements, so postdata_destroy only has
// to free the lists and the embedded buffers. Run this before postdata_add, which appends to dests
// without checking it.
void postdata_init(postdata_t *pd) {
  if (pd == nullptr) return;
  pd->msgtype = static_cast<ozm_msgtype_t>(1);
  pd->dests = pbuf_create(4, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  pd->entries = pbuf_create(8, 0, pdentry_free);
  for (vbuf_t *v : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                    &pd->impersonated})
    vbuf_init0(v);
}

void postdata_destroy(postdata_t *pd) {
  if (pd == nullptr) return;
  pbuf_free_ptr(&pd->dests);
  pbuf_free_ptr(&pd->entries);
  for (vbuf_t *v : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                    &pd->impersonated})
    vbuf_freeptr(v);
}

pdentry_t *pdentry_create(void) {
  auto *e = static_cast<pdentry_t *>(log_calloc(1, sizeof(pdentry_t), "pdentry"));
  vbuf_init0(&e->keyname);
  vbuf_init0(&e->value);
  return e;
}

// Takes a void pointer because it is also the element destructor of the entries list.
void pdentry_free(void *item) {
  auto *e = static_cast<pdentry_t *>(item);
  if (e == nullptr) return;
  vbuf_freeptr(&e->keyname);
  vbuf_freeptr(&e->value);
  zrt_free(e);
}

// Returns 0 only for a null text pointer; an empty text gives 1 without a call of add. The value
// handed to add points into text and has no terminator of its own, hence the length. "A=1&B&C="
// calls add for A with length 1 and for C with length 0, and skips B, which has no equals sign.
int postdata_parse(slice_t text, postdata_add_t add, void *target) {
  if (text.ptr == nullptr) return 0;
  vbuf_t key;
  vbuf_init0(&key);
  uint32_t start = 0;
  // The bound is inclusive so that the end of the text closes the last pair just as an ampersand
  // would.
  for (uint32_t i = 0; i <= text.len; ++i) {
    if (i < text.len && text.ptr[i] != '&') continue;
    // The first equals sign splits the pair, so "K=a=b" gives key K and the three-byte value
    // "a=b".
    const char *eq = static_cast<const char *>(memchr(text.ptr + start, '=', i - start));
    if (eq != nullptr && add != nullptr) {
      vbuf_init(&key);
      vbuf_append2(&key, text.ptr + start, static_cast<int>(eq - text.ptr - start));
      add(target, &key, eq + 1, static_cast<int>(text.ptr + i - eq - 1));
    }
    start = i + 1;
  }
  vbuf_freeptr(&key);
  return 1;
}

int postdata_parse_json(const char *, int, postdata_add_t, void *) { return 0; }

// Fits postdata_parse as its add callback, with target pointing to a postdata_t. Key names match
// in upper case only, and an empty value is dropped, so it never clears a field set earlier.
void postdata_add(void *target, const vbuf_t *key, const char *value, int len) {
  auto *pd = static_cast<postdata_t *>(target);
  if (pd == nullptr || vbuf_length(key) == 0 || value == nullptr || len <= 0) return;
  const char *k = vbuf_notnull(key);
  vbuf_t *field = nullptr;
  if (strcmp(k, "USERNAME") == 0) field = &pd->username;
  if (strcmp(k, "PASSWORD") == 0) field = &pd->password;
  if (strcmp(k, "MESSAGE") == 0) field = &pd->message;
  if (strcmp(k, "SOURCEADDR") == 0) field = &pd->sourceaddr;
  // Each DESTADDR adds one more destination, which the list then owns; the other keys hold a
  // single value.
  if (strcmp(k, "DESTADDR") == 0) {
    pbuf_append(pd->dests, vbuf_createbuf2(value, static_cast<uint32_t>(len)));
    return;
  }
  if (field == nullptr) return;
  // Starting the field afresh makes a repeated key replace the earlier value instead of extending
  // it.
  vbuf_init(field);
  vbuf_append2(field, value, len);
}

void http_parse_http_header_authorization(http_request_t *, slice_t) {}

int http_authorize(connectorchild_t *, http_request_t *, const vbuf_t *, const vbuf_t *,
                   const vbuf_t *, vbuf_t *, const char *) {
  return 0;
}
