// INTERIM stand-ins for the plug-in registry's shutdown until the registry lands: no plug-in runs,
// so there is nothing to stop or free.
#include "plugin/plugintype.h"

__attribute__((weak)) void plugin_stop_all(void) {}
__attribute__((weak)) void plugin_shutdown(void) {}
