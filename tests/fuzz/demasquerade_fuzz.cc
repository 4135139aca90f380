// Fuzz target: demasquerading of any text under any key (the input's first five bytes, the rest
// the text). A text that demasquerades must be exactly what masquerading its result gives back,
// and that result must be digits only.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "policy/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  char key[6];
  memcpy(key, data, 5);
  key[5] = 0;
  const std::string text(reinterpret_cast<const char *>(data) + 5, size - 5);
  std::string plain(text.size() + 16, '\0');
  int plainlen = static_cast<int>(plain.size());
  const int rc =
      demasquerade(key, text.data(), static_cast<int>(text.size()), plain.data(), &plainlen);
  if (rc != 0) {
    if (rc != -1 && rc != -2) abort();
    return 0;
  }
  if (plainlen <= 0 || plainlen > static_cast<int>(plain.size())) abort();
  for (int i = 0; i < plainlen; i++)
    if (plain[i] < '0' || plain[i] > '9') abort();
  std::string again(text.size() + 16, '\0');
  int againlen = static_cast<int>(again.size());
  if (masquerade(key, plain.data(), plainlen, again.data(), &againlen) != 0 ||
      again.compare(0, static_cast<size_t>(againlen), text) != 0 ||
      againlen != static_cast<int>(text.size()))
    abort();
  return 0;
}
