// The shared part of the key groups: the log line helper, value access, and the appliers of the
// tables of plain keys (flag bits, integers, texts, option texts).
#include <stdarg.h>
#include <stdio.h>

#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "connector/core/core.h"
#include "connector/core/options.h"

namespace {

// Gives the key groups their common tools: logging, fetching values and walking tables of plain
// keys. The appliers combine a row's key, limits and target member with the connector in info and
// leave the checks to the connector_set_ functions. Fetched single texts land in info->vbuf, which
// the next fetch overwrites, while value lists are new objects that belong to the caller.
void value_free(void *value) { vbuf_destroy(static_cast<vbuf_t *>(value)); }

}  // namespace

// Works with a null info or connector by writing to the general log. With a connector, the line is
// formatted first and cut at 2047 characters.
void keys_log(const creation_t *info, int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  connector_t *c = info != nullptr ? info->connector : nullptr;
  if (c == nullptr) {
    vxlog(level, format, ap);
  } else {
    char buf[2048];
    vsnprintf(buf, sizeof buf, format, ap);
    // Passing the finished line through "%s" keeps percent signs from configured values from being
    // read as format directives.
    cc_log(c->dummychild, level, "%s", buf);
  }
  va_end(ap);
}

bool keys_present(const conf_section_t *section, conf_name_t key) {
  return dynconf3_section_get_string_ref(section, key) != nullptr;
}

// Returns nonzero for a key that is present, even with an empty text; FORCE_VP depends on that
// difference.
int keys_text(const conf_section_t *section, creation_t *info, conf_name_t key) {
  int found = 0;
  dynconf3_section_get_string_value_or_empty(section, key, info->vbuf, &found);
  return found;
}

// Returns null both for a missing key and for an empty list, so callers need one test. A non-null
// list has to be freed with pbuf_free, which destroys its values through value_free.
pbuf_t *keys_values(const conf_section_t *section, conf_name_t key) {
  if (!keys_present(section, key)) return nullptr;
  pbuf_t *values = pbuf_create(4, 4, value_free);
  dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
  if (pbuf_size(values) == 0) pbuf_free_ptr(&values);
  return values;
}

void keys_apply_flags(const conf_section_t *section, creation_t *info, const keys_flag_row_t *rows,
                      size_t n) {
  connector_t *c = info->connector;
  // Indexed by the row's word, which must be 0, 1 or 2.
  int *words[3] = {&c->flags, &c->flags2, &c->flags3};
  for (size_t i = 0; i < n; i++)
    connector_set_flag2(section, info, rows[i].key, rows[i].inout, rows[i].protomask,
                        words[rows[i].word], (int)rows[i].bit);
}

void keys_apply_ints(const conf_section_t *section, creation_t *info, const keys_int_row_t *rows,
                     size_t n) {
  for (size_t i = 0; i < n; i++)
    connector_set_int2(section, info, rows[i].key, rows[i].inout, rows[i].protomask,
                       &(info->connector->*rows[i].field));
}

void keys_apply_texts(const conf_section_t *section, creation_t *info, const keys_text_row_t *rows,
                      size_t n) {
  for (size_t i = 0; i < n; i++)
    connector_set_vbuf2(section, info, rows[i].key, rows[i].inout, rows[i].protomask,
                        &(info->connector->*rows[i].field));
}

void keys_apply_options(const conf_section_t *section, creation_t *info,
                        const keys_option_row_t *rows, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (rows[i].inout == 0 && rows[i].protomask == 0)
      connector_set_option(section, info, rows[i].key, rows[i].option);
    else
      connector_set_option2(section, info, rows[i].key, rows[i].inout, rows[i].protomask,
                            rows[i].option);
  }
}

// Uses just the key and the option of a row; its direction and protocol members are ignored.
void keys_apply_foptions(const conf_section_t *section, creation_t *info,
                         const keys_option_row_t *rows, size_t n) {
  for (size_t i = 0; i < n; i++) connector_set_foption(section, info, rows[i].key, rows[i].option);
}
