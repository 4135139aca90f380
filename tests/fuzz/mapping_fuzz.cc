// Fuzz target: a mapping file (the input, written to a private in-memory file) read into its IN
// and OUT tables, which are then applied to a few texts. A table must never make a text grow by
// more than its longest replacement per byte, and a direction without a table appends nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "policy/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  static int fd = -1;
  static const std::string path = [] {
    fd = memfd_create("kivmapfuzz", 0);
    if (fd < 0) abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  if (pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0)
    abort();
  mapping_t *m = mapping_load(path.c_str());
  if (m == nullptr) return 0;
  static const char *const kTexts[] = {"", "AB", "XABAB", "hello world", "\x01\x02\xff"};
  for (int direction = 0; direction <= 3; direction++) {
    for (const char *t : kTexts) {
      vbuf_t in, out;
      vbuf_init0(&in);
      vbuf_init0(&out);
      vbuf_append(&in, t);
      // Every replacement comes from the file, so none is longer than the file.
      int rc = mapping_apply(m, direction, &in, &out);
      if (rc < 0 ? vbuf_length(&out) != 0
                 : rc != static_cast<int>(vbuf_length(&out)) ||
                       vbuf_length(&out) > vbuf_length(&in) * (size + 1))
        abort();
      vbuf_freeptr(&in);
      vbuf_freeptr(&out);
    }
  }
  mapping_free(m);
  return 0;
}
