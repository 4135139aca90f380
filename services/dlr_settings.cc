// The delivery-report store's settings (DLRSSIZE, DLRSSIZE_REJECT, DLRVP, DLR_DELAY,
// DLR_EXPIRES_STATUS, DLR_EXPIRES_ERROR, PERSISTDLRS), read at every refresh, and the limits they
// set on new and loaded records; DLR_DELAY also becomes the delay new records start with
// (dlr_set_default_delay). `settings_lock` guards the current copy; PERSISTDLRS, read for every
// save, is also kept in an atomic read without the lock.
#include <limits.h>
#include <math.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "message/record/recordtypes.h"
#include "services/dlr.h"
#include "services/dlr_records.h"

namespace {

std::mutex settings_lock;
// Before the first refresh: no size limits, reports held one second, every change persisted (as
// PERSISTDLRS and PERSISTFILES default).
dlr_settings_t current = {-1, -1, 3600, {1, 0}, OZM_STATUS_UNKNOWN, -1, 1};
std::atomic<int> persist{1};

}  // namespace

int dlr_get_persist(void) { return persist.load(std::memory_order_relaxed); }

dlr_settings_t dlr_get_settings(void) {
  std::lock_guard<std::mutex> lk(settings_lock);
  return current;
}

void dlr_refresh(dynconf3_t *conf) {
  dlr_settings_t s;
  s.maxsize = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRSSIZE, 1000000));
  long reject = dynconf3_get_long_value(conf, CONF_DLRSSIZE_REJECT, LONG_MIN);
  if (reject == LONG_MIN) reject = s.maxsize < 0 ? -1 : static_cast<long>(s.maxsize) + 5000;
  s.reject = static_cast<int>(reject);
  s.vp = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRVP, 3600));
  double delay = dynconf3_get_float_value(conf, CONF_DLR_DELAY, 1.0);
  if (!(delay >= 0)) delay = 0;  // also NaN
  if (delay > INT_MAX) delay = INT_MAX;
  s.delay.tv_sec = static_cast<time_t>(delay);
  s.delay.tv_usec = static_cast<suseconds_t>(llround((delay - floor(delay)) * 1e6));
  if (s.delay.tv_usec >= 1000000) {
    s.delay.tv_sec++;
    s.delay.tv_usec -= 1000000;
  }
  s.expires_status =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, OZM_STATUS_UNKNOWN));
  s.expires_error = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_ERROR, -1));
  // PERSISTDLRS follows PERSISTFILES (default on) unless it is set itself.
  const long persistfiles = dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1);
  s.persist = dynconf3_get_long_value(conf, CONF_PERSISTDLRS, persistfiles) != 0;
  {
    std::lock_guard<std::mutex> lk(settings_lock);
    current = s;
    persist.store(s.persist, std::memory_order_relaxed);
  }
  dlr_set_default_delay(s.delay);  // the delay every new record starts with
  xlog(XLOG_FAC_DLR | XLOG_DEBUG,
       "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
       "dlr_refresh", s.maxsize, s.reject, s.vp, s.expires_status, s.expires_error);
}

// Weak, so a test program scripts a full store.
__attribute__((weak)) int dlr_allow_new(void) {
  int reject = dlr_get_settings().reject;
  return reject < 0 || dlr_count() < reject;
}

int dlr_allow_load(const dlr_t *dlr, time_t now) {
  if (dlr == nullptr) return 0;
  if (dlr->expires < now - 86400) return 0;
  int maxsize = dlr_get_settings().maxsize;
  return maxsize < 0 || dlr_count() < maxsize;
}

int dlr_get_expires_status(const connector_t *connector) {
  if (connector != nullptr && connector->dlr_expires_status != 0)
    return connector->dlr_expires_status;
  return dlr_get_settings().expires_status;
}

int dlr_permanentstatus(int status) {
  switch (status) {
    case OZM_STATUS_DELIVERED:
    case OZM_STATUS_FAILED:
    case OZM_STATUS_DELETED:
    case OZM_STATUS_EXPIRED:
    case OZM_STATUS_REJECTED:
    case OZM_STATUS_CANCELED:
    case OZM_STATUS_ORPHANED: return 1;
    default: return 0;
  }
}
