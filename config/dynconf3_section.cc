// Section records of a configuration object: creation, value lists, release, and the INHERIT walks
// that are resolved once while the object is built.
//
// A section owns its value lists (one pbuf_t of conf_value_t per keyword id that has values) and its
// walk array. Nothing here locks: the object belongs to the thread that builds or frees it.
#include <stdlib.h>

#include <unordered_set>

#include "base/log.h"
#include "config/dynconf3_int.h"

namespace {

void free_value_list(void *list) { pbuf_free(static_cast<pbuf_t *>(list)); }

}  // namespace

void dc3_value_free(void *item) {
  conf_value_t *value = static_cast<conf_value_t *>(item);
  if (value == nullptr) return;
  vbuf_freeptr(&value->string_value);
  if (value->url_value != nullptr) refcounter_free(value->url_value);
  free(value);
}

void dc3_section_init(conf_section_t *section, dynconf3_t *conf, conf_section_no_t section_no,
                      slice_t name) {
  section->flags = 0;
  section->conf = conf;
  section->section_no = section_no;
  pbuf_init(&section->values, 8, 0, free_value_list);
  vbuf_init_slice(&section->name, name);
  section->walk = nullptr;
  section->walk_len = 0;
}

conf_section_t *dc3_section_create(dynconf3_t *conf, conf_section_no_t section_no, slice_t name) {
  conf_section_t *section = static_cast<conf_section_t *>(calloc(1, sizeof(conf_section_t)));
  if (section == nullptr) return nullptr;
  dc3_section_init(section, conf, section_no, name);
  return section;
}

void dc3_section_destroy(conf_section_t *section) {
  if (section == nullptr) return;
  pbuf_destroy(&section->values);
  vbuf_freeptr(&section->name);
  free(section->walk);
  section->walk = nullptr;
  section->walk_len = 0;
}

conf_section_t *dc3_section_get_or_create(dynconf3_t *conf, conf_section_no_t section_no,
                                          slice_t name) {
  if (conf == nullptr || section_no <= CONF_SECTION_GENERAL || section_no >= CONF_SECTION_COUNT)
    return nullptr;
  auto &map = conf->section_map[section_no];
  auto it = map.find(std::string_view(name.ptr != nullptr ? name.ptr : "", name.len));
  if (it != map.end()) return it->second;
  conf_section_t *section = dc3_section_create(conf, section_no, name);
  if (section == nullptr) return nullptr;
  conf->sections[section_no].push_back(section);
  map.emplace(std::string_view(section->name.ptr, section->name.len), section);
  return section;
}

void dc3_section_append_value(conf_section_t *section, conf_name_t name, conf_value_t *value) {
  pbuf_t *list = static_cast<pbuf_t *>(pbuf_getat(&section->values, name));
  if (list == nullptr) {
    list = pbuf_create(1, 0, dc3_value_free);
    pbuf_putat(&section->values, name, list);
  }
  pbuf_append(list, value);
}

// Every connector section gets its walk: itself, its parent (the connector named by the first
// value of its own INHERIT), that one's parent ..., ending before a section already on the walk.
// A loop is reported once: the first walk that closes it logs the INHERIT value that closes it and
// marks every section on the loop.
void dc3_resolve_inheritance(dynconf3_t *conf) {
  if (conf == nullptr) return;
  for (conf_section_t *section : conf->sections[CONF_SECTION_CONNECTOR]) {
    std::vector<const conf_section_t *> walk{section};
    std::unordered_set<const conf_section_t *> seen{section};
    const conf_section_t *at = section;
    for (;;) {
      const conf_value_t *inherit = dc3_first_value(at, CONF_CONNECTOR_INHERIT);
      if (inherit == nullptr) break;
      const conf_section_t *parent = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR,
                                                           vbuf_tostring(&inherit->string_value));
      if (parent == nullptr) break;
      if (seen.count(parent) != 0) {
        if ((parent->flags & CONF_SECTION_INHERIT_LOOP) == 0) {
          xlog(XLOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n", "section_get_parent",
               vbuf_tostring(&inherit->string_value));
          // Mark the loop itself: the sections from the parent to the end of the walk.
          bool on_loop = false;
          for (const conf_section_t *s : walk) {
            if (s == parent) on_loop = true;
            if (on_loop) const_cast<conf_section_t *>(s)->flags |= CONF_SECTION_INHERIT_LOOP;
          }
        }
        break;
      }
      walk.push_back(parent);
      seen.insert(parent);
      at = parent;
    }
    section->walk = static_cast<const conf_section_t **>(calloc(walk.size(), sizeof(void *)));
    if (section->walk == nullptr) continue;
    for (size_t i = 0; i < walk.size(); i++) section->walk[i] = walk[i];
    section->walk_len = static_cast<int>(walk.size());
  }
}
