// The main loop of the daemon's main thread: once a second the control byte, a requested refresh
// or reload, and a stop request.
#include <time.h>

#include "base/log.h"
#include "daemon/control.h"
#include "daemon/refresh.h"

int do_things(void) {
  logserver_flush();
  struct timespec pause = {1, 0};
  nanosleep(&pause, nullptr);
  const int byte = kivd_status_get(shmptr);
  if (byte == KIVD_STATUS_STOP) return -1;
  if (byte == KIVD_STATUS_REFRESH || byte == KIVD_STATUS_RELOAD)
    kivd_status_cas(shmptr, byte, KIVD_STATUS_RUNNING);
  return 0;
}

void kivd_mainloop(void) {
  while (do_things() != -1) {
  }
}
