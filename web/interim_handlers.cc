// INTERIM handlers that the API server consults before its own paths, until the URL-handler
// plug-ins and the OAuth token endpoint land: neither takes any request.
#include "web/httpserver.h"

int http_call_plugin(http_request_t *) { return 0; }

int oauth_handle_http_request(http_request_t *) { return 0; }
