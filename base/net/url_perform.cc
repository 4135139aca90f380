// Failover over a URL's alternatives with a circuit breaker per address.
//
// A failed address is paused: the pause doubles from 10 s up to 300 s and is halved by each
// success until it is back at 10 s. While another address is usable a paused one is skipped; when
// every address is paused, the one whose pause ends first is tried all the same, so that a caller
// never gets "failed" without an attempt (and with a stale cause). The circuit fields change under
// the address's lock; the operation itself runs without it.
#include <algorithm>
#include <string>

#include "base/thread/deadline.h"
#include "base/net/io_int.h"
#include "base/log.h"
#include "base/url.h"

namespace {

// kPaused when the address was skipped, else the operation's result.
constexpr int kPaused = -0x7fff;

int perform_one(url_t *url, url_operation_t op, void *arg, bool force) {
  time_t now = get_timing_secs(nullptr);
  mutex_lock(&url->lock);
  if (url->circuit_state == URL_CIRCUIT_OPEN) {
    if (url->blocked_until >= now && !force) {
      mutex_unlock(&url->lock);
      return kPaused;
    }
    vbuf_t text;
    vbuf_init0(&text);
    url_print_safe(url, &text);
    xlog(XLOG_DEBUG, "%s: url `%s' is worth trying again\n", "url_perform_one",
         vbuf_notnull(&text));
    vbuf_freeptr(&text);
  }
  mutex_unlock(&url->lock);

  int rc = op(url, arg);
  if (rc == kPaused) rc = -1;

  mutex_lock(&url->lock);
  if (rc != 0) {
    url->blocked_for = std::min(url->blocked_for * 2, URL_BLOCK_MAX);
    url->blocked_until = get_timing_secs(nullptr) + url->blocked_for;
    url->circuit_state = URL_CIRCUIT_OPEN;
    int pause = url->blocked_for;
    mutex_unlock(&url->lock);
    vbuf_t text;
    vbuf_init0(&text);
    url_print_safe(url, &text);
    net_log_repeated(XLOG_WARNING, std::string("URL `") + vbuf_notnull(&text) +
                                       "' is not working correctly, paused for " +
                                       std::to_string(pause) + " seconds");
    vbuf_freeptr(&text);
    return rc;
  }
  if (url->blocked_for > URL_BLOCK_MIN) url->blocked_for /= 2;
  url->circuit_state = URL_CIRCUIT_CLOSED;
  mutex_unlock(&url->lock);
  return 0;
}

}  // namespace

url_t *url_perform(url_t *url, url_operation_t op, void *arg) {
  if (!url || !op) return nullptr;
  int n = pbuf_size(&url->alternatives);
  if (n == 0) {
    int rc = perform_one(url, op, arg, false);
    if (rc == kPaused) rc = perform_one(url, op, arg, true);
    return rc == 0 ? url : nullptr;
  }
  int start = url->next_alternative;
  if (start < 0 || start >= n) start = 0;
  bool tried = false;
  url_t *soonest = nullptr;
  int soonest_ix = 0;
  time_t soonest_until = 0;
  for (int k = 0; k < n; k++) {
    int ix = (start + k) % n;
    url_t *alt = static_cast<url_t *>(pbuf_getat(&url->alternatives, ix));
    if (!alt) continue;
    int rc = perform_one(alt, op, arg, false);
    if (rc == kPaused) {
      mutex_lock(&alt->lock);
      time_t until = alt->blocked_until;
      mutex_unlock(&alt->lock);
      if (!soonest || until < soonest_until) {
        soonest = alt;
        soonest_ix = ix;
        soonest_until = until;
      }
      continue;
    }
    tried = true;
    if (rc != 0) continue;
    if (url->flags & URL_FLAG_ROUNDROBIN) url->next_alternative = (ix + 1) % n;
    return alt;
  }
  if (tried || !soonest || perform_one(soonest, op, arg, true) != 0) return nullptr;
  if (url->flags & URL_FLAG_ROUNDROBIN) url->next_alternative = (soonest_ix + 1) % n;
  return soonest;
}
