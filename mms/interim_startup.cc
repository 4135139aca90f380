// INTERIM start of the WSP encoding tables, until the encoder lands: nothing is built. Weak, so the
// encoder replaces it by defining it.
#include "mms/wsp.h"

__attribute__((weak)) void wsp_init(void) {}
