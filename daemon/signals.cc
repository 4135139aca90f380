// The daemon's signal set-up: asynchronous signals are blocked for the main thread and every
// thread it creates afterwards; SIGTERM and SIGINT request a stop through the control byte.
// Fault signals are never blocked (a blocked synchronous fault is undefined behaviour) and
// SIGPIPE is ignored, so a peer that went away shows as a write error.
#include <signal.h>
#include <pthread.h>

#include <initializer_list>

#include "daemon/control.h"

sigset_t signalset;

void caught_signal(int signal) {
  if (signal != SIGTERM && signal != SIGINT) return;
  for (;;) {
    int seen = kivd_status_get(shmptr);
    if (shmptr == nullptr || seen == KIVD_STATUS_STOP) return;
    if (kivd_status_cas(shmptr, seen, KIVD_STATUS_STOP)) return;
  }
}

void setup_signals(void) {
  sigfillset(&signalset);
  for (int sig : {SIGKILL, SIGSTOP, SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
                  SIGABRT, SIGSYS, SIGPIPE})
    sigdelset(&signalset, sig);
  sigprocmask(SIG_SETMASK, &signalset, nullptr);
  pthread_sigmask(SIG_SETMASK, &signalset, nullptr);

  struct sigaction action = {};
  action.sa_handler = caught_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}
