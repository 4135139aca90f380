// INTERIM: the one body of every serving loop stand-in (protocol, web, MMS and loadable-driver
// loops that have not landed yet). It logs at ERROR on the instance's connector that the protocol
// cannot be served yet; the caller then returns and closes the connection.
#ifndef KIV_CONNECTOR_INTERIM_SERVE_H
#define KIV_CONNECTOR_INTERIM_SERVE_H

#include "connector/connector.h"

// Log "<fn>: <instance> this protocol cannot be served yet" at ERROR (ct or its instance may be
// null). With pause set (the loops of outgoing instances) it then sleeps a second, so that an
// instance thread calling the loop again and again does not spin.
void connector_interim_unserved(connectorthread_t *ct, const char *fn, bool pause);

#endif
