// Number maps: integer codes to integers, integer pairs or texts, filled by code or from files.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "base/matcher.h"
#include "base/text/numparse.h"
#include "config/configreader.h"
#include "message/store/tcdriver.h"

namespace {

// Keeps maps from 32-bit codes to values in a Tokyo Cabinet memory map, each value being raw
// bytes: one integer, a pair, a text, or an integer followed by a text. map_read picks the pattern
// for the map's type and has config_read pass lines to read_map_line, which converts the groups
// and stores them through the same map_add functions that code can call. The getters check the
// size of a value, not the type of the map. The two walks at the end are separate: they serve maps
// whose values are pointers.
const char *const map_patterns[] = {
    "([0-9]+)\\s+([0-9]+)",                   // MAP_INT
    "([0-9]+)\\s+([0-9]+)(?:\\s+([0-9]+))?",  // MAP_INT_INT
    "([0-9]+)\\s+(.+)",                       // MAP_STRING
    "([0-9]+)\\s+([0-9]+)(?:\\s+(.+))?",      // MAP_INT_STRING
};

// The result points into the map, which still owns it, so the getters copy from it at once. A null
// map looks the same as a missing key.
const void *lookup(const map_t *map, int key, int *size) {
  if (map == nullptr || map->map == nullptr) return nullptr;
  int32_t k = key;
  return tcmapget(map->map, &k, sizeof k, size);
}

// The map copies key and value, so callers may pass locals. A key already there is overwritten:
// after `5 10` and `5 20`, key 5 gives 20.
void put(map_t *map, int key, const void *value, int size) {
  if (map == nullptr || map->map == nullptr) return;
  int32_t k = key;
  tcmapput(map->map, &k, sizeof k, value, size);
}

// The line context of one map_read.
struct read_ctx {
  map_t *map;
  regexp_matcher_t matcher;
};

// Group n of the last match; false when it did not take part.
bool group(read_ctx &ctx, int n, std::string_view *out) {
  const vbuf_t *result = matcher_result_vbuf(&ctx.matcher, n);
  // An empty group counts as absent, which is how an optional third column is told.
  if (vbuf_length(result) == 0) return false;
  *out = std::string_view(result->ptr, result->len);
  return true;
}

// A decimal number of the 32-bit range; false (with a warning) when it does not fit.
bool number(std::string_view digits, int32_t *out) {
  // The groups passed in hold digits alone, so range is the one failure tested for: 2147483647
  // passes, 2147483648 is refused.
  int64_t parsed = 0;
  if (num_parse(digits.data(), digits.size(), 10, INT32_MIN, INT32_MAX, &parsed, nullptr) ==
      NUM_RANGE) {
    std::string text(digits);
    xlog(XLOG_WARNING, "%s: number `%s' is out of range\n", "map_read", text.c_str());
    return false;
  }
  *out = static_cast<int32_t>(parsed);
  return true;
}

int read_map_line(void *arg, vbuf_t *line) {
  read_ctx &ctx = *static_cast<read_ctx *>(arg);
  // Three stands for the whole match plus groups 1 and 2.
  if (matcher_match2(&ctx.matcher, line->ptr, static_cast<int>(line->len)) < 3)
    return -1;  // fewer than the first two groups
  std::string_view key_text, second_text, third_text;
  group(ctx, 1, &key_text);
  group(ctx, 2, &second_text);
  bool has_third = group(ctx, 3, &third_text);
  // `second` stays 0 when the third column is missing, so the line `5 10` stores the pair 10 and
  // 0.
  int32_t key = 0, first = 0, second = 0;
  // Numbers are converted before anything is stored, so a line with one out of range adds no
  // entry.
  if (!number(key_text, &key)) return -1;
  switch (ctx.map->maptype) {
    case MAP_INT:
      if (!number(second_text, &first)) return -1;
      map_add(ctx.map, key, first);
      break;
    case MAP_INT_INT:
      if (!number(second_text, &first)) return -1;
      if (has_third && !number(third_text, &second)) return -1;
      map_add2(ctx.map, key, first, second);
      break;
    case MAP_STRING:
      map_add_string(ctx.map, key,
                     slice_t{static_cast<uint32_t>(second_text.size()), second_text.data()});
      break;
    case MAP_INT_STRING:
      if (!number(second_text, &first)) return -1;
      // Without a text the value is the four integer bytes alone, and map_get_int_string then
      // gives an empty text.
      map_add_int_string(ctx.map, key, first,
                         has_third ? slice_t{static_cast<uint32_t>(third_text.size()),
                                             third_text.data()}
                                   : slice_t{0, nullptr});
      break;
  }
  return 0;
}

}  // namespace

map_t *map_create(maptype_t maptype) {
  map_t *map = static_cast<map_t *>(calloc(1, sizeof(map_t)));
  if (map == nullptr) return nullptr;
  map->maptype = maptype;
  map->map = tcmapnew();
  return map;
}

void map_free(map_t *map) {
  if (map == nullptr) return;
  if (map->map != nullptr) tcmapdel(map->map);
  free(map);
}

