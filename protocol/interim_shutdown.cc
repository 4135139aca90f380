// Stand-in until the UCP driver's maps and the fork helper land: shutdown has nothing to free.
//
// Nothing was set up, so there is nothing to free or stop.
#include "protocol/drivers.h"
#include "protocol/ebe/ebehelper.h"

__attribute__((weak)) void ucp_cleanup(void) {}
__attribute__((weak)) void ebehelper_shutdown(void) {}
