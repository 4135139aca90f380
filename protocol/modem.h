// The modem of GSM terminal and dial-up connectors: locking and opening the line, dialling,
// answering and hanging up.
//
// Dial strings are checked before anything is sent: only digits, "+", "*", "#", "," and "W" / "P"
// are accepted (modem_dialstring_ok) and the number is written byte for byte, without escape
// processing (send_dial), so that a number from a message or a client cannot inject AT commands.
#ifndef KIV_PROTOCOL_MODEM_H
#define KIV_PROTOCOL_MODEM_H

#include "base/thread/deadline.h"
#include "base/io.h"

typedef struct connectorchild_s connectorchild_t;

// Lock and open the instance's modem line; -1 when locked elsewhere or it cannot be opened.
int modem_open(connectorchild_t *cc);
// Dial number ("ATDT" and the checked number) and read answers for at most 60 seconds until
// CONNECT, NO CARRIER, BUSY or NO ANSWER; the last answer is left in the handle's message field
// (1 = CONNECT). A refused number is not dialled.
void modem_connect(connectorchild_t *cc, const char *number);
// Wait for the result of an incoming call; 0 for CONNECT, else -1.
int modem_answer(connectorchild_t *cc);
// Hang up by toggling DTR; with keepopen the line stays open. Returns 0.
int modem_disconnect(connectorchild_t *cc, int keepopen);
// Read until the exact text arrived (0) or the deadline passed or the read failed (-1).
int mwait_for_message(KIVSocket *ref, const char *text, const deadline_t *deadline);

#endif  // KIV_PROTOCOL_MODEM_H
