// Stand-in until the modem driver lands: no line opens, so a modem instance ends at once.
//
// No line can be locked or opened, no number dialled, no call answered; hanging up does nothing
// and waiting for a text fails. So nothing is ever sent on a line. Weak, so a test program or the
// driver replaces one by defining it.
#include "protocol/modem.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int modem_open(connectorchild_t * /*cc*/) { return -1; }
KIV_WEAK void modem_connect(connectorchild_t * /*cc*/, const char * /*number*/) {}
KIV_WEAK int modem_answer(connectorchild_t * /*cc*/) { return -1; }
KIV_WEAK int modem_disconnect(connectorchild_t * /*cc*/, int /*keepopen*/) { return 0; }
KIV_WEAK int mwait_for_message(KIVSocket * /*ref*/, const char * /*text*/,
                               const deadline_t * /*deadline*/) {
  return -1;
}
