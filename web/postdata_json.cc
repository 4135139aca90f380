// A JSON object of an API request split into parameters, over the json-parser library with its
// default settings. Member names are upper-cased; integers give their decimal text, strings are
// recoded from UTF-8 to ISO-8859-1 (UDH is then written as upper-case hexadecimal, two digits a
// byte), and members of any other type are skipped. MESSAGE stays UTF-8, and so does SOURCEADDR:
// postdata_add recodes it, and recoding it twice would read its Latin-1 bytes as UTF-8 and cut
// the sender at the first of them. A member selects these keywords as a form key does (by name
// or number).
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include <json-parser/json.h>

#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "web/postdata.h"
#include "web/postdata_int.h"

namespace {

struct JsonFree {
  void operator()(json_value *v) const { json_value_free(v); }
};

// The member's value as the parameter text into out; false for a type that gives none.
bool member_text(const vbuf_t *key, const json_value *v, vbuf_t *text, vbuf_t *latin1) {
  vbuf_init(text);
  if (v->type == json_integer) {
    char digits[24];
    const int n = snprintf(digits, sizeof digits, "%" PRId64, static_cast<int64_t>(v->u.integer));
    vbuf_append2(text, digits, n);
    return true;
  }
  if (v->type != json_string) return false;
  const char *s = v->u.string.ptr;
  const int len = static_cast<int>(v->u.string.length);
  const ozm_kwh_t *kwh = postdata_keyword(key);
  const int keyword = kwh != nullptr ? kwh->key : 0;
  if (keyword == OZM_KEY_MESSAGE || keyword == OZM_KEY_SOURCEADDR) {
    vbuf_append2(text, s, len);
    return true;
  }
  if (keyword != OZM_KEY_UDH) {
    conv_utf8_to_latin1(s, len, text, '?');
    return true;
  }
  vbuf_init(latin1);
  conv_utf8_to_latin1(s, len, latin1, '?');
  vbuf_appendhex2(text, vbuf_notnull(latin1), static_cast<int>(vbuf_length(latin1)));
  return true;
}

}  // namespace

int postdata_parse_json(const char *text, int len, postdata_add_t add, void *target) {
  if (text == nullptr || len < 0) return 0;
  json_settings settings;
  memset(&settings, 0, sizeof settings);
  char error[json_error_max];
  std::unique_ptr<json_value, JsonFree> root(
      json_parse_ex(&settings, text, static_cast<size_t>(len), error));
  if (root == nullptr || root->type != json_object) return 0;
  if (add == nullptr) return 1;
  vbuf_t key, value, latin1;
  vbuf_init0(&key);
  vbuf_init0(&value);
  vbuf_init0(&latin1);
  for (unsigned int i = 0; i < root->u.object.length; i++) {
    const json_object_entry &member = root->u.object.values[i];
    vbuf_init(&key);
    vbuf_append2(&key, member.name, static_cast<int>(member.name_length));
    vbuf_toupper(&key);
    if (!member_text(&key, member.value, &value, &latin1)) continue;
    add(target, &key, vbuf_notnull(&value), static_cast<int>(vbuf_length(&value)));
  }
  vbuf_freeptr(&key);
  vbuf_freeptr(&value);
  vbuf_freeptr(&latin1);
  return 1;
}
