// Stand-in until the option statistics module lands: nothing is collected, so nothing is dumped.
//
// Weak, so the module that collects them replaces it by defining it.
#include "message/option/entry_stats.h"

__attribute__((weak)) void dumpstats(void) {}
