// Stand-in until URL-handler plug-ins and the OAuth token endpoint land: neither takes a request.
//
// The API server consults them before its own paths.
#include "web/httpserver.h"

int http_call_plugin(http_request_t *) { return 0; }

int oauth_handle_http_request(http_request_t *) { return 0; }
