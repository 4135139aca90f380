// The version texts of this build.
#include "base/log/version.h"

#include <stdio.h>

namespace {

// Formats the version text into the caller's buffer and supplies the fixed platform name.
constexpr const char *kBuildId = "93d7a9";
constexpr const char *kBuildDate = "2026-07-10";
constexpr const char *kPlatform = "Linux 64-bit, x86";

}  // namespace

slice_t version_get(char buf[256], const char *release) {
  int n = snprintf(buf, 256, "%s.%s/%s", release != nullptr ? release : "", kBuildId, kBuildDate);
  if (n < 0) n = 0;
  // snprintf returns the untruncated length, so a 300-character text must be cut to the 255
  // characters buf holds.
  if (n > 255) n = 255;
  slice_t s;
  slice_set(&s, buf, static_cast<uint32_t>(n));
  return s;
}

slice_t version_getos(void) { return slice_from_str(kPlatform); }
