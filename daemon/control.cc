// The control segment and the stop and refresh senders.
//
// Byte 0 of the segment is changed only by compare-and-swap from the value its writer read, by
// the senders, the signal handler and the daemon alike; a stop request is never overwritten.
// Bytes 4-7 hold the serving daemon's process id, so that a stop sender returns only once that
// process has ended, not merely once the segment is gone.
#include "daemon/control.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/options.h"

unsigned char *shmptr = nullptr;
int shmid = -1;

namespace {

constexpr int kPidOffset = 4;  // an aligned int32 behind the control byte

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

// Whether the process pid has ended: no such process, or one that only waits to be reaped. 0 (an
// older daemon's segment) cannot be told: the segment's removal is all there is.
bool process_gone(int pid) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char name[64];
  snprintf(name, sizeof name, "/proc/%d/stat", pid);
  FILE *f = fopen(name, "r");
  if (f == nullptr) return true;
  char line[512];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *paren = read ? strrchr(line, ')') : nullptr;  // the name may hold blanks
  if (paren == nullptr || paren[1] != ' ') return false;
  return paren[2] == 'Z' || paren[2] == 'X';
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

void kivd_set_pid(unsigned char *ptr, int pid) {
  if (ptr != nullptr) __atomic_store_n(reinterpret_cast<int32_t *>(ptr + kPidOffset), pid,
                                       __ATOMIC_SEQ_CST);
}

int kivd_get_pid(const unsigned char *ptr) {
  return ptr == nullptr
             ? 0
             : __atomic_load_n(reinterpret_cast<const int32_t *>(ptr + kPidOffset),
                               __ATOMIC_SEQ_CST);
}

int kivd_read_shmkey(const dynconf3_t *conf, int *key) {
  *key = static_cast<int>(dynconf3_get_long_value(conf, CONF_SHMKEY, 0));
  // The configuration drops an environment value it cannot convert and keeps the file's.
  for (char **e = kiv_envp; e != nullptr && *e != nullptr; e++) {
    if (strncmp(*e, "KIV_SHMKEY=", 11) != 0) continue;
    const char *text = *e + 11;
    int64_t value = 0;
    if (dynconf_parse_key(text, strlen(text), &value) != 0) {
      xlog(XLOG_ERROR, "SHMKEY `%s' is neither a decimal nor a 0x hexadecimal number: not "
           "started\n", text);
      return -1;
    }
    *key = static_cast<int>(static_cast<uint32_t>(value));
  }
  return 0;
}

int kivd_signal_stop(void) {
  say("About to stop kivd server...");
  bool none = false;
  unsigned char *ptr = sender_attach(&none);
  if (ptr == nullptr) {
    say(" failed!\nIs server really running?\n");
    return none ? 0 : 1;  // a daemon this process cannot reach was not stopped
  }
  const int pid = kivd_get_pid(ptr);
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
  // The daemon removes the segment once its stores are closed, and its process ends after that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(KIVD_STOP_WAIT);
  auto next_dot = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool segment_gone = false, gone = false;
  while (!gone) {
    if (!segment_gone) segment_gone = no_segment();
    gone = segment_gone && process_gone(pid);
    const auto now = std::chrono::steady_clock::now();
    if (gone || now >= deadline) break;
    if (now >= next_dot) {
      say(".");
      next_dot += std::chrono::seconds(1);
    }
    usleep(50 * 1000);
  }
  if (gone) {
    say(" ok!\nServer stopped.\n");
    return 0;
  }
  if (!segment_gone) {
    say(" failed!\nServer could not be stopped.\n");
  } else {
    char text[128];
    snprintf(text, sizeof text, " failed!\nServer (process %d) is still running after %d seconds.\n",
             pid, KIVD_STOP_WAIT);
    say(text);
  }
  return 1;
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
