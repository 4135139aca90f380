// The hooks of an outgoing HTTP connector: sending a message and reading its reply on both roads,
// the retry rule and the reply reader's connection context.
#include "web/httpclient.h"
#include "web/interim_http.h"

void http_client_hooks(connector_t *connector) { http_interim_hooks(connector); }
