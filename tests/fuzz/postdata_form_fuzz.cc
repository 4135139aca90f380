// Fuzz target: form data of an API request (a query string or a form body) read into a parameter
// record through the keyword table.
#include <stddef.h>
#include <stdint.h>

#include "base/log.h"
#include "message/ozm.h"
#include "web/postdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  static const bool ready = [] {
    ozm_init_options();
    return true;
  }();
  (void)ready;
  postdata_t pd;
  postdata_init(&pd);
  postdata_parse(slice_t{static_cast<uint32_t>(size), reinterpret_cast<const char *>(data)},
                 postdata_add, &pd);
  postdata_destroy(&pd);
  return 0;
}
