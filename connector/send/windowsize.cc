// The adaptive window's search. Every field of an instance's `wsinfo` is read and written under the
// instance's threadlock; responses may be handled by a reader thread while the writer copies the
// window into its context.
//
// Throughput is nops × 10 / tenths (operations per second, whole numbers): multiplying first keeps
// slow links (under 10 operations per second) from measuring 0 and climbing to the largest window.
#include "connector/send/windowsize.h"

#include <stdlib.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/send/qepdu.h"

namespace {

void reset(cc_windowsize_t *w) {
  *w = cc_windowsize_t{};
  w->ws = 1;
  w->delta = 1;
}

// Makes the state when adaptive (resetting it when asked or new), else frees it; takes the lock
// and keeps it with CC_WINDOWSIZE_KEEPLOCK.
cc_windowsize_t *windowsize_prepare(connectorchild_t *cc, int flags, bool restart) {
  if (cc == nullptr) return nullptr;
  mutex_lock(&cc->threadlock);
  if ((flags & CC_WINDOWSIZE_ADAPTIVE) != 0) {
    if (restart) cc_log(cc, XLOG_DEBUG2, "%s: %s init\n", "cc_windowsize_init", cc->nameno);
    if (cc->wsinfo == nullptr) {
      cc->wsinfo = static_cast<cc_windowsize_t *>(
          log_malloc(sizeof(cc_windowsize_t), "cc_windowsize_init"));
      reset(cc->wsinfo);
    } else if (restart) {
      reset(cc->wsinfo);
    }
  } else {
    free(cc->wsinfo);
    cc->wsinfo = nullptr;
  }
  cc_windowsize_t *w = cc->wsinfo;
  if ((flags & CC_WINDOWSIZE_KEEPLOCK) == 0) mutex_unlock(&cc->threadlock);
  return w;
}

// The end of one measurement: store its throughput and take one step. REQUIRES: threadlock.
void windowsize_step(connectorchild_t *cc, cc_windowsize_t *w, int mps) {
  static const char fn[] = "ct_update_windowsize";
  w->mps[w->ws] = mps;
  if (w->ws <= 1) {
    w->delta = 1;
  } else {
    int from = w->ws - w->delta;
    cc_log(cc, XLOG_DEBUG, "%s: %s ws %d gave avg %d new ws %d gave avg %d\n", fn, cc->nameno,
           from, w->mps[from], w->ws, mps);
    if (mps < w->mps[from]) w->delta = -w->delta;
  }
  w->usage[w->ws]++;
  w->ws += w->delta;
  if (w->ws > CC_WINDOWSIZE_MAX) {
    w->ws = CC_WINDOWSIZE_MAX;
    w->delta = 1;
  }
  if (w->ws > w->wsmax) {
    w->wsmax = w->ws;
    cc_log(cc, XLOG_INFO, "%s: %s new window size peak of %d\n", fn, cc->nameno, w->wsmax);
    for (int size = 1; size < w->wsmax; size++)
      cc_log(cc, XLOG_DEBUG, "%s: %s used window size %d: %d times\n", fn, cc->nameno, size,
             w->usage[size]);
  }
}

}  // namespace

int cc_windowsize_flags(const connector_t *connector) {
  int flags2 = connector_getflags(connector, CONNECTOR_FLAGS_WORD1);
  return (flags2 & CONNECTOR_FLAG2_ADAPTIVE_WINDOW) != 0 ? CC_WINDOWSIZE_ADAPTIVE : 0;
}

cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags) {
  return windowsize_prepare(cc, flags, true);
}

cc_windowsize_t *cc_windowsize_get(connectorchild_t *cc, int flags) {
  return windowsize_prepare(cc, flags, false);
}

void cc_windowsize_free(connectorchild_t *cc) {
  if (cc == nullptr) return;
  free(cc->wsinfo);
  cc->wsinfo = nullptr;
}

void ct_update_windowsize(connectorthread_t *ct, const opsent_t *opsent) {
  if (ct == nullptr || ct->cc == nullptr || opsent == nullptr || opsent->created == 0) return;
  connectorchild_t *cc = ct->cc;
  cc_windowsize_t *w =
      cc_windowsize_get(cc, cc_windowsize_flags(cc->connector) | CC_WINDOWSIZE_KEEPLOCK);
  if (w == nullptr) {
    mutex_unlock(&cc->threadlock);
    return;
  }
  const time_t secs = ct->now.monotonic.tv_sec;
  const int msecs = static_cast<int>(ct->now.monotonic.tv_usec / 1000);
  if (w->start == 0) {
    w->start = secs;
    w->start_msecs = msecs;
    w->nops = 0;
  }
  w->nops++;
  const time_t elapsed = secs - w->start;
  if (elapsed < CC_WINDOWSIZE_MEASURE_SECS) {
    mutex_unlock(&cc->threadlock);
    return;
  }
  long tenths = (static_cast<long>(elapsed) * 1000 + msecs - w->start_msecs) / 100;
  if (tenths <= 0) tenths = 1;
  const int mps = static_cast<int>(static_cast<long>(w->nops) * 10 / tenths);
  w->start = 0;
  windowsize_step(cc, w, mps);
  mutex_unlock(&cc->threadlock);
}
