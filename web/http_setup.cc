// The hooks the connector framework calls for connectors of protocol HTTP, and what they share
// across the process.
//
// An incoming connector reads and answers requests on either road: with the connection state
// machine through the resumable request reader (web/httpserver_ct.cc), without it one
// connection per instance thread (web/httpserver_loop.cc). The outgoing half of the table is
// web/client/hooks.cc. The first set-up prepares the keyword batches and the pending HLR
// lookups; http_cleanup, at process exit, frees them.
#include "connector/connector.h"
#include "web/hlrlookup.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/httpserver.h"

namespace {

constexpr int kIncoming = 1;

}  // namespace

void http_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  kq_setup();
  hlr_init();
  connector->func_update_retries = http_update_retries;
  if (connector->type != kIncoming) {
    http_client_hooks(connector);
    return;
  }
  connector->func_readoperation = http_read_request_and_process;
  connector->func_ct_init = httpserver_ct_init_request;
  connector->func_ct_reset = httpserver_ct_reset_request;
  connector->func_ct_read_some = httpserver_ct_read_request;
  connector->func_ct_cleanup = httpserver_ct_cleanup_request;
}

void http_cleanup(void) {
  kq_cleanup();
  hlr_cleanup();
}
