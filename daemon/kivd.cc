// The entry of kivd: the process-wide services come up, the command line picks the run mode, the
// configuration is read, and then the process acts as a sender to a running daemon, prints its
// version, or runs (normal or maintenance mode) and takes itself down in a fixed order.
//
// Exit status: 0 on success, 3 when the configuration does not build, 1 for any other failure.
#include <curl/curl.h>
#include <errno.h>
#include <mysql.h>
#include <nng/nng.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/thread/threadtype.h"
#include "base/text/util.h"
#include "base/log/version.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "daemon/control.h"
#include "daemon/daemon.h"
#include "daemon/options.h"
#include "daemon/proctitle.h"
#include "daemon/run.h"
#include "daemon/startup.h"
#include "message/db.h"
#include "message/sql/dbtype.h"
#include "message/sql/mysql.h"
#include "message/option/entry_stats.h"
#include "message/ozm.h"
#include "services/entry_services.h"

extern char **environ;

namespace {

[[noreturn]] void not_started(const char *arg) {
  fail_invalidoption("kivd", arg);
  printf("Server not started.\n");
  fflush(stdout);
  exit(1);
}

// The modes that end before the run sequence: what start-up opened so far is freed.
void early_end(dynconf3_t *conf) {
  dynconf3_discard(conf);
  dynconf3_destroy();
  db_destroy();
  mysql_library_end();
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  kiv_argc = argc;
  kiv_argv = argv;
  init_set_proc_title(argv, envp);
  kiv_envp = environ;  // the copy: the title may overwrite the original strings

  int saved_level = xloglevel;
  xloglevel = -999;
  srand(static_cast<unsigned>(time(nullptr)));
  logserver_alloc();
  log_set_version_hook(version_get, version_getos, KIVD_RELEASE);
  kivdir = kivdir_init();
  xloglevel = saved_level;

  int stop = get_options(argc, argv);
  if (stop < argc) not_started(argv[stop]);

  ozm_init_options();

  if (kivdrunmode == KIVD_MODE_VERSION) {
    print_program_info();
    return 0;
  }

  db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
  dynconf3_init();
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) {
    dynconf3_destroy();
    db_destroy();
    return 3;
  }

  persistfiles = dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1) != 0 ? 1 : 0;
  persistdlrs = dynconf3_get_long_value(conf, CONF_PERSISTDLRS, persistfiles) != 0 ? 1 : 0;
  daemon_set_hide_passwords(conf);
  if (!loglevelfromcmd) log_setlevels(conf, 0, 1);
  set_time_offset(static_cast<int>(dynconf3_get_long_value(conf, CONF_TIME_OFFSET, 0) * 60));
  mysql_library_init(0, nullptr, nullptr);

  spooldir = spooldir_init(conf);
  if (spooldir == nullptr) {
    printf("Invalid spool directory: (missing, bad permissions, etc)\n");
    fflush(stdout);
    early_end(conf);
    return 1;
  }

  if (kivd_read_shmkey(conf, &shmkey) != 0) {
    printf("SHMKEY does not read as a key: decimal or 0x hexadecimal.\n");
    fflush(stdout);
    early_end(conf);
    return 3;
  }
  switch (kivdrunmode) {
    case KIVD_MODE_STOP:
      early_end(conf);
      return kivd_signal_stop();
    case KIVD_MODE_REFRESH:
    case KIVD_MODE_RELOAD:
      early_end(conf);
      return kivd_signal_refresh(kivdrunmode == KIVD_MODE_REFRESH) == 0 ? 0 : 1;
    case KIVD_MODE_NORMAL:
      shmptr = shm_create(shmkey, KIVD_SHMSIZE, 1);
      if (shmptr == nullptr) {
        printf("Server could not be started. Is it already running?\n");
        printf("Permission denied to shared memory segment with key=0x%08x.\n",
               static_cast<unsigned>(shmkey));
        printf("Display existing segments with \"ipcs -m\".\n");
        fflush(stdout);
        early_end(conf);
        return 1;
      }
      {
        // A segment taken over from a daemon that did not end in order keeps its last byte: a
        // stop or refresh left in it was meant for that daemon and would end this one at once.
        int left = kivd_status_get(shmptr);
        if (left != KIVD_STATUS_STARTING) kivd_status_cas(shmptr, left, KIVD_STATUS_STARTING);
      }
      kivd_set_pid(shmptr, getpid());
      break;
    default:
      keeptty = 1;
      break;
  }

  cmr_init();
  zrtthread_init();
  if (!keeptty) disconnect_tty(conf);

  curl_global_init(CURL_GLOBAL_ALL);
  services_init();

  int status = run(conf);
  pipelog_finish(status);  // every failure reaches a waiting parent

  cleanup();
  connector_set_startlock(nullptr);
  mutex_free(startlock);
  startlock = nullptr;
  connector_totalqueuesize_clear();
  dumpstats();
  services_cleanup();
  curl_global_cleanup();

  for (;;) {
    pid_t pid = waitpid(-1, nullptr, 0);
    if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
    break;
  }
  mysql_library_end();
  nng_fini();
  return status;
}
