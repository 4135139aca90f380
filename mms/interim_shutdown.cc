// Stand-in until the WSP encoding tables land: freeing them at shutdown has nothing to free.
#include "mms/wsp.h"

__attribute__((weak)) void wsp_shutdown(void) {}
