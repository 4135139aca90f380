// Stand-in until the HLR lookup endpoint lands: no request waits, so an answer goes nowhere, and
// there is no map of pending lookups to prepare or free.
//
// Weak, so a test program records the answers by defining it.
#include "web/hlrlookup.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void hlrlookup_reply(connectorchild_t * /*cc*/, QE * /*qedlr*/) {}

// The endpoint's map of pending lookups replaces both: until then there is nothing to prepare.
void hlr_init(void) {}
// Nor anything to free.
void hlr_cleanup(void) {}
