// INTERIM hooks of HTTP connectors that have no real code yet (outgoing sending and reading, the
// retry rule, the connection state machine steps); the hook set-up installs them first and then
// the real ones it has.
#ifndef KIV_WEB_INTERIM_HTTP_H
#define KIV_WEB_INTERIM_HTTP_H

typedef struct connector_s connector_t;

void http_interim_hooks(connector_t *connector);

#endif  // KIV_WEB_INTERIM_HTTP_H
