// The hooks of an outgoing HTTP connector: sending a message and reading its reply on both roads,
// the retry rule and the reply reader's connection context.
//
// On the state machine road the instance reads replies through the resumable reader
// (func_ct_read_some) and sends through func_send; the blocking loop uses func_readoperation.
#include "connector/connector.h"
#include "web/httpclient.h"

void http_client_hooks(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_update_retries = http_update_retries;
  connector->func_readoperation = http_read_data;
  connector->func_send = http_send_qepdu;
  connector->func_ct_init = httpserver_ct_init_response;
  connector->func_ct_reset = httpserver_ct_reset_response;
  connector->func_ct_read_some = httpserver_ct_read_response;
  connector->func_ct_cleanup = httpserver_ct_cleanup_response;
}
