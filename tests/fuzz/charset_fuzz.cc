// Fuzz target: message text in every character set a peer may send, and the GSM and base64 decoders.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"

namespace {
const int kCharcodes[] = {1, 2, 3, 4, 5, 8, 32};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first two bytes choose the character sets and the rest is the text, so a shorter input
  // would make len negative.
  if (size < 2) return 0;
  int src = kCharcodes[data[0] % (sizeof kCharcodes / sizeof kCharcodes[0])];
  int dst = kCharcodes[data[1] % (sizeof kCharcodes / sizeof kCharcodes[0])];
  const char *text = reinterpret_cast<const char *>(data + 2);
  int len = static_cast<int>(size - 2);

  vbuf_t out;
  vbuf_init0(&out);
  xstrcharset2(text, len, src, dst, &out);
  vbuf_freeptr(&out);

  vbuf_init0(&out);
  recode_params_t params;
  memset(&params, 0, sizeof params);
  // This flag and the index of src share data[0] but vary independently, as 7 is odd: 0 and 7 both
  // pick charcode 1, with the flag off and on.
  params.use_national_tables = data[0] & 1;
  params.allowed_output_encodings = ~0u;
  recode(text, len, src, &out, &params);
  vbuf_freeptr(&out);

  char septets[512];
  // Seven octets hold eight septets, so 14 bytes ask for 16; above 448 bytes the count exceeds the
  // 512 septets holds.
  gsm_decode2(text, len, septets, sizeof septets, len * 8 / 7, data[0] % 7);

  slice_t in{static_cast<uint32_t>(len), text};
  vbuf_init0(&out);
  vbuf_append_from_base64(&out, in);
  vbuf_freeptr(&out);
  return 0;
}
