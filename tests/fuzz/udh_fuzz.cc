// Fuzz target: user data headers as peers send them in front of message text.
#include <stddef.h>
#include <stdint.h>

#include "base/vbuftype.h"
#include "message/option/udh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int len = 0;
  udh_t *udh = udh_parse(nullptr, data, &len, static_cast<int>(size));
  if (udh) {
    vbuf_t out;
    vbuf_init0(&out);
    udh_generate(udh, &out);
    udh_generatehex(udh, &out);
    udh_concat_ok(udh);
    vbuf_freeptr(&out);
    udh_free(udh);
  }
  udh = udh_parse_cdma(nullptr, data, &len, static_cast<int>(size), 1);
  udh_free(udh);
  return 0;
}
