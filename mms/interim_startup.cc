// Stand-in until the WSP encoder lands: starting its encoding tables builds nothing.
//
// Weak, so the encoder replaces it by defining it.
#include "mms/wsp.h"

__attribute__((weak)) void wsp_init(void) {}
