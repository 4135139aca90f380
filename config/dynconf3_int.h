// The configuration module's private parts: the layout of a configuration object and the helpers
// shared by the parser, the registry, the getters and the value conversions.
//
// An object is built by one thread (under the configuration lock while files are parsed) and is
// read-only once dynconf3_new has returned it.
#ifndef KIV_CONFIG_DYNCONF3_INT_H
#define KIV_CONFIG_DYNCONF3_INT_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/dynconf3.h"

struct dynconf3_s {
  time_t activated_at = 0;
  // The general options as a section of type 0 named "general"; its values are the general lists.
  conf_section_t general{};
  // Per section type: sections in the order their names first occurred, and name lookup. The map's
  // keys view the names held by the sections.
  std::vector<conf_section_t *> sections[CONF_SECTION_COUNT];
  std::unordered_map<std::string_view, conf_section_t *> section_map[CONF_SECTION_COUNT];
  // Parser context: the section receiving values (null in the general context) and its type.
  conf_section_t *current_section = nullptr;
  conf_section_no_t current_type = CONF_SECTION_GENERAL;
  vbuf_t current_section_name{};
  // The file being read, for messages.
  std::string current_file;
};

// The first value of a keyword in the section itself, or null.
static inline const conf_value_t *dc3_first_value(const conf_section_t *section, int name) {
  if (section == nullptr || name <= 0 || name >= section->values.used) return nullptr;
  const pbuf_t *list = static_cast<const pbuf_t *>(section->values.ptr[name]);
  if (list == nullptr || list->used == 0) return nullptr;
  return static_cast<const conf_value_t *>(list->ptr[0]);
}

// The value list of a keyword in the section itself, or null.
static inline const pbuf_t *dc3_value_list(const conf_section_t *section, int name) {
  if (section == nullptr || name <= 0 || name >= section->values.used) return nullptr;
  return static_cast<const pbuf_t *>(section->values.ptr[name]);
}

// ---- section records (dynconf3_section.cc) ----

// A new empty section of an object; the caller adds it to the object's tables.
conf_section_t *dc3_section_create(dynconf3_t *conf, conf_section_no_t section_no, slice_t name);
void dc3_section_init(conf_section_t *section, dynconf3_t *conf, conf_section_no_t section_no,
                      slice_t name);
void dc3_section_destroy(conf_section_t *section);
// The section of that type and name, created and registered when absent.
conf_section_t *dc3_section_get_or_create(dynconf3_t *conf, conf_section_no_t section_no,
                                          slice_t name);
// Append a value to the keyword's list in the section (the list is created with the first value).
void dc3_section_append_value(conf_section_t *section, conf_name_t name, conf_value_t *value);
void dc3_value_free(void *value);

// Resolve the INHERIT walks of every connector section and report each loop once.
void dc3_resolve_inheritance(dynconf3_t *conf);

// ---- registry (confentries.cc) ----

// Fill the registry; called by dynconf3_init.
void dc3_init_tables(void);
void dc3_free_tables(void);
// The keyword id of a text in the context of a section type; CONF_NO_NAME when unknown. Applies the
// numbered-suffix rule ("ROUTE_1" is ROUTE).
conf_name_t dc3_get_name(conf_section_no_t section_no, std::string_view keyword);
// Every registered id of a section type, in id order (for the mandatory check).
const std::vector<conf_name_t> &dc3_section_ids(conf_section_no_t section_no);

// ---- the cache of general integer values (dynconf3_cache.cc) ----

// Advance the generation: every cached value is looked up again. Called whenever the current
// object, or the general values of an object, may have changed.
void dc3_cache_invalidate(void);
// The current generation; read it before taking a reference on the current object.
uint64_t dc3_cache_generation(void);
// 1 with *set and *value when the keyword's value was cached in generation gen, else 0.
int dc3_cache_find(conf_name_t name, uint64_t gen, long *value, int *set);
// Keep the keyword's value (null: not set) as read in generation gen.
void dc3_cache_keep(conf_name_t name, uint64_t gen, const conf_value_t *value);

// ---- values (dynconf3_value.cc) ----

// Add one keyword with its value (null: none) to the current context of the object being built.
// Returns 0 or -1, logging why.
int dc3_add_value(dynconf3_t *conf, std::string_view keyword, const std::string_view *value,
                  int from_env);

// ---- URLs of ADDRESS values (dynconf3_url.cc) ----

// A new url_t parsed from the text, or null when no URL can be built from it.
void *dc3_url_create(const vbuf_t *text);
void dc3_url_free(void *url);

// ---- names of the section types ----

extern const char *const dc3_section_words[CONF_SECTION_COUNT];

#endif  // KIV_CONFIG_DYNCONF3_INT_H
