// The hooks the connector framework calls for connectors of protocol HTTP. An incoming connector
// reads and answers requests on the blocking road (one connection per instance thread): its
// connection state machine readers do not exist yet, so it never takes the CSM road, whatever
// its CSM key says, and says so once when it is created. The outgoing hooks and the retry rule
// are still the stand-ins.
#include "base/log.h"
#include "connector/connector.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/httpserver.h"
#include "web/interim_http.h"

namespace {

constexpr int kIncoming = 1;

}  // namespace

void http_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  http_interim_hooks(connector);
  if (connector->type != kIncoming) {
    http_client_hooks(connector);
    return;
  }
  connector->func_readoperation = http_read_request_and_process;
  xlog(XLOG_WARNING,
       "%s: %s CSM is not available for incoming HTTP, connections are served one per instance "
       "thread\n",
       "http_func_setup", connector->name != nullptr ? connector->name : "-");
}
