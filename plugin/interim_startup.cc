// Stand-in until the plug-in registry lands: start-up loads and starts no plug-in.
//
// None runs worker threads. Weak, so the registry replaces them by defining them.
#include "plugin/plugintype.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int plugin_createall(dynconf3_t * /*conf*/) { return 0; }
KIV_WEAK int plugins_start(dynconf3_t * /*conf*/) { return 0; }
KIV_WEAK int plugin_thread_count(const http_pluginconfig_t * /*plugin*/) { return 0; }
