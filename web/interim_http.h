// Stand-in until the HTTP client lands: the HTTP hooks that have no real code yet.
//
// Outgoing sending and reading, the retry rule and the connection state machine steps: the hook
// set-up installs them first and then the real ones it has.
#ifndef KIV_WEB_INTERIM_HTTP_H
#define KIV_WEB_INTERIM_HTTP_H

typedef struct connector_s connector_t;

void http_interim_hooks(connector_t *connector);

#endif  // KIV_WEB_INTERIM_HTTP_H
