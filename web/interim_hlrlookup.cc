// Stand-in until the HLR lookup endpoint lands: no request waits, so an answer goes nowhere.
//
// Weak, so a test program records the answers by defining it.
#include "web/hlrlookup.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void hlrlookup_reply(connectorchild_t * /*cc*/, QE * /*qedlr*/) {}
