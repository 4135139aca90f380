// The control segment and the stop and refresh senders.
//
// Byte 0 of the segment is changed only by compare-and-swap from the value its writer read, by
// the senders, the signal handler and the daemon alike; a stop request is never overwritten.
#include "daemon/control.h"

#include <errno.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "base/log.h"
#include "daemon/options.h"

unsigned char *shmptr = nullptr;
int shmid = -1;

namespace {

void say(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

// The number of processes attached to the segment of shmid; -1 when it cannot be read.
long attach_count(void) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.shm_nattch);
}

// True when no segment of shmkey exists at all. A segment this process may not attach (another
// user's daemon) still exists: that daemon was not stopped.
bool no_segment(void) {
  key_t k = shmkey == 0 ? static_cast<key_t>(KIVD_SHMKEY_DEFAULT) : static_cast<key_t>(shmkey);
  return shmget(k, 0, 0) < 0;
}

// Attach as a sender. A segment that nobody else holds was left by a daemon that did not end in
// order: no daemon runs. *none (when given) tells whether that, or no segment at all, was why the
// result is null.
unsigned char *sender_attach(bool *none = nullptr) {
  unsigned char *ptr = shm_create(shmkey, KIVD_SHMSIZE, 0);
  if (none != nullptr) *none = ptr == nullptr && no_segment();
  if (ptr != nullptr && attach_count() == 1) {
    shm_detach(ptr);
    if (none != nullptr) *none = true;
    return nullptr;
  }
  return ptr;
}

}  // namespace

unsigned char *shm_create(int key, int size, int create) {
  key_t k = key == 0 ? static_cast<key_t>(KIVD_SHMKEY_DEFAULT) : static_cast<key_t>(key);
  shmid = shmget(k, static_cast<size_t>(size), create ? (IPC_CREAT | 0600) : 0600);
  if (shmid < 0) {
    if (errno != ENOENT)
      xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
    else if (create)
      xlog(XLOG_ERROR, "shm_create: no segment\n");
    return nullptr;
  }
  struct shmid_ds ds;
  bool have_ds = shmctl(shmid, IPC_STAT, &ds) == 0;
  if (!have_ds) xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
  if (create && have_ds && ds.shm_nattch > 0) {
    xlog(XLOG_ERROR, "%s: shm already in use\n", "shm_create");
    return nullptr;
  }
  void *ptr = shmat(shmid, nullptr, 0);
  if (ptr == reinterpret_cast<void *>(-1)) {
    xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", static_cast<unsigned>(k), errno);
    return nullptr;
  }
  if (have_ds) {
    ds.shm_perm.uid = getuid();
    ds.shm_perm.gid = getgid();
    if (shmctl(shmid, IPC_SET, &ds) != 0)
      xlog(XLOG_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
  }
  return static_cast<unsigned char *>(ptr);
}

int shm_detach(unsigned char *ptr) {
  if (ptr != nullptr && shmdt(ptr) != 0) xlog(XLOG_DEBUG, "%s: failed\n", "shm_detach");
  return 0;
}

int shm_destroy(void) {
  if (shmid == -1) return 0;
  if (shmptr != nullptr) {
    shm_detach(shmptr);
    shmptr = nullptr;
  }
  int res = shmctl(shmid, IPC_RMID, nullptr);
  shmid = -1;
  return res;
}

int kivd_status_get(const unsigned char *ptr) {
  return ptr == nullptr ? 0 : __atomic_load_n(ptr, __ATOMIC_SEQ_CST);
}

int kivd_status_cas(unsigned char *ptr, int expected, int value) {
  if (ptr == nullptr) return 0;
  unsigned char want = static_cast<unsigned char>(expected);
  return __atomic_compare_exchange_n(ptr, &want, static_cast<unsigned char>(value), false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

void kivd_status_set(unsigned char *ptr, int value) {
  if (ptr != nullptr) __atomic_store_n(ptr, static_cast<unsigned char>(value), __ATOMIC_SEQ_CST);
}

int kivd_signal_stop(void) {
  say("About to stop kivd server...");
  bool none = false;
  unsigned char *ptr = sender_attach(&none);
  if (ptr == nullptr) {
    say(" failed!\nIs server really running?\n");
    return none ? 0 : 1;  // a daemon this process cannot reach was not stopped
  }
  for (;;) {
    int seen = kivd_status_get(ptr);
    if (seen == KIVD_STATUS_STOP) {
      say(" failed!\nServer is already being stopped!\n");
      shm_detach(ptr);
      return 1;
    }
    if (seen == KIVD_STATUS_REFRESH || seen == KIVD_STATUS_RELOAD) {
      say(" failed!\nServer is being refreshed!\n");
      shm_detach(ptr);
      return 1;
    }
    if (kivd_status_cas(ptr, seen, KIVD_STATUS_STOP)) break;
  }
  shm_detach(ptr);
  bool gone = false;
  for (int i = 0; i < 60; i++) {
    ptr = shm_create(shmkey, KIVD_SHMSIZE, 0);
    if (ptr == nullptr) {
      gone = true;
      break;
    }
    shm_detach(ptr);
    sleep(1);
    say(".");
  }
  if (!gone) gone = shm_create(shmkey, KIVD_SHMSIZE, 0) == nullptr;
  say(gone ? " ok!\nServer stopped.\n" : " failed!\nServer could not be stopped.\n");
  return gone ? 0 : 1;
}

int kivd_signal_refresh(int closeall) {
  say("Sending refresh signal to server...");
  unsigned char *ptr = sender_attach();
  if (ptr == nullptr) {
    say(" failed!\nIs server really running?\n");
    return -1;
  }
  int want = closeall ? KIVD_STATUS_REFRESH : KIVD_STATUS_RELOAD;
  for (;;) {
    int seen = kivd_status_get(ptr);
    if (seen == KIVD_STATUS_STOP) {
      say(" failed!\nServer is being stopped!\n");
      shm_detach(ptr);
      return -1;
    }
    if (kivd_status_cas(ptr, seen, want)) break;
  }
  say(" ok!\nWaiting for refresh to complete...");
  for (int i = 0; i < 60 && kivd_status_get(ptr) == want; i++) {
    say(".");
    sleep(1);
  }
  int now = kivd_status_get(ptr);
  shm_detach(ptr);
  // 1: refreshed; 5: the daemon tried and failed; anything else: it did not act on it.
  if (now == KIVD_STATUS_RUNNING) {
    say(" ok!\nServer refreshed.\n");
    return 0;
  }
  say(" failed!\nServer could not be refreshed.\n");
  return -1;
}
