// Message-rate throttles: a connector's or a user's pacing rings (one per direction), the pacing
// step that delays the calling thread, and the states NOT, ACTIVE and LOGGED of a delaying period
// with their log lines.
//
// A ring of `max` slots holds, for each of the last `max` messages, the monotonic moment at which
// it was let through (its arrival plus the delay it was given; 0 for an unused slot). The message
// that reuses a slot waits until `period` seconds after that moment, so at most `max` messages pass
// in any `period`. A rate of 0 is one message per two seconds; 2000 or more, or a negative one,
// leaves the direction unlimited.
//
// Locks: the throttle's own lock is held for the whole of one step, the sleep included, so every
// thread sharing the throttle is paced in turn; no other lock is taken under it. A ring replaced by
// throttle_setspeed or throttle_update is swapped under the same lock.
//
// States: the first delayed message starts a delaying period (ACTIVE); once it has lasted the
// general THROTTLE_WARNING_LIMIT seconds it is reported (LOGGED, one WARNING); a message let
// through without delay after a whole period without any delay ends it (NOT, and the reset line
// when it was reported).
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/thread/deadline.h"
#include "config/confkeys.h"
#include "config/dynconf3.h"
#include "policy/throttle_int.h"
#include "policy/throttling.h"

struct throttle1_s {
  int max = 1;                  // ring size: messages allowed per period, 1 to 1999
  int next = 0;                 // the slot the next message uses
  int period = 1;               // seconds: 1, or 2 for a rate of 0
  std::vector<int64_t> times;   // per slot, monotonic µs the message was let through; 0 unused
};

struct throttle_s {
  int throttle_count = 0;                       // messages delayed in the current period
  throttle_state_t throttle_state = THROTTLE_NOT;
  int64_t throttle_start = 0;                   // monotonic µs the delaying period began
  int64_t throttle_last = 0;                    // monotonic µs of the last delayed message
  std::unique_ptr<throttle1_t> throttle_in;     // receive ring; null = unlimited
  std::unique_ptr<throttle1_t> throttle_out;    // send ring; null = unlimited
  std::mutex lock;                              // one whole step, its sleep included
  std::string typebuf;                          // "connector:NAME" or "user:NAME", set at a delay
};

namespace {

constexpr int kMaxRate = 2000;
constexpr long kDefaultWarningLimit = 10;
constexpr int64_t kMicros = 1000000;

int64_t monotonic_us() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * kMicros + ts.tv_nsec / 1000;
}

std::unique_ptr<throttle1_t> &ring_of(throttle_t *t, int type) {
  return type == THROTTLETYPE_RECEIVE ? t->throttle_in : t->throttle_out;
}

// The seconds of a delaying period, first and last message included.
long period_secs(const throttle_t *t) {
  return static_cast<long>(t->throttle_last / kMicros - t->throttle_start / kMicros) + 1;
}

void log_reset(const throttle_t *t, const char *label) {
  xlog(XLOG_INFO, "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
       label, t->typebuf.c_str(), period_secs(t), t->throttle_count);
}

}  // namespace

throttle1_t *throttle1_create(int mps) {
  if (mps < 0 || mps >= kMaxRate) return nullptr;
  auto *r = new throttle1_t;
  r->max = mps == 0 ? 1 : mps;
  r->period = mps == 0 ? 2 : 1;
  r->times.assign(static_cast<size_t>(r->max), 0);
  return r;
}

void throttle1_free(throttle1_t *ring) { delete ring; }

throttle_t *throttle_create(int speed_in, int speed_out) {
  if (speed_in == -1 && speed_out == -1) return nullptr;
  auto *t = new throttle_t;
  t->throttle_in.reset(throttle1_create(speed_in));
  t->throttle_out.reset(throttle1_create(speed_out));
  return t;
}

throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed) {
  if (throttle == nullptr) throttle = new throttle_t;
  if (speed < 0 || (type != THROTTLETYPE_SEND && type != THROTTLETYPE_RECEIVE)) return throttle;
  std::unique_ptr<throttle1_t> ring(throttle1_create(speed));
  std::lock_guard<std::mutex> hold(throttle->lock);
  ring_of(throttle, type).swap(ring);
  return throttle;
}

throttle_t *throttle_update(throttle_t *obj, int speed_in, int speed_out) {
  if (obj == nullptr) return throttle_create(speed_in, speed_out);
  const int speeds[2] = {speed_out, speed_in};  // indexed by type
  for (int type : {THROTTLETYPE_SEND, THROTTLETYPE_RECEIVE}) {
    const int speed = speeds[type];
    std::unique_ptr<throttle1_t> ring;
    {
      std::lock_guard<std::mutex> hold(obj->lock);
      const throttle1_t *cur = ring_of(obj, type).get();
      if (cur != nullptr && cur->max == speed) continue;  // same rate: the history stays
    }
    ring.reset(throttle1_create(speed));
    std::lock_guard<std::mutex> hold(obj->lock);
    ring_of(obj, type).swap(ring);
  }
  return obj;
}

