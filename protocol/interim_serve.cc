// Stand-in serving loops until the GSM terminal, EBE and OZM drivers land: they serve nothing.
//
// gsm_serve and ebe_serve are the loops of outgoing instances: they pause a second first, so that
// an instance thread calling them again and again does not spin. ozm_server serves one accepted
// connection, which the caller then closes. Creation refuses a connector that would run one of them
// (connector/config/binding.cc); a test program or the driver replaces one by defining it.
#include "connector/session/interim_serve.h"
#include "protocol/drivers.h"

CONNECTOR_INTERIM_LOOP(gsm_serve, true);
CONNECTOR_INTERIM_LOOP(ebe_serve, true);
CONNECTOR_INTERIM_LOOP(ozm_server, false);
