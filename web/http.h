// HTTP and mail connectors as the connector framework sees them: hook set-up, serving loops, the
// server side of accepted connections, and the HTTP client transport of loadable drivers.
#ifndef KIV_WEB_HTTP_H
#define KIV_WEB_HTTP_H

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;

void http_func_setup(connector_t *connector);
void smtp_func_setup(connector_t *connector);

// Serving loops of outgoing HTTP and SMTP instances, until asked to break.
void http_serve(connectorthread_t *ct);
void smtp_serve(connectorthread_t *ct);
// One accepted HTTP / SMTP connection.
void http_server(connectorthread_t *ct);
void smtp_server(connectorthread_t *ct);

// The HTTP client transport of loadable drivers (a cookie jar per instance).
void httptransport_init(connectorchild_t *cc);
void httptransport_free(connectorchild_t *cc);
int httptransport_read(connectorchild_t *cc, void *arg);
int httptransport_write(connectorchild_t *cc, void *arg);

#endif  // KIV_WEB_HTTP_H
