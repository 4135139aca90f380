// The process title: the argument strings (and the environment strings packed behind them) are
// overwritten with a formatted text, so process listings show it.
//
// Called only in freshly started or forked single-threaded processes; no lock.
#ifndef KIV_DAEMON_PROCTITLE_H
#define KIV_DAEMON_PROCTITLE_H

// Measure the writable area from argv[0] on and move the environment to storage of its own
// (environ then points at the copy, which stays readable and is passed on to children).
void init_set_proc_title(char **argv, char **envp);
// Format the title into the area (cut to its size) and clear the rest of it.
void set_proc_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_proc_cleanup(void);

#endif  // KIV_DAEMON_PROCTITLE_H
