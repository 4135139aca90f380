// INTERIM server side of the HTTP message layer, until it lands: no request line is ever read (the
// connection ends at once), and the reply writers write nothing and report failure. Weak, so the
// real layer (or a test program) replaces each function by defining it.
#include "web/http.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int http_read_requestline(connectorchild_t *, http_request_t *, int *timedout) {
  if (timedout != nullptr) *timedout = 0;
  return -1;
}

KIV_WEAK int http_read_headers(http_request_t *, deadline_t *) { return -2; }

KIV_WEAK int http_check_headers(http_request_t *) { return -1; }

KIV_WEAK int http_readbody(http_request_t *, deadline_t *, KIVSocket *) { return -1; }

KIV_WEAK int http_send_response(http_request_t *) { return -1; }

KIV_WEAK int http_err_notimplemented(http_request_t *) { return -1; }

KIV_WEAK void http_pdudump(connectorchild_t *, const http_request_t *, int, int) {}
