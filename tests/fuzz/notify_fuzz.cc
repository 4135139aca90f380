// Fuzz target: NOTIFY values as an operator writes them in a connector section. The whole input is
// one value for the single-rule parser; its lines are the values of one section for the list
// parser. A rule that is built must have a known type and an interval of 1 s .. 1e9 s.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/log/notifiertype.h"
#include "message/ozm.h"

namespace {

void check(const notifier_t *n, notifier_type_t type) {
  if (n == nullptr) return;
  if (type < NOTIFIER_STATE_CHANGE || type >= NOTIFIER_TYPE_COUNT) abort();
  if (n->interval < 1 || n->interval > 1000000000) abort();
  if (n->value < 0) abort();
}

void free_value(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ozm_init_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;  // refused values are expected by the thousand
  const std::string text(reinterpret_cast<const char *>(data), size);

  notifier_type_t type = NOTIFIER_STATE_CHANGE;
  notifier_t *n = notifier_create_from_str(text.c_str(), &type);
  check(n, type);
  notifier_free(n);

  pbuf_t values;
  pbuf_init(&values, 4, 0, free_value);
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    pbuf_append(&values, vbuf_createbuf2(text.data() + at, static_cast<uint32_t>(end - at)));
    at = end + 1;
  }
  notifiers_t notifiers;
  notifiers_init(&notifiers);
  notifier_create_from_list(&notifiers, &values);
  for (int t = 0; t < NOTIFIER_TYPE_COUNT; t++)
    for (int i = 0; i < pbuf_size(&notifiers.lists[t]); i++)
      check(static_cast<const notifier_t *>(pbuf_getat(&notifiers.lists[t], i)),
            static_cast<notifier_type_t>(t));
  notifiers_destroy(&notifiers);
  pbuf_destroy(&values);
  return 0;
}
