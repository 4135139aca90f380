// Stand-in until the fork helper lands: no helper process is started.
//
// Weak, so the helper's own code replaces it by defining it.
#include "protocol/ebe/ebehelper.h"

__attribute__((weak)) int ebehelper_init(void) { return 0; }
