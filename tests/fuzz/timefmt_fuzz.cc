// Fuzz target: the protocol time formats read from peers (validity periods, delivery times).
#include <stddef.h>
#include <stdint.h>

#include "base/text/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the protocol number whose format is read.
  int protocol = data[0] % 21;
  slice_t text{static_cast<uint32_t>(size - 1), reinterpret_cast<const char *>(data + 1)};
  calc_parsetime2(text, protocol, 1700000000);
  return 0;
}
