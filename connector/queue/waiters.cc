// The table of the instances waiting for work (see queue/waiters.h).
//
// Each list key has a queue of (instance, generation) in parking order; an instance's record
// holds whether it is parked, its generation and the key it parked on. An entry in a queue is
// live only while its instance is parked with that generation: unparking, or parking on another
// key, leaves the old entries dead, and they are dropped when met (and the queue compacted when
// dead ones pile up), so a queue never holds more than a few entries per instance.
#include "connector/queue/waiters.h"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"

namespace {

constexpr int kIncoming = 1;  // connector type of an incoming connector

struct Parked {
  int instance;
  uint32_t generation;
};

struct Instance {
  bool parked = false;
  uint32_t generation = 0;
  std::string key;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::string_view view(slice_t s) {
  return s.len > 0 ? std::string_view(s.ptr, s.len) : std::string_view(" ", 1);
}

}  // namespace

struct connector_waiters_s {
  std::mutex lock;
  uint64_t entries = 0;  // entries counted in so far
  std::unordered_map<std::string, std::deque<Parked>, StringHash, std::equal_to<>> queues;
  std::vector<Instance> instances;  // by instance number
  int parked = 0;

  bool live(const Parked &p) const {
    return p.instance >= 0 && static_cast<size_t>(p.instance) < instances.size() &&
           instances[p.instance].parked && instances[p.instance].generation == p.generation;
  }
  void push(std::string_view key, const Parked &p) {
    auto it = queues.find(key);
    if (it == queues.end()) it = queues.emplace(std::string(key), std::deque<Parked>()).first;
    std::deque<Parked> &q = it->second;
    if (q.size() >= 2 * instances.size() + 8) {
      std::deque<Parked> kept;
      for (const Parked &e : q)
        if (live(e)) kept.push_back(e);
      q.swap(kept);
    }
    q.push_back(p);
  }
  // The first live entry of key's queue, unparked; -1 when none.
  int take(std::string_view key) {
    auto it = queues.find(key);
    if (it == queues.end()) return -1;
    std::deque<Parked> &q = it->second;
    while (!q.empty()) {
      const Parked p = q.front();
      q.pop_front();
      if (!live(p)) continue;
      instances[p.instance].parked = false;
      parked--;
      return p.instance;
    }
    return -1;
  }
  // An instance taken and passed over parked again at the front of key's queue (and of the one it
  // parked on), as it was.
  void restore(int instance, std::string_view key) {
    Instance &in = instances[instance];
    if (in.parked) return;
    in.parked = true;
    in.generation++;
    parked++;
    const Parked p{instance, in.generation};
    auto put_front = [&](std::string_view k) {
      auto it = queues.find(k);
      if (it == queues.end()) it = queues.emplace(std::string(k), std::deque<Parked>()).first;
      it->second.push_front(p);
    };
    put_front(key);
    if (in.key != key) put_front(in.key);
  }
};

connector_waiters_t *connector_waiters_create(void) { return new connector_waiters_s(); }

void connector_waiters_free(connector_waiters_t *w) { delete w; }

uint64_t connector_waiters_mark(const connector_t *c) {
  if (c == nullptr || c->waiters == nullptr) return 0;
  std::lock_guard<std::mutex> guard(c->waiters->lock);
  return c->waiters->entries;
}

int connector_waiters_park(connector_t *c, const connectorchild_t *cc, uint64_t mark, slice_t key,
                           int also_blank) {
  if (c == nullptr || c->waiters == nullptr || cc == nullptr || cc->instance < 0) return 0;
  connector_waiters_s *w = c->waiters;
  const std::string_view k = view(key);
  std::lock_guard<std::mutex> guard(w->lock);
  if (w->entries != mark) return -1;
  if (static_cast<size_t>(cc->instance) >= w->instances.size())
    w->instances.resize(static_cast<size_t>(cc->instance) + 1);
  Instance &in = w->instances[cc->instance];
  if (in.parked && in.key == k) return 0;
  if (!in.parked) w->parked++;
  in.parked = true;
  in.generation++;
  in.key.assign(k);
  const Parked p{cc->instance, in.generation};
  w->push(k, p);
  if (also_blank && k != " ") w->push(" ", p);
  return 0;
}

void connector_waiters_unpark(connector_t *c, const connectorchild_t *cc) {
  if (c == nullptr || c->waiters == nullptr || cc == nullptr || cc->instance < 0) return;
  connector_waiters_s *w = c->waiters;
  std::lock_guard<std::mutex> guard(w->lock);
  if (static_cast<size_t>(cc->instance) >= w->instances.size()) return;
  Instance &in = w->instances[cc->instance];
  if (!in.parked) return;
  in.parked = false;
  w->parked--;
}

connectorchild_t *connector_waiters_pop(connector_t *c, slice_t key) {
  if (c == nullptr || c->waiters == nullptr) return nullptr;
  connector_waiters_s *w = c->waiters;
  const std::string_view k = view(key);
  {
    std::lock_guard<std::mutex> guard(w->lock);
    w->entries++;
  }
  // On an outgoing connector an instance with a session is preferred to one that would have to
  // open a connection for the entry: those met first are put back, in their order, unless no
  // instance with a session waits.
  std::vector<connectorchild_t *> without_session;
  connectorchild_t *chosen = nullptr;
  for (;;) {
    int instance;
    {
      std::lock_guard<std::mutex> guard(w->lock);
      instance = w->take(k);
    }
    if (instance < 0) break;
    connectorchild_t *cc = connector_getchild(c, instance);
    if (cc == nullptr) continue;
    const thread_state_t state = cc_getstate(cc);
    if (state == ZRTTHREADSTATE_ERROR || state == ZRTTHREADSTATE_DEAD) continue;
    if (c->type == kIncoming && state != ZRTTHREADSTATE_BOUND) continue;
    if (c->type != kIncoming && state != ZRTTHREADSTATE_BOUND) {
      without_session.push_back(cc);
      continue;
    }
    chosen = cc;
    break;
  }
  size_t first_back = 0;
  if (chosen == nullptr && !without_session.empty()) {
    chosen = without_session.front();
    first_back = 1;
  }
  if (first_back < without_session.size()) {
    std::lock_guard<std::mutex> guard(w->lock);
    for (size_t i = without_session.size(); i > first_back; i--)
      w->restore(without_session[i - 1]->instance, k);
  }
  return chosen;
}

void connector_wake_taker(connector_t *c, slice_t key) {
  if (c == nullptr) return;
  if (c->waiters == nullptr) {
    connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    return;
  }
  if (connectorchild_t *cc = connector_waiters_pop(c, key)) cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
}

int connector_waiters_parked(const connector_t *c) {
  if (c == nullptr || c->waiters == nullptr) return 0;
  std::lock_guard<std::mutex> guard(c->waiters->lock);
  return c->waiters->parked;
}
