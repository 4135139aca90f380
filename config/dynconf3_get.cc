// Typed getters, INHERIT-aware section getters and the walks over sections and values.
//
// Objects are immutable once built, so none of these takes a lock on an object. The getters called
// without an object reach the current configuration through its reference counter: a reference is
// taken, the value copied out, the reference released. The general integer getter without an
// object answers from the per-keyword cache of the current generation (dynconf3_cache.cc) once a
// keyword has been looked up: no lock on the road.
#include <new>

#include "base/log.h"
#include "base/mutex.h"
#include "config/dynconf3.h"
#include "config/dynconf3_int.h"

// Answers questions about a configuration: single values by keyword, lists of values, sections by
// name, and callbacks over sections and values. Given an object, a getter reads its lists and
// returns a plain value, a copy or a pointer into the object. Code that needs the current object
// instead holds it through CurrentRef until the result is copied or the walk is over. Section
// getters that honour INHERIT use the walk array resolved while the object was built. An unset
// keyword yields the caller's default, an empty text or null.
refcounter_t *dc3_current_counter(void);

namespace {

// The current object with a reference, released when the holder goes.
class CurrentRef {
 public:
  // The call belongs in the body: in an initialiser list it would run before conf_'s own
  // initialiser, which would then overwrite the pointer just stored with null.
  CurrentRef() { ref_ = refcounter_get(dc3_current_counter(), reinterpret_cast<void **>(&conf_)); }
  ~CurrentRef() { refobj_release(ref_); }
  // A copy would release the same reference a second time.
  CurrentRef(const CurrentRef &) = delete;
  CurrentRef &operator=(const CurrentRef &) = delete;
  const dynconf3_t *get() const { return ref_ != nullptr ? conf_ : nullptr; }

 private:
  refobj_t *ref_ = nullptr;
  dynconf3_t *conf_ = nullptr;
};

// The first value of a keyword along the section's INHERIT walk.
const conf_value_t *inherited_value(const conf_section_t *section, conf_name_t name) {
  // The walk starts with the section itself, so its own value wins over a parent's, and a nearer
  // parent's over a farther one's. Without a walk array only the section's own values are
  // consulted.
  if (section == nullptr) return nullptr;
  if (section->walk == nullptr) return dc3_first_value(section, name);
  for (int i = 0; i < section->walk_len; i++) {
    const conf_value_t *value = dc3_first_value(section->walk[i], name);
    if (value != nullptr) return value;
  }
  return nullptr;
}

// Converts each value's text to the wanted type and appends the result to dest. A type other than
// ADDRESS or STRING appends nothing.
void append_converted(const pbuf_t *list, conf_type_t wanted, pbuf_t *dest) {
  if (list == nullptr) return;
  for (int i = 0; i < list->used; i++) {
    const conf_value_t *value = static_cast<const conf_value_t *>(list->ptr[i]);
    if (value == nullptr) continue;
    if (wanted == CONF_TYPE_ADDRESS) {
      void *url = dc3_url_create(&value->string_value);
      // A text that yields no URL is skipped, so dest may gain fewer items than the list holds.
      if (url != nullptr) pbuf_append(dest, url);
    } else if (wanted == CONF_TYPE_STRING) {
      pbuf_append(dest, vbuf_dup(&value->string_value));
    }
  }
}

void set_text(vbuf_t *out, const conf_value_t *value) {
  vbuf_init(out);
  if (value != nullptr) vbuf_appendbuf(out, &value->string_value);
}

}  // namespace

// ---- general options ----

long dynconf3_get_long_value(const dynconf3_t *conf, conf_name_t name, long defval) {
  // An explicit object bypasses the cache, whose slots carry no object identity and describe the
  // current configuration only.
  if (conf != nullptr) {
    const conf_value_t *value = dc3_first_value(&conf->general, name);
    return value != nullptr ? static_cast<long>(value->long_value) : defval;
  }
  // The generation is read before the reference is taken (see dynconf3_cache.cc).
  const uint64_t gen = dc3_cache_generation();
  long cached = 0;
  int set = 0;
  // A cached "not set" is a hit too. The default is not stored, so for an unset keyword a call
  // with default 5 gets 5 and the next with default 0 gets 0 from the same slot.
  if (dc3_cache_find(name, gen, &cached, &set)) return set ? cached : defval;
  CurrentRef current;
  if (current.get() == nullptr) return defval;
  const conf_value_t *value = dc3_first_value(&current.get()->general, name);
  // This runs while the reference is held, because value points into the object. If the generation
  // moved from 7 to 8 meanwhile, the slot is tagged for 7 and a reader at 8 misses it. A null
  // value is kept as "not set".
  dc3_cache_keep(name, gen, value);
  return value != nullptr ? static_cast<long>(value->long_value) : defval;
}

