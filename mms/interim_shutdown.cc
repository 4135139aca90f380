// INTERIM stand-in for freeing the WSP encoding tables until they land: nothing to free.
#include "mms/wsp.h"

__attribute__((weak)) void wsp_shutdown(void) {}
