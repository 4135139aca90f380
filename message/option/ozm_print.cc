// Printed forms of options: the single-option printer and the PDU-dump printers of the drivers.
//
// While password hiding is on, PASSWORD (23) prints as "*" in every one of these forms.
#include <string.h>

#include "base/vbuftype.h"
#include "config/confmask.h"
#include "message/ozm.h"


namespace {

// Tested ahead of every format choice below, so no flag or field list can bring the password out
// while hiding is on.
bool hidden(int key) { return key == OZM_KEY_PASSWORD && hide_passwords; }

// Writes "name: value" for MIME and name=value with a URL-encoded value otherwise. An option that
// does not split into parts is written as its raw text.
void append_custom(vbuf_t *out, const ozm_option_t *opt, bool for_mime) {
  slice_t name, value;
  if (ozm_option_custom_parts(opt, &name, &value) != 0) {
    vbuf_appendbuf(out, &opt->vbuf);
    return;
  }
  vbuf_append_slice(out, name);
  if (for_mime) {
    vbuf_append2(out, ": ", 2);
    vbuf_append_slice(out, value);
  } else {
    vbuf_appendbyte(out, '=');
    vbuf_appendurldata2(out, value.ptr, (int)value.len);
  }
}

// The list ends at -1; a null list matches nothing.
bool in_list(const int *list, int key) {
  if (!list) return false;
  for (; *list != -1; list++)
    if (*list == key) return true;
  return false;
}

}  // namespace

// The first matching flag wins, in the order hex, URL, CDATA. The deleted mark is not looked at
// here, so callers filter deleted options themselves.
void ozm_option_print(const ozm_option_t *opt, vbuf_t *out, unsigned flags) {
  if (!opt || !out) return;
  const char *p = vbuf_notnull(&opt->vbuf);
  int len = (int)vbuf_length(&opt->vbuf);
  if (hidden(opt->key))
    vbuf_appendbyte(out, '*');
  else if (flags & OZM_FLAG_HEX)
    vbuf_appendhex2(out, p, len);
  else if (flags & OZM_FLAG_URLENCODED)
    vbuf_appendurldata2(out, p, len);
  else if (flags & OZM_FLAG_CDATAENCODED)
    vbuf_appendcdata2(out, p, len);
  else if (!(flags & OZM_FLAG_CUSTOM_OPTION))
    vbuf_append2(out, p, len);
  else
    append_custom(out, opt, flags & OZM_FLAG_CUSTOM_OPTION_FOR_MIME);
}

// Returns 1 when the key has no name, printed as "?900:" for key 900. The PDU printers use that
// result to switch an unknown field to hex.
int ozm_print_fieldname(vbuf_t *out, int key, ozm_get_name_t get_name) {
  const char *name = get_name ? get_name(key) : nullptr;
  if (name) {
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    return 0;
  }
  vbuf_appendbyte(out, '?');
  vbuf_appendint(out, key);
  vbuf_appendbyte(out, ':');
  return 1;
}

void ozm_print(const ozm_oh_t *oh, vbuf_t *out, ozm_get_name_t get_name, const int *binaryfields) {
  if (!out) return;
  int n = ozm_oh_noptions(oh);
  vbuf_ensure(out, 40 * n);
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(oh, i);
    if (!opt || ozm_option_isdeleted(opt) || opt->key <= 0) continue;
    // The separator depends on what out already holds, so the dump can follow earlier text and
    // does not begin with a space in an empty buffer.
    if (vbuf_length(out) > 0) vbuf_appendbyte(out, ' ');
    int unknown = ozm_print_fieldname(out, opt->key, get_name);
    if (hidden(opt->key))
      vbuf_appendbyte(out, '*');
    else if (opt->key == OZM_KEY_CUSTOM_OPTION)
      append_custom(out, opt, false);
    else if (unknown || in_list(binaryfields, opt->key))
      vbuf_append_vbuf_hex(out, &opt->vbuf);
    else
      vbuf_appendbuf(out, &opt->vbuf);
  }
}

void ozm_print_int(vbuf_t *out, int value, int key, ozm_get_name_t get_name) {
  if (!out) return;
  vbuf_appendbyte(out, ' ');
  ozm_print_fieldname(out, key, get_name);
  if (hidden(key))
    vbuf_appendbyte(out, '*');
  else
    vbuf_appendint(out, value);
}

void ozm_print_vbuf(vbuf_t *out, const vbuf_t *value, int key, ozm_get_name_t get_name,
                    unsigned flags) {
  // An empty value prints nothing at all, not even its field name.
  if (!out || vbuf_length(value) == 0) return;
  vbuf_appendbyte(out, ' ');
  int unknown = ozm_print_fieldname(out, key, get_name);
  // OZM_FLAG_HIDE masks a value under any key, whatever the password setting.
  if ((flags & OZM_FLAG_HIDE) || hidden(key))
    vbuf_appendbyte(out, '*');
  else if (unknown || (flags & OZM_FLAG_HEX))
    vbuf_append_vbuf_hex(out, value);
  else
    vbuf_appendbuf(out, value);
}
