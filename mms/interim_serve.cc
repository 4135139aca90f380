// Stand-in serving loop of outgoing MMS instances until the MMS roads land: it serves nothing.
//
// The loop of outgoing MM1, EAIF, MM7, PAP and CMGPAP instances only says that the protocol
// cannot be served yet.
//
// It pauses a second first, so that an instance thread calling it again and again does not spin.
// Creation refuses a connector that would run it (connector/config/binding.cc); a test program or
// the real loop replaces it by defining it.
#include "connector/session/interim_serve.h"
#include "mms/mms.h"

CONNECTOR_INTERIM_LOOP(mms_serve, true);
