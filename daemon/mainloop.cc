// The main loop of the daemon's main thread: once a second the control byte (a refresh, a reload
// or a stop request), every EXPIRE_INTERVAL passes the expiry work of the stores and queues, and
// after each pass the periodic report, the user counters and the throttling state.
//
// The pass counter and the pause belong to the main thread. The control byte is shared with the
// senders and the signal handler: the loop writes it only by compare-and-swap over the value it
// acted on, so a stop that arrives during a refresh is kept and ends the loop.
#include <time.h>

#include "base/log.h"
#include "base/log/repeat.h"
#include "config/dynconf3.h"
#include "connector/config/creation.h"
#include "connector/queue/queue.h"
#include "daemon/control.h"
#include "daemon/refresh.h"
#include "daemon/spool.h"
#include "message/store/scts.h"
#include "policy/throttling.h"
#include "policy/userops.h"
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/kwsession.h"
#include "services/orphans.h"
#include "services/sat.h"

namespace {

void sleep_ms(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

void (*pass_pause)(int ms) = sleep_ms;
int passes_since_expiry = 0;

// What every EXPIRE_INTERVAL passes expire; NOEXPIRE keeps the queued messages and orphans only.
void expire_all(void) {
  if (!no_expire) {
    connector_checkexpire();
    orphans_expire();
  }
  cmr_expire();
  dlr_checkexpire();
  kwsessions_expire();
  satpools_expire();
  persist_cleanup();
}

}  // namespace

void mainloop_set_pause(void (*pause)(int ms)) { pass_pause = pause != nullptr ? pause : sleep_ms; }

int do_things(void) {
  xlog(XLOG_DEBUG, "do_things: Enter\n");
  pass_pause(1000);

  const int byte = kivd_status_get(shmptr);
  if (byte == KIVD_STATUS_STOP) return -1;
  if (byte == KIVD_STATUS_REFRESH || byte == KIVD_STATUS_RELOAD) {
    const int rc = kivd_refresh(byte == KIVD_STATUS_REFRESH, nullptr);
    // Only over the request served: a stop or a newer request that came meanwhile stays.
    kivd_status_cas(shmptr, byte, rc == 0 ? KIVD_STATUS_RUNNING : KIVD_STATUS_REFRESH_FAILED);
    if (kivd_status_get(shmptr) == KIVD_STATUS_STOP) return -1;
  }

  const long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
  if (++passes_since_expiry >= interval) {
    passes_since_expiry = 0;
    expire_all();
  }

  scts_db_trim();
  logserver_flush();
  return 0;
}

void kivd_mainloop(void) {
  connector_reroute_if_needed();
  while (do_things() != -1) {
    periodic_flush();
    user_ops_flush(1);
    throttling_trim();
  }
}
