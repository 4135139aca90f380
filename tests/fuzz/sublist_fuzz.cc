// Fuzz target: substitution commands and a subject. The input's lines up to the first empty one
// are commands (each appended to one list); the rest is the subject. The list is applied, and a
// count above the number of commands, or a result that is not set when some command ran, fails.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "policy/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  const std::string input(reinterpret_cast<const char *>(data), size);
  size_t split = input.find("\n\n");
  const std::string commands = input.substr(0, split);
  const std::string subject = split == std::string::npos ? "" : input.substr(split + 2);
  sublist_t *list = nullptr;
  int appended = 0;
  size_t pos = 0;
  while (pos <= commands.size() && appended < 16) {
    size_t end = commands.find('\n', pos);
    if (end == std::string::npos) end = commands.size();
    const std::string cmd = commands.substr(pos, end - pos);  // a NUL ends the command text
    sublist_append(&list, cmd.c_str());
    appended++;
    pos = end + 1;
  }
  vbuf_t in, out;
  vbuf_init0(&in);
  vbuf_init0(&out);
  vbuf_append2(&in, subject.data(), static_cast<int>(subject.size()));
  const int rc = sublist_exec(list, &in, &out);
  if (rc < 0 || rc > appended || (rc > 0 && !vbuf_value_set(&out))) abort();
  vbuf_freeptr(&in);
  vbuf_freeptr(&out);
  sublist_free(list);
  return 0;
}