// Takes a reference on each call without an object, since the cache slots hold integers only.
double dynconf3_get_float_value(const dynconf3_t *conf, conf_name_t name, double defval) {
  if (conf != nullptr) {
    const conf_value_t *value = dc3_first_value(&conf->general, name);
    return value != nullptr ? value->float_value : defval;
  }
  CurrentRef current;
  if (current.get() == nullptr) return defval;
  const conf_value_t *value = dc3_first_value(&current.get()->general, name);
  // The result is computed before current is destroyed, so the object is still referenced when the
  // value is read.
  return value != nullptr ? value->float_value : defval;
}

// A null conf gives an empty text here; unlike the integer and float getters, it does not fall
// back to the current configuration.
void dynconf3_get_vbuf(const dynconf3_t *conf, conf_name_t name, vbuf_t *out) {
  if (out == nullptr) return;
  vbuf_init(out);
  if (conf == nullptr) return;
  set_text(out, dc3_first_value(&conf->general, name));
}

// Returns 1 when the keyword is set, even to an empty text, and 0 when it is unset, out is null or
// there is no current object.
int dynconf3_get_current_vbuf(conf_name_t name, vbuf_t *out) {
  if (out == nullptr) return 0;
  vbuf_init(out);
  CurrentRef current;
  if (current.get() == nullptr) return 0;
  const conf_value_t *value = dc3_first_value(&current.get()->general, name);
  set_text(out, value);
  return value != nullptr;
}

// The counter still belongs to the value and is freed with it in dc3_value_free. No reference is
// taken here, so the caller must keep conf alive while using it. Null means either an unset
// keyword or a value without a URL.
refcounter_t *dynconf3_get_url_value(const dynconf3_t *conf, conf_name_t name) {
  if (conf == nullptr) return nullptr;
  const conf_value_t *value = dc3_first_value(&conf->general, name);
  return value != nullptr ? value->url_value : nullptr;
}

void dynconf3_append_pbuf(const dynconf3_t *conf, conf_name_t name, conf_type_t wanted,
                          pbuf_t *dest) {
  if (conf == nullptr || dest == nullptr) return;
  append_converted(dc3_value_list(&conf->general, name), wanted, dest);
}

// ---- section values ----

long dynconf3_section_get_long_value_without_inheritance(const conf_section_t *section,
                                                         conf_name_t name, long defval) {
  // Reads the section's own list and ignores the walk, so a value set only in a parent gives
  // defval.
  const conf_value_t *value = dc3_first_value(section, name);
  return value != nullptr ? static_cast<long>(value->long_value) : defval;
}

long dynconf3_section_get_long_value_or_empty(const conf_section_t *section, conf_name_t name,
                                              long defval, int *found) {
  // Cleared first so that each return leaves it defined. It separates a configured 0 from a
  // default of 0, which the return value alone cannot.
  if (found != nullptr) *found = 0;
  const conf_value_t *value = inherited_value(section, name);
  if (value == nullptr) return defval;
  if (found != nullptr) *found = 1;
  return static_cast<long>(value->long_value);
}

long dynconf3_section_get_long_value(const conf_section_t *section, conf_name_t name, long defval) {
  const conf_value_t *value = inherited_value(section, name);
  return value != nullptr ? static_cast<long>(value->long_value) : defval;
}

double dynconf3_section_get_float_value(const conf_section_t *section, conf_name_t name,
                                        double defval) {
  const conf_value_t *value = inherited_value(section, name);
  return value != nullptr ? value->float_value : defval;
}

void dynconf3_section_get_string_value_or_empty(const conf_section_t *section, conf_name_t name,
                                                vbuf_t *out, int *found) {
  if (found != nullptr) *found = 0;
  // With no buffer to fill, *found stays 0 even if the keyword is set.
  if (out == nullptr) return;
  const conf_value_t *value = inherited_value(section, name);
  set_text(out, value);
  if (value != nullptr && found != nullptr) *found = 1;
}

void dynconf3_section_get_vbuf(const conf_section_t *section, conf_name_t name, vbuf_t *out) {
  dynconf3_section_get_string_value_or_empty(section, name, out, nullptr);
}

void dynconf3_section_get_string_value_or(const conf_section_t *section, conf_name_t name,
                                          const vbuf_t *defval, vbuf_t *out) {
  if (out == nullptr) return;
  dynconf3_section_get_string_value_or_empty(section, name, out, nullptr);
  // The test is on length, not on whether the keyword is set. If a section sets an empty text and
  // its parent sets "abc", the walk stops at the section's own value and defval is used, not
  // "abc".
  if (vbuf_length(out) == 0 && vbuf_length(defval) > 0) vbuf_appendbuf(out, defval);
}

