// Interim versions of the connector framework's services that the message model calls before the
// framework itself exists. No PDU records are made yet, so releasing one is a plain free; the
// framework's own PDU module replaces this file.
#include <stdlib.h>

#include "connector/qepdu.h"

void qepdu_free(qepdu_t *pdu) { free(pdu); }