void map_add(map_t *map, int key, int value) {
  int32_t v = value;
  put(map, key, &v, sizeof v);
}

void map_add2(map_t *map, int key, int first, int second) {
  two_ints_t v{first, second};
  put(map, key, &v, sizeof v);
}

void map_add_string(map_t *map, int key, slice_t text) {
  // A null pointer with length 0 stores an empty value, so map_get_string still returns 1 for the
  // key.
  put(map, key, text.ptr != nullptr ? text.ptr : "", static_cast<int>(text.len));
}

void map_add_int_string(map_t *map, int key, int value, slice_t text) {
  // Integer first, text right behind it without a terminator: 7 with `abc` takes 4 + 3 = 7 bytes.
  std::string bytes(sizeof(int32_t) + text.len, '\0');
  int32_t v = value;
  memcpy(bytes.data(), &v, sizeof v);
  if (text.len > 0) memcpy(bytes.data() + sizeof v, text.ptr, text.len);
  put(map, key, bytes.data(), static_cast<int>(bytes.size()));
}

int map_get(const map_t *map, int key, int defval) {
  int size = 0;
  const void *value = lookup(map, key, &size);
  // Values shorter than an integer give the default. An integer with text passes as well and
  // yields its integer.
  if (value == nullptr || size < static_cast<int>(sizeof(int32_t))) return defval;
  int32_t v;
  memcpy(&v, value, sizeof v);
  return v;
}

int map_get_values(const map_t *map, int key, int *first, int *second) {
  int size = 0;
  const void *value = lookup(map, key, &size);
  // A single integer is too short for a pair; first and second are then left as they were.
  if (value == nullptr || size < static_cast<int>(sizeof(two_ints_t))) return 0;
  two_ints_t v;
  memcpy(&v, value, sizeof v);
  if (first != nullptr) *first = v.i1;
  if (second != nullptr) *second = v.i2;
  return 1;
}

int map_get_string(const map_t *map, int key, vbuf_t *out) {
  int size = 0;
  const void *value = lookup(map, key, &size);
  if (value == nullptr) return 0;
  // Appends to what out already holds, where map_get_int_string empties it first. A null out makes
  // this a test for the key.
  if (out != nullptr) vbuf_append2(out, value, size);
  return 1;
}

int map_get_int_string(const map_t *map, int key, int defval, vbuf_t *out) {
  int size = 0;
  const char *value = static_cast<const char *>(lookup(map, key, &size));
  // On this return out is not touched, so it may still hold an earlier text.
  if (value == nullptr || size < static_cast<int>(sizeof(int32_t))) return defval;
  int32_t v;
  memcpy(&v, value, sizeof v);
  if (out != nullptr) {
    vbuf_init(out);
    if (size > static_cast<int>(sizeof v)) vbuf_append2(out, value + sizeof v, size - sizeof v);
  }
  return v;
}

int map_read(map_t *map, slice_t filename) {
  // The type indexes map_patterns below, so a value outside the four types has to stop here.
  if (map == nullptr || map->maptype < MAP_INT || map->maptype > MAP_INT_STRING) return -1;
  read_ctx ctx{map, {}};
  if (matcher_init_regexp(&ctx.matcher, map_patterns[map->maptype]) != 0) {
    matcher_destroy(&ctx.matcher);
    return -1;
  }
  // Lines add to the entries already in the map, and those stored before a failure stay.
  int result = config_read(filename, &ctx, read_map_line);
  matcher_destroy(&ctx.matcher);
  return result != 0 ? -1 : 0;
}

void tcmap_foreach(TCMAP *map, pbuf_func_foreach_t func, void *arg) {
  if (map == nullptr || func == nullptr) return;
  // The iterator is part of the map, so func must not start another walk of the same map: that
  // would move this one's position.
  tcmapiterinit(map);
  int ksize = 0;
  while (const void *key = tcmapiternext(map, &ksize)) {
    int vsize = 0;
    const void *value = tcmapiterval(key, &vsize);
    void *item = nullptr;
    // Values are pointers stored as their own bytes; one of another size is skipped, not passed
    // on.
    if (value == nullptr || vsize != static_cast<int>(sizeof item)) continue;
    memcpy(&item, value, sizeof item);
    func(item, arg);
  }
}

void tcmap_foreach_ro(TCMAP *map, pbuf_func_foreach_ro_t func, const void *arg) {
  if (map == nullptr || func == nullptr) return;
  // Resets and moves the map's iterator just as tcmap_foreach does, so two walks of one map cannot
  // overlap here either.
  tcmapiterinit(map);
  int ksize = 0;
  while (const void *key = tcmapiternext(map, &ksize)) {
    int vsize = 0;
    const void *value = tcmapiterval(key, &vsize);
    void *item = nullptr;
    if (value == nullptr || vsize != static_cast<int>(sizeof item)) continue;
    memcpy(&item, value, sizeof item);
    func(item, arg);
  }
}
