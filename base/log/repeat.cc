// repeat: the repeat table and the summary windows.
//
// Every window with at least one repeat is summarised (one repeat too, so that none goes
// unreported), and the first line is written at the caller's own level.
#include "base/log/repeat.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread/deadline.h"
#include "base/mutex.h"

namespace {

constexpr int kFirstDelta = 5;
constexpr int kMaxDelta = 86400;

enum { kOccurrence = 1, kForced = 2 };

// Looked up by a view of the caller's text, so that a repeat costs a hash and a compare, with no
// copy of the text; the key is copied only when a text is seen for the first time.
struct text_hash_t {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using table_t = std::unordered_map<std::string, periodic_entry_t, text_hash_t, std::equal_to<>>;

mutex_t g_lock = MUTEX_INITIALIZER;
table_t *g_table = nullptr;  // guarded by g_lock
xlog_callback_t g_logcheck = nullptr;
periodic_params_func_t g_params = nullptr;
time_t (*g_clock)(void) = nullptr;

time_t mono_now() { return g_clock ? g_clock() : get_timing_secs(nullptr); }

// text is NUL-terminated (a vbuf's value or a key of the table) and written up to its first NUL.
void write_first(connectorchild_t *instance, int level, const char *text) {
  if ((level & XLOG_FAC_MASK) || !instance || !g_logcheck) {
    xlog(level, "%s\n", text);
  } else {
    xlog_cb(g_logcheck, instance, g_params ? g_params(instance) : nullptr, level, "%s\n", text);
  }
}

void summarise(const char *text, periodic_entry_t *e) {
  int amount = e->delta <= 120 ? e->delta : e->delta / 60;
  xlog(e->facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", text, e->count,
       e->count == 1 ? "" : "s", amount, e->delta <= 120 ? "seconds" : "minutes");
}

// Start the next window at monotonic second now.
void next_window(periodic_entry_t *e, int flag, time_t now) {
  e->count = 0;
  if (flag & kOccurrence) e->delta = e->delta >= kMaxDelta / 2 ? kMaxDelta : 2 * e->delta;
  e->after = now + e->delta;
}

// One step for the entry of an existing text. REQUIRES: g_lock held.
void step_entry(const char *text, periodic_entry_t *e, int flag) {
  time_t now = mono_now();
  if (flag & kOccurrence) e->count++;
  if (!(flag & kForced) && now < e->after) return;
  if (e->count <= 0) {
    if (flag & kForced) return;
    e->delta = e->delta * 3 / 4;
    if (e->delta <= 4) e->delta = kFirstDelta;
    return;
  }
  summarise(text, e);
  next_window(e, flag, now);
}

// One occurrence of text (NUL-terminated at text.size()). REQUIRES: g_lock held, g_table set.
void occurrence_locked(connectorchild_t *instance, int level, std::string_view text) {
  auto it = g_table->find(text);
  if (it != g_table->end()) {
    step_entry(it->first.c_str(), &it->second, kOccurrence);
    return;
  }
  time_t now = mono_now();
  write_first(instance, level, text.data());
  periodic_entry_t e = {0, kFirstDelta, level & XLOG_FAC_MASK, 0};
  next_window(&e, kOccurrence, now);  // the first line itself is no repeat
  g_table->emplace(std::string(text), e);
}

}  // namespace

void periodic_set_instance_hooks(xlog_callback_t logcheck, periodic_params_func_t params) {
  mutex_lock(&g_lock);
  g_logcheck = logcheck;
  g_params = params;
  mutex_unlock(&g_lock);
}

void periodic_set_clock(time_t (*clock)(void)) {
  mutex_lock(&g_lock);
  g_clock = clock;
  mutex_unlock(&g_lock);
}

void periodic_init(void) {
  mutex_lock(&g_lock);
  if (!g_table) g_table = new table_t();
  mutex_unlock(&g_lock);
}

void periodic_entry(connectorchild_t *instance, int level, const vbuf_t *text) {
  if (!text) return;
  std::string_view view(vbuf_notnull(text), vbuf_length(text));
  mutex_lock(&g_lock);
  if (g_table) occurrence_locked(instance, level, view);
  mutex_unlock(&g_lock);
}

void periodic_flush(void) {
  mutex_lock(&g_lock);
  if (g_table)
    for (auto &entry : *g_table) step_entry(entry.first.c_str(), &entry.second, 0);
  mutex_unlock(&g_lock);
}

void periodic_clear(void) {
  mutex_lock(&g_lock);
  if (g_table) {
    for (auto &entry : *g_table) step_entry(entry.first.c_str(), &entry.second, kForced);
    delete g_table;
    g_table = nullptr;
  }
  mutex_unlock(&g_lock);
}
