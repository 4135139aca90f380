// Storing one API parameter in a postdata_t: the key names an OZM keyword (its registered name
// exactly, or its number in decimal, octal or hexadecimal); the few keywords the API server
// reads itself have fields of their own, every other parameter becomes an entry in order.
// Single-valued fields keep the last value given.
#include <stdint.h>

#include "base/text/gsmchar.h"
#include "base/text/numparse.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "web/postdata.h"
#include "web/postdata_int.h"

const ozm_kwh_t *postdata_keyword(const vbuf_t *key) {
  const char *k = vbuf_notnull(key);
  const int len = static_cast<int>(vbuf_length(key));
  if (k[0] >= '0' && k[0] <= '9') {
    int64_t n = 0;
    if (num_parse(k, static_cast<size_t>(len), 0, 1, INT32_MAX, &n, nullptr) != NUM_OK)
      return nullptr;
    return ozm_getkwhfromkey(static_cast<int>(n));
  }
  // ozm_getkwh falls back to reading the text as a number: take its entry only for the very name.
  const ozm_kwh_t *kwh = ozm_getkwh(len, k);
  if (kwh == nullptr || vbuf_cmp(&kwh->keyword_buf, slice_t{static_cast<uint32_t>(len), k}) != 0)
    return nullptr;
  return kwh;
}

namespace {

void set_field(vbuf_t *field, const char *value, int len) {
  vbuf_init(field);
  vbuf_append2(field, value, len);
}

void add_entry(postdata_t *pd, const ozm_kwh_t *kwh, const vbuf_t *key, const char *value,
               int len) {
  pdentry_t *e = pdentry_create();
  e->key = kwh;
  if (kwh == nullptr) vbuf_appendbuf(&e->keyname, key);
  vbuf_append2(&e->value, value, len);
  pbuf_append(pd->entries, e);
}

}  // namespace

void postdata_add(void *target, const vbuf_t *key, const char *value, int len) {
  auto *pd = static_cast<postdata_t *>(target);
  if (pd == nullptr || vbuf_length(key) == 0 || value == nullptr || len <= 0) return;
  const ozm_kwh_t *kwh = postdata_keyword(key);
  switch (kwh != nullptr ? kwh->key : 0) {
    case OZM_KEY_ID: set_field(&pd->id, value, len); break;
    case OZM_KEY_SOURCEADDR:
      vbuf_init(&pd->sourceaddr);
      conv_utf8_to_latin1(value, len, &pd->sourceaddr, '?');
      break;
    case OZM_KEY_DESTADDR:
      pbuf_append(pd->dests, vbuf_createbuf2(value, static_cast<uint32_t>(len)));
      break;
    case OZM_KEY_MESSAGE: set_field(&pd->message, value, len); break;
    case OZM_KEY_USERNAME: set_field(&pd->username, value, len); break;
    case OZM_KEY_PASSWORD: set_field(&pd->password, value, len); break;
    case OZM_KEY_MSGTYPE: {
      // Read as atoi reads it: the leading digits, 0 for none or out of range.
      int64_t n = 0;
      if (num_parse(value, static_cast<size_t>(len), 10, 0, UINT32_MAX, &n, nullptr) == NUM_RANGE)
        n = 0;
      pd->msgtype = static_cast<ozm_msgtype_t>(n);
      break;
    }
    case OZM_KEY_IMPERSONATED: set_field(&pd->impersonated, value, len); break;
    default: add_entry(pd, kwh, key, value, len); break;
  }
}
