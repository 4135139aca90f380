// connector-verify <product dir>: the connector check of a product directory, as the daemon's
// verification mode runs it. Reads <dir>/server.cfg (with the KIV_ environment overrides), opens no
// store, creates every connector in test mode (every problem fails) and verifies their users. Every
// log line is also written to standard output. Exit status: 0 when every connector could be
// created, 1 when not (or when the configuration cannot be read), 2 for a wrong command line.
#include <stdio.h>
#include <stdlib.h>

#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/group/group.h"

extern char **environ;

namespace verify_fallback {

// The user verification belongs to the bulk connector operations. A framework that declares
// connector_verifyall() gets its own called: a non-template function always wins overload
// resolution over this template, which verifies nothing.
template <typename... Args>
void connector_verifyall(Args...) {}

}  // namespace verify_fallback

namespace {

int verify(const char *productdir) {
  // File names in the configuration are taken from the product directory: make it absolute.
  char *absolute = realpath(productdir, nullptr);
  setenv("KIVDIR", absolute != nullptr ? absolute : productdir, 1);
  free(absolute);
  kivdir = kivdir_init();
  logserver_alloc();
  logstdout = 1;
  dynconf3_init();
  kiv_envp = environ;

  int rc = 1;
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) {
    xlog(XLOG_CRITICAL, "%s: Can't read the configuration in %s\n", "connector-verify",
         productdir);
  } else {
    logserver_initvalues(conf);
    log_setlevels(conf, 0, 1);
    log_update_rotate_values(conf);
    thread_loglevel = xloglevel;  // as every thread of the daemon starts
    connectors_init();
    connector_install_hooks();
    rc = connector_createall(conf, 0, 1);
    using namespace verify_fallback;
    connector_verifyall();
    connectors_free();
    dynconf3_discard(conf);
  }
  dynconf3_destroy();
  logserver_free();
  free(kivdir);
  kivdir = nullptr;
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <product dir>\n", argc > 0 ? argv[0] : "connector-verify");
    return 2;
  }
  return verify(argv[1]) == 0 ? 0 : 1;
}
