// Fuzz target: RETRYSCHEME files as an operator writes them. The input is one file, read through
// the file loader line by line into rules; the parts of its first line before and after a "-" go
// to the range parser as well. Every rule built must match a failure of its own level, operation
// and error, and a range that is accepted must hold whole non-negative numbers.
//
// The line reader reports the refused line on standard error, which would be most inputs: standard
// error goes to /dev/null while a file is read, and the sanitizers report on a copy of it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sanitizer/common_interface_defs.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/list.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "connector/session/session.h"

namespace {

std::string *file_path;
int file = -1, stderr_copy = -1, devnull = -1;

// The file lives in memory: rewriting a disk file thousands of times a second costs more than
// the parse.
void setup() {
  file = memfd_create("retryscheme", 0);
  if (file < 0) abort();
  file_path = new std::string("/proc/self/fd/" + std::to_string(file));
  stderr_copy = dup(2);
  devnull = open("/dev/null", O_WRONLY);
  if (stderr_copy < 0 || devnull < 0) abort();
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(stderr_copy)));
}

void check_rule(void *item, void *) {
  const retryinfo_t *r = static_cast<const retryinfo_t *>(item);
  if (r->level != CONNECTOR_LEVEL_CONNECTION && r->level != CONNECTOR_LEVEL_MESSAGE) abort();
  if (r->command_low < 0 || r->error_low < 0 || r->retrytime < 0) abort();
  if (r->command_low > r->command_high || r->error_low > r->error_high) return;  // matches nothing
  retryinfo_t key{};
  key.level = r->level;
  key.command_low = r->command_low;
  key.error_low = r->error_low;
  if (!connector_match_retryinfo(r, &key)) abort();
}

void range(const std::string &line) {
  const size_t dash = line.find('-');
  const std::string low = line.substr(0, dash);
  const std::string high = dash == std::string::npos ? "" : line.substr(dash + 1);
  int flags = 0, lo = -1, hi = -1;
  if (retryscheme_parse_range(&flags, &lo, &hi, low.c_str(),
                              dash == std::string::npos ? nullptr : high.c_str(), 1) != 0)
    return;
  if (flags == 1) return;
  if (lo < 0 || hi < 0 || (high.empty() && hi != lo)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (file_path == nullptr) setup();
  thread_loglevel = XLOG_CRITICAL;
  const std::string text(reinterpret_cast<const char *>(data), size);
  range(text.substr(0, text.find('\n')));

  if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  pbuf_t files;
  pbuf_init(&files, 1, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  pbuf_append(&files, vbuf_createbuf(file_path->c_str()));
  fflush(stderr);
  dup2(devnull, 2);
  list_t *rules = connector_retryscheme_loadlist(&files);
  fflush(stderr);
  dup2(stderr_copy, 2);
  list_foreach(rules, check_rule, nullptr);
  connector_retryscheme_destroy(rules);
  pbuf_destroy(&files);
  return 0;
}
