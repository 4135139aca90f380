// Stand-in until the plug-in registry lands: no plug-in runs, so none is stopped or freed.
#include "plugin/plugintype.h"

__attribute__((weak)) void plugin_stop_all(void) {}
__attribute__((weak)) void plugin_shutdown(void) {}
