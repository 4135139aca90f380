// Stand-in until the destination failure back-off lands: no outcome is counted.
//
// Weak, so a test program records the outcomes by defining it.
#include "services/failure.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void failure_update(const char * /*destination*/, int /*len*/, int /*delivered*/) {}