int throttle_getspeed(const throttle_t *throttle, int type) {
  if (throttle == nullptr || (type != THROTTLETYPE_SEND && type != THROTTLETYPE_RECEIVE))
    return -1;
  auto *t = const_cast<throttle_t *>(throttle);  // the lock only; nothing changes
  std::lock_guard<std::mutex> hold(t->lock);
  const throttle1_t *r = ring_of(t, type).get();
  return r != nullptr ? r->max : -1;
}

void throttle_destroy(throttle_t *throttle) {
  if (throttle == nullptr) return;
  if (throttle->throttle_state == THROTTLE_LOGGED)
    log_reset(throttle, "throttle_destroy");
  delete throttle;
}

int throttle_step(throttle_t *throttle, int type, const char *label, const char *kind,
                  int64_t now_us, int sleep) {
  if (throttle == nullptr || now_us < 0) return 0;
  if (type != THROTTLETYPE_SEND && type != THROTTLETYPE_RECEIVE) return 0;
  if (label == nullptr) label = "";
  std::unique_lock<std::mutex> hold(throttle->lock);
  throttle1_t *r = ring_of(throttle, type).get();
  if (r == nullptr) return 0;
  const int s = r->next;
  r->next = (s + 1) % r->max;
  const int64_t then = r->times[static_cast<size_t>(s)];
  const int64_t d = now_us - then;
  const int64_t period_us = static_cast<int64_t>(r->period) * kMicros;
  int delay = 0;
  if (then != 0 && d < period_us)
    delay = static_cast<int>((r->period - d / kMicros) * 1000 - (d % kMicros) / 1000);
  r->times[static_cast<size_t>(s)] = now_us + static_cast<int64_t>(delay) * 1000;
  xlog(XLOG_DEBUG2, "%s: current ix %d next ix %d oldest %lld.%06lld now is %lld.%06lld => "
         "diff is %lld.%06lld period %d => delay %d\n", label, s, r->next,
         static_cast<long long>(then / kMicros), static_cast<long long>(then % kMicros),
         static_cast<long long>(now_us / kMicros), static_cast<long long>(now_us % kMicros),
         static_cast<long long>(d / kMicros), static_cast<long long>(d % kMicros), r->period,
         delay);
  if (delay <= 0) {
    // A paced stream lets some messages through on time (those whose slot is just a period old);
    // the delaying period ends only once nothing was delayed for a whole period.
    if (throttle->throttle_state != THROTTLE_NOT && now_us - throttle->throttle_last < period_us)
      return 0;
    if (throttle->throttle_state == THROTTLE_LOGGED) log_reset(throttle, label);
    throttle->throttle_state = THROTTLE_NOT;
    return 0;
  }
  if (throttle->typebuf.empty())
    throttle->typebuf = std::string(kind != nullptr ? kind : "connector") + ":" + label;
  if (throttle->throttle_state == THROTTLE_NOT) {
    throttle->throttle_start = now_us;
    throttle->throttle_state = THROTTLE_ACTIVE;
    throttle->throttle_count = 0;
    xlog(XLOG_DEBUG2, "%s: throttle %p activated at %lld\n", label, static_cast<void *>(throttle),
         static_cast<long long>(now_us / kMicros));
  } else if (throttle->throttle_state == THROTTLE_ACTIVE) {
    const long limit = dynconf3_get_long_value(nullptr, CONF_THROTTLE_WARNING_LIMIT,
                                               kDefaultWarningLimit);
    if ((now_us - throttle->throttle_start) / kMicros >= limit) {
      xlog(XLOG_WARNING, "%s: sustained (>%ld secs) throttling active (type=%s)\n", label, limit,
           throttle->typebuf.c_str());
      throttle->throttle_state = THROTTLE_LOGGED;
    }
  }
  throttle->throttle_count++;
  throttle->throttle_last = now_us;
  xlog(XLOG_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", label, static_cast<void *>(throttle),
       type, delay);
  if (sleep) xpause(static_cast<unsigned>(delay));
  return delay;
}

int throttle_reserve(throttle_t *throttle, int type, const char *label, const char *kind,
                     int sleep) {
  if (throttle == nullptr) return 0;
  return throttle_step(throttle, type, label, kind, monotonic_us(), sleep);
}

void throttle_control(throttle_t *throttle, int type, const char *connectorname) {
  throttle_reserve(throttle, type, connectorname, "connector", 1);
}
