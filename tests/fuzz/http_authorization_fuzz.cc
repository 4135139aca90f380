// Fuzz target: the value of an incoming Authorization field (Basic, Bearer, other schemes) read
// into a request record of an HTTP connector's instance.
#include <stddef.h>
#include <stdint.h>

#include "base/log.h"
#include "base/log/repeat.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "web/http.h"
#include "web/postdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  static connectorchild_t *cc = [] {
    ozm_init_options();
    periodic_init();
    connector_t *c = connector_create("api");
    c->protocol = PROTOCOL_HTTP;
    return connectorchild_create(c, 1);
  }();
  http_request_t req;
  http_request_init(&req);
  req.cc = cc;
  http_parse_http_header_authorization(
      &req, slice_t{static_cast<uint32_t>(size), reinterpret_cast<const char *>(data)});
  http_request_destroy(&req);
  return 0;
}
