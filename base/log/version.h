// The version texts of this build: the release number, the build text written into log heads and
// answers, and the platform name. Constant data: no lock.
#ifndef KIV_BASE_VERSION_H
#define KIV_BASE_VERSION_H

#include "base/text/slice.h"

// The release number of this build, the first part of the version text.
#define KIV_RELEASE "0.1"

// The version text "<release>.<build>/<date>" written into buf (256 bytes) and returned.
slice_t version_get(char buf[256], const char *release);
// The platform text "Linux 64-bit, x86".
slice_t version_getos(void);

#endif  // KIV_BASE_VERSION_H
