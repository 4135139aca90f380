// repeat: the repeat table and the summary windows.
//
// Every window with at least one repeat is summarised (one repeat too, so that none goes
// unreported), and the first line is written at the caller's own level.
#include "base/repeat.h"

#include <string>
#include <unordered_map>

#include "base/deadline.h"
#include "base/mutex.h"

namespace {

constexpr int kFirstDelta = 5;
constexpr int kMaxDelta = 86400;

enum { kOccurrence = 1, kForced = 2 };

mutex_t g_lock = MUTEX_INITIALIZER;
std::unordered_map<std::string, periodic_entry_t> *g_table = nullptr;  // guarded by g_lock
xlog_callback_t g_logcheck = nullptr;
periodic_params_func_t g_params = nullptr;
time_t (*g_clock)(void) = nullptr;

time_t mono_now() { return g_clock ? g_clock() : get_timing_secs(nullptr); }

void write_first(connectorchild_t *instance, int level, const std::string &text) {
  if ((level & XLOG_FAC_MASK) || !instance || !g_logcheck) {
    xlog(level, "%s\n", text.c_str());
  } else {
    xlog_cb(g_logcheck, instance, g_params ? g_params(instance) : nullptr, level, "%s\n",
            text.c_str());
  }
}

void summarise(const std::string &text, periodic_entry_t *e) {
  int amount = e->delta <= 120 ? e->delta : e->delta / 60;
  xlog(e->facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", text.c_str(),
       e->count, e->count == 1 ? "" : "s", amount, e->delta <= 120 ? "seconds" : "minutes");
}

// Start the next window at monotonic second now.
void next_window(periodic_entry_t *e, int flag, time_t now) {
  e->count = 0;
  if (flag & kOccurrence) e->delta = e->delta >= kMaxDelta / 2 ? kMaxDelta : 2 * e->delta;
  e->after = now + e->delta;
}

// One step for the entry of text. REQUIRES: g_lock held, g_table not null.
void step_locked(connectorchild_t *instance, int level, const std::string &text, int flag) {
  time_t now = mono_now();
  auto it = g_table->find(text);
  if (it == g_table->end()) {
    if (!(flag & kOccurrence)) return;
    write_first(instance, level, text);
    periodic_entry_t e = {0, kFirstDelta, level & XLOG_FAC_MASK, 0};
    next_window(&e, flag, now);  // the first line itself is no repeat
    g_table->emplace(text, e);
    return;
  }
  periodic_entry_t *e = &it->second;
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
  if (!g_table) g_table = new std::unordered_map<std::string, periodic_entry_t>();
  mutex_unlock(&g_lock);
}

void periodic_entry(connectorchild_t *instance, int level, const vbuf_t *text) {
  if (!text) return;
  std::string key(vbuf_notnull(text), vbuf_length(text));
  mutex_lock(&g_lock);
  if (g_table) step_locked(instance, level, key, kOccurrence);
  mutex_unlock(&g_lock);
}

void periodic_flush(void) {
  mutex_lock(&g_lock);
  if (g_table)
    for (auto &entry : *g_table) step_locked(nullptr, 0, entry.first, 0);
  mutex_unlock(&g_lock);
}

void periodic_clear(void) {
  mutex_lock(&g_lock);
  if (g_table) {
    for (auto &entry : *g_table) step_locked(nullptr, 0, entry.first, kForced);
    delete g_table;
    g_table = nullptr;
  }
  mutex_unlock(&g_lock);
}
