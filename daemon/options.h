// The daemon's entry state: the run mode and the flags the command line sets, the settings read
// once at start-up, the version banner and help texts, and the thread-count measurement.
//
// Everything here is written on the main thread before any worker exists and only read afterwards.
#ifndef KIV_DAEMON_OPTIONS_H
#define KIV_DAEMON_OPTIONS_H

#include <stdint.h>

#include "base/text/slice.h"
#include "daemon/persistfiles.h"  // persistfiles (PERSISTFILES, default 1)

// The release of the daemon; the first part of its version text.
#define KIVD_RELEASE "8.1.1"
#define KIVD_PRODUCT "QUORVANE"

// Run modes (kivdrunmode).
enum {
  KIVD_MODE_NORMAL = 0,
  KIVD_MODE_STOP = 1,
  KIVD_MODE_REFRESH = 2,
  KIVD_MODE_RELOAD = 3,
  KIVD_MODE_UPGRADEDB = 4,
  KIVD_MODE_UPGRADESQL = 5,
  KIVD_MODE_VERIFY = 6,
  KIVD_MODE_VERSION = 7,
  KIVD_MODE_IMPORTXML = 8,
  KIVD_MODE_EXPORTXML = 10,
  KIVD_MODE_INITDBCONFIG = 12,
};

extern int kivdrunmode;      // the run mode
extern int keeptty;          // 1: stay in the foreground
extern int loglevelfromcmd;  // 1: the debug options set the log levels
extern int yes_entered;      // 1: "--yes" answers the schema upgrade's question
extern int persistdlrs;      // PERSISTDLRS, default persistfiles
extern int shmkey;           // SHMKEY, 0: the control segment's built-in key

// The entry's argument vector and environment (set first thing in main).
extern int kiv_argc;
extern char **kiv_argv;

// Parse the options from argv[1] on. Returns the index of the first argument that does not begin
// with "-" (argc when all are options). "--help" and "--threadcount" end the process (0); an
// unknown option, a missing or bad "--seqno" value end it with 1.
int get_options(int argc, char **argv);

void print_program_help(void);
void print_program_info(void);
// The banner: a line of "-" as long as "<product> <version> (<platform>)", the text, the line.
void version_info2(const char *productname, const char *release);
void version_info(void);

// Create threads until one fails, report the count on stderr, then release and join them all.
void kiv_countthreads(void);

#endif  // KIV_DAEMON_OPTIONS_H
