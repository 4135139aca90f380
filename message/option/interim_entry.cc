// INTERIM option statistics dump: nothing is collected yet, so nothing is written. Weak, so the
// module that collects them replaces it by defining it.
#include "message/option/entry_stats.h"

__attribute__((weak)) void dumpstats(void) {}
