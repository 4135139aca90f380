// The control segment (a 1000-byte System V shared-memory segment whose first byte is the
// daemon's state and a sender's request, and whose bytes 4-7 hold the daemon's process id), the
// stop and refresh senders, the signal set-up, going
// into the background with its start-up pipe, and the start-up report.
//
// The control byte is shared by unrelated processes; every change of it is a compare-and-swap
// from the value the writer saw, so a stop cannot be lost under a concurrent start-up or refresh.
// The other globals belong to the main thread.
#ifndef KIV_DAEMON_CONTROL_H
#define KIV_DAEMON_CONTROL_H

typedef struct dynconf3_s dynconf3_t;

#define KIVD_SHMKEY_DEFAULT 0x98548131
#define KIVD_SHMSIZE 1000

// Control byte values.
enum {
  KIVD_STATUS_STARTING = 0,
  KIVD_STATUS_RUNNING = 1,
  KIVD_STATUS_STOP = 2,
  KIVD_STATUS_REFRESH = 3,        // close all connectors and re-create them
  KIVD_STATUS_RELOAD = 4,         // keep open connections
  KIVD_STATUS_REFRESH_FAILED = 5, // running; the last refresh or reload failed
};

extern unsigned char *shmptr;  // the daemon's attachment; null when none
extern int shmid;              // the last segment obtained; -1 at start
extern int pipefd[2];          // the start-up pipe; both -1 when there is none

// Attach the segment of key (0: the built-in key); with create, create it when absent and refuse
// one that another process has attached. Null on failure (logged).
unsigned char *shm_create(int key, int size, int create);
int shm_detach(unsigned char *ptr);
// Detach shmptr and remove the segment of shmid; 0 when there is none.
int shm_destroy(void);

// The control byte; 0 for a null pointer.
int kivd_status_get(const unsigned char *ptr);
// Store value when the byte still holds expected; 1 when stored, 0 when it held something else
// (or ptr is null).
int kivd_status_cas(unsigned char *ptr, int expected, int value);
// Store value whatever the byte holds (a stop request); nothing for a null pointer.
void kivd_status_set(unsigned char *ptr, int value);

// The process id of the daemon that serves, at bytes 4-7 of the segment (0: not known, a segment
// of an older daemon). Written by the daemon after it created the segment and again by the child
// that goes into the background.
void kivd_set_pid(unsigned char *ptr, int pid);
int kivd_get_pid(const unsigned char *ptr);

// SHMKEY of conf into *key (0: the built-in key); 0, or -1 with an ERROR when the text that set it
// does not read as a key: an environment override (KIV_SHMKEY) that the configuration dropped
// would otherwise leave the file's key or the built-in one, which may be another daemon's.
int kivd_read_shmkey(const dynconf3_t *conf, int *key);

// The senders (output on stdout). Stop: 0 once the daemon's process has ended (or when none
// runs); 1 when the stop was refused, the segment could not be attached, or the daemon did not
// end within KIVD_STOP_WAIT seconds (the message says which). Refresh: 0 when the daemon confirmed.
#define KIVD_STOP_WAIT 60
int kivd_signal_stop(void);
int kivd_signal_refresh(int closeall);

// SIGTERM and SIGINT request a stop; everything else is ignored.
void caught_signal(int signal);
// Block the asynchronous signals for this thread and those it creates; SIGTERM and SIGINT stop,
// SIGPIPE is ignored, the fault signals stay deliverable.
void setup_signals(void);

// Go into the background; the process that was started waits on the start-up pipe and exits
// with the status the child reports.
void disconnect_tty(dynconf3_t *conf);
// Start-up report: the exit code to a waiting parent (once), the message to the log and to the
// parent or stdout (longer than 4096 bytes is cut).
void pipelog(int exitcode, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The success byte "0" to a waiting parent, which then exits 0; the pipe is closed.
void pipe_report_success(void);
// After the run sequence: a failure (status not 0) that reached no waiting parent yet is reported
// with a generic line, so the parent never takes a failed start for a success.
void pipelog_finish(int status);

#endif  // KIV_DAEMON_CONTROL_H
