// Flood control: a connector's filter made from its FLOOD value and freed with the connector.
//
// FLOOD is "<interval>[unit]:<count>": the interval with an optional time unit (s, the default,
// m, h, d, w) and the number of messages allowed per interval to each destination. Both numbers
// are required and above zero; anything else makes no filter, which fails the connector.
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "base/log.h"
#include "config/dynconf3.h"
#include "policy/flood_int.h"

namespace {

constexpr char kFn[] = "flood_from_string";

bool known_unit(char unit) {
  return unit == 0 || strchr("smhdw", tolower(static_cast<unsigned char>(unit))) != nullptr;
}

}  // namespace

flood_entry_t *flood_entry_create(slice_t address) {
  auto *entry = new flood_entry_t{};
  vbuf_init0(&entry->key);
  vbuf_set_slice(&entry->key, address);
  entry->prev = entry->next = entry;
  return entry;
}

void flood_entry_free(flood_entry_t *entry) {
  if (entry == nullptr) return;
  delete[] entry->times;
  vbuf_freeptr(&entry->key);
  delete entry;
}

flood_t *flood_from_string(const vbuf_t *value) {
  int64_t values[2] = {0, 0};
  int numbers = 0;
  char unit = 0;
  // A syntax error is logged by the parser itself.
  if (dynconf_parse_rotate_values("FLOOD", value, values, &numbers, &unit) != 0) return nullptr;
  const char *text = vbuf_notnull(value);
  if (numbers != 2 || values[1] <= 0 || values[1] >= INT_MAX) {
    xlog(XLOG_ERROR, "%s: FLOOD `%s' needs the messages allowed per interval (as in 10m:5)\n", kFn,
         text);
    return nullptr;
  }
  if (!known_unit(unit)) {
    xlog(XLOG_ERROR, "%s: FLOOD `%s' has an unknown time unit `%c'\n", kFn, text, unit);
    return nullptr;
  }
  // The first number is checked before it is scaled, so the product cannot overflow.
  const int64_t interval =
      values[0] > 0 && values[0] <= INT_MAX ? values[0] * dynconf_time_unit(unit) : 0;
  if (interval <= 0 || interval > INT_MAX) {
    xlog(XLOG_ERROR, "%s: FLOOD `%s' has an interval out of range\n", kFn, text);
    return nullptr;
  }
  auto *flood = new flood_t{};
  flood->count = static_cast<int>(values[1]) + 1;
  flood->interval = static_cast<int>(interval);
  flood->last_trim = 0;
  mutex_init(&flood->lock);
  flood->map = new flood_map_t;
  flood->list = flood_entry_create(slice_from_str("head"));
  xlog(XLOG_DEBUG, "%s: will allow max %ld messages per %d seconds\n", kFn,
       static_cast<long>(values[1]), flood->interval);
  return flood;
}

long flood_size(flood_t *flood) {
  if (flood == nullptr) return 0;
  MutexGuard guard(&flood->lock);
  return static_cast<long>(flood->map->entries.size());
}

void flood_free(flood_t *flood) {
  if (flood == nullptr) return;
  flood_entry_t *head = flood->list;
  for (flood_entry_t *e = head->next; e != head;) {
    flood_entry_t *next = e->next;
    flood_entry_free(e);
    e = next;
  }
  flood_entry_free(head);
  delete flood->map;
  mutex_destroy(&flood->lock);
  delete flood;
}