// Points into the section's value, so it must not be used after the object is released. Null means
// unset; a keyword set to an empty text gives a non-null pointer.
const vbuf_t *dynconf3_section_get_string_ref(const conf_section_t *section, conf_name_t name) {
  const conf_value_t *value = inherited_value(section, name);
  return value != nullptr ? &value->string_value : nullptr;
}

refcounter_t *dynconf3_section_get_url_value(const conf_section_t *section, conf_name_t name) {
  const conf_value_t *value = inherited_value(section, name);
  return value != nullptr ? value->url_value : nullptr;
}

void dynconf3_section_append_pbuf(const conf_section_t *section, conf_name_t name,
                                  conf_type_t wanted, pbuf_t *dest) {
  if (section == nullptr || dest == nullptr) return;
  if (section->walk == nullptr) {
    append_converted(dc3_value_list(section, name), wanted, dest);
    return;
  }
  // Gathers values from the whole walk instead of stopping at the first match, farthest ancestor
  // first. For a walk of A, its parent B and B's parent C, dest receives C's values, then B's,
  // then A's.
  for (int i = section->walk_len - 1; i >= 0; i--)
    append_converted(dc3_value_list(section->walk[i], name), wanted, dest);
}

// The slice views the section's own name without copying it, so it is valid only as long as the
// section.
slice_t dynconf3_section_name(const conf_section_t *section) {
  if (section == nullptr) return slice_t{0, nullptr};
  return slice_t{section->name.len, section->name.ptr};
}

// ---- lookup and walks ----

conf_section_t *dynconf3_find_section(const dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name) {
  // The general section is refused because it is a separate member of the object and is not
  // entered in the maps. Names match byte for byte, including case.
  if (conf == nullptr || name == nullptr || section_no <= CONF_SECTION_GENERAL ||
      section_no >= CONF_SECTION_COUNT)
    return nullptr;
  auto it = conf->section_map[section_no].find(std::string_view(name));
  return it != conf->section_map[section_no].end() ? it->second : nullptr;
}

conf_section_t *dynconf3_find_section_locked(const dynconf3_t *conf, conf_section_no_t section_no,
                                             const char *name) {
  return dynconf3_find_section(conf, section_no, name);
}

// The general type counts as 0 here, although dynconf3_foreach_section does visit it once.
int dynconf3_section_count(const dynconf3_t *conf, conf_section_no_t section_no) {
  if (conf == nullptr || section_no <= CONF_SECTION_GENERAL || section_no >= CONF_SECTION_COUNT)
    return 0;
  return static_cast<int>(conf->sections[section_no].size());
}

void dynconf3_foreach_section(const dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_func_foreach_section_t func, void *arg) {
  if (conf == nullptr || func == nullptr || section_no < CONF_SECTION_GENERAL ||
      section_no >= CONF_SECTION_COUNT)
    return;
  if (section_no == CONF_SECTION_GENERAL) {
    func(slice_from_str("general"), const_cast<conf_section_t *>(&conf->general), arg);
    return;
  }
  // The callback must not add sections of this type to the object: growing the vector would
  // invalidate this iteration.
  for (conf_section_t *section : conf->sections[section_no])
    func(dynconf3_section_name(section), section, arg);
}

void dynconf3_foreach_section_type(dynconf3_func_foreach_section_t func, void *arg) {
  if (func == nullptr) return;
  // One reference covers the whole walk, so all types come from the same object even if another
  // becomes current meanwhile. The callback must not keep section pointers beyond the walk without
  // a reference of its own.
  CurrentRef current;
  if (current.get() == nullptr) return;
  for (int type = 0; type < CONF_SECTION_COUNT; type++) {
    // The callback's arg is this structure, not the caller's arg, which travels inside it. It
    // lives for one pass of the loop, so its address must not be kept.
    dynconf3_foreach_section_type_t typearg{static_cast<conf_section_no_t>(type), arg};
    dynconf3_foreach_section(current.get(), static_cast<conf_section_no_t>(type), func, &typearg);
  }
}

void dynconf3_section_foreach_value(const conf_section_t *section,
                                    dynconf3_func_foreach_value_t func, void *arg) {
  if (section == nullptr || func == nullptr) return;
  // Starts at 1 because the list helpers treat ids of 0 and below as no keyword. Only the
  // section's own values are visited, in id order and then in the order they were appended;
  // inherited ones are not.
  for (int id = 1; id < section->values.used; id++) {
    const pbuf_t *list = dc3_value_list(section, id);
    if (list == nullptr) continue;
    // One info structure serves all values of a keyword and is gone after the last of them.
    conf_value_info_t info{static_cast<conf_name_t>(id),
                           dynconf3_get_entry(static_cast<conf_name_t>(id)), arg};
    for (int i = 0; i < list->used; i++) {
      const conf_value_t *value = static_cast<const conf_value_t *>(list->ptr[i]);
      if (value != nullptr) func(value, &info);
    }
  }
}
