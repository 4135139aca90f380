// The command line of the daemon: the option table, in the order the options are compared, and
// the help and version texts.
#include "daemon/options.h"

#include <ctype.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/text/util.h"
#include "base/log/version.h"
#include "daemon/daemon.h"

// Values in force when no option changes them. get_options overwrites them in argument order, so
// of two mode options the last one wins: "--stop --reload" leaves KIVD_MODE_RELOAD.
int kivdrunmode = KIVD_MODE_NORMAL;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
// Not set by an option: main replaces it with PERSISTDLRS once the configuration is read, falling
// back to persistfiles.
int persistdlrs = 1;
int shmkey = 0;
int64_t seqno_start = -1;
int kiv_argc = 0;
char **kiv_argv = nullptr;

namespace {

// The whole argument must match, so neither abbreviations nor a "--seqno=5" form are recognised; b
// stays null for an option with a single spelling.
bool is(const char *arg, const char *a, const char *b = nullptr) {
  return strcmp(arg, a) == 0 || (b != nullptr && strcmp(arg, b) == 0);
}

// A whole decimal number that fits 32 bits, else false.
bool parse_seqno(const char *text, long *out) {
  // strtol would skip leading white space: " 5" is not a number either.
  if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) return false;
  // strtol reports overflow through errno but does not reset it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  // Text without digits leaves end at its first character and "12x" leaves it at the x, so both
  // fail on *end. Where long has 64 bits, 3000000000 converts without an error and only the range
  // test refuses it.
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *out = value;
  return true;
}

}  // namespace

int get_options(int argc, char **argv) {
  int i = 1;
  // An empty argument ends the loop too, while a lone "-" enters it and is refused as an unknown
  // option.
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char *arg = argv[i];
    if (is(arg, "--debug2", "-debug2") || is(arg, "--debug", "-debug")) {
      // These levels last because loglevelfromcmd makes main skip log_setlevels, which would
      // otherwise apply the configured ones.
      xloglevel = cc_loglevel = dlr_loglevel = 6;
      loglevelfromcmd = 1;
      logstdout = 1;
    } else if (is(arg, "--nostdout", "-nostdout")) {
      // Order matters: a later --debug, --verify or XML option turns the output on again.
      logstdout = 0;
    } else if (is(arg, "--fg", "-fg")) {
      keeptty = 1;
    } else if (is(arg, "--version", "-v")) {
      kivdrunmode = KIVD_MODE_VERSION;
    } else if (is(arg, "--help", "-help") || is(arg, "-h")) {
      print_program_help();
      exit(0);
    } else if (is(arg, "--refresh", "-refresh")) {
      kivdrunmode = KIVD_MODE_REFRESH;
    } else if (is(arg, "--reload", "-reload")) {
      kivdrunmode = KIVD_MODE_RELOAD;
    } else if (is(arg, "--stop", "-stop")) {
      kivdrunmode = KIVD_MODE_STOP;
    } else if (is(arg, "--upgradedb", "-upgradedb")) {
      kivdrunmode = KIVD_MODE_UPGRADEDB;
      keeptty = 1;
    } else if (is(arg, "--upgradesql", "-upgradesql")) {
      kivdrunmode = KIVD_MODE_UPGRADESQL;
      keeptty = 1;
    } else if (is(arg, "--threadcount", "-threadcount")) {
      // Runs on the spot, before main reads the configuration; options further right are never
      // looked at.
      kiv_countthreads();
      exit(0);
    } else if (is(arg, "--verify", "-verify")) {
      kivdrunmode = KIVD_MODE_VERIFY;
      logstdout = 1;
    } else if (is(arg, "--importxml", "-importxml")) {
      kivdrunmode = KIVD_MODE_IMPORTXML;
      logstdout = 1;
    } else if (is(arg, "--exportxml", "-exportxml")) {
      kivdrunmode = KIVD_MODE_EXPORTXML;
      logstdout = 1;
    } else if (is(arg, "--initdbconfig", "-initdbconfig")) {
      kivdrunmode = KIVD_MODE_INITDBCONFIG;
    } else if (is(arg, "--testing", "-testing")) {
      // accepted for the test harnesses; no effect
    } else if (is(arg, "--yes")) {
      yes_entered = 1;
    } else if (is(arg, "--seqno", "-seqno")) {
      if (i + 1 >= argc) {
        fprintf(stderr, "Missing value for --seqno\n");
        exit(1);
      }
      // A value that is not a whole number would silently restart the ids at 0.
      long value = 0;
      // The increment consumes the value, so the loop goes on behind it: with "--seqno 100 --fg",
      // i moves from 1 to 2 here and the next pass sees --fg at 3.
      if (!parse_seqno(argv[++i], &value)) {
        fprintf(stderr, "Invalid value for --seqno\n");
        exit(1);
      }
      seqno_start = static_cast<int64_t>(value);
      printf("Seqno will restart at %ld\n", static_cast<long>(seqno_start));
    } else {
      fail_invalidoption("kivd", arg);
      exit(1);
    }
  }
  // main starts only if this equals argc; otherwise it reports argv[i] as invalid and exits.
  return i;
}

void version_info2(const char *productname, const char *release) {
  char version[256];
  slice_t v = version_get(version, release);
  slice_t os = version_getos();
  char text[256];
  int n = snprintf(text, sizeof text, "%s %.*s (%.*s)", productname != nullptr ? productname : "",
                   static_cast<int>(v.len), v.ptr, static_cast<int>(os.len), os.ptr);
  if (n < 0) n = 0;
  // snprintf returns the length the full text needed. For 300 characters the buffer holds 255, and
  // the dashes must match what is printed.
  if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
  std::string line(static_cast<size_t>(n), '-');
  printf("%s\n%s\n%s\n", line.c_str(), text, line.c_str());
}

void version_info(void) { version_info2(KIVD_PRODUCT, KIVD_RELEASE); }

// This list is separate from the comparisons in get_options, so a new option needs its line added
// here by hand.
void print_program_help(void) {
  version_info();
  printf("Syntax:\nkivd [options]\n\n");
  printf("Options:\n");
  printf("--help         Display this help information\n");
  printf("--refresh      Refresh running server\n");
  printf("--reload       Refresh running server, keeping all connectors open\n");
  printf("--stop         Stop running server\n");
  printf("--version      Display version information\n");
  printf("--debug        Set debug level to DEBUG\n");
  printf("--fg           Run in foreground\n");
  printf("--upgradedb    Upgrade the database schema\n");
  printf("--upgradesql   Print the SQL commands to upgrade the database schema\n");
  printf("--nostdout     Don't send log output to stdout\n");
  printf("--threadcount  Count the number of threads that can be created\n");
  printf("--exportxml    Export the databases to the file 'kiv.xml'\n");
  printf("--importxml    Import the messages from the file 'kiv.xml'.\n");
  printf("--initdbconfig Copy settings from server.cfg to the database.\n");
  fflush(stdout);
}

void print_program_info(void) {
  version_info();
  // Asks the library loaded at run time, which may differ from the headers used for the build.
  printf("SSL support enabled, using OpenSSL version %s.\n", OpenSSL_version(OPENSSL_VERSION_STRING));
  printf("--\n");
  fflush(stdout);
}
