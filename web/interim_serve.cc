// Stand-in serving loops until the SMTP client and server land: none serves.
//
// The loops of outgoing SMTP instances and of accepted SMTP connections only say that the
// protocol cannot be served yet.
//
// The outgoing loop pauses a second first, so that an instance thread calling it again and again
// does not spin; smtp_server serves one accepted connection, which the caller then closes.
// Creation refuses a connector that would run one of them (connector/config/binding.cc); a test
// program or the real code replaces one by defining it.
#include "connector/session/interim_serve.h"
#include "web/http.h"

CONNECTOR_INTERIM_LOOP(smtp_serve, true);
CONNECTOR_INTERIM_LOOP(smtp_server, false);
