// Fuzz target: the reply bodies of the client dialects. The first byte chooses the dialect (its
// value modulo 5: OZM form with single messages, OZM form with batches, Mobileway, Swapcom,
// Syniverse HLR), the second whether the reply's status is 200; the rest is the body. A parsed
// Syniverse answer is then stored in a message and handed on as a delivery status (to a stand-in
// of the delivery-report store).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlrtype.h"
#include "web/http.h"
#include "web/httpclient.h"

int dlr_extract_and_send(connectorchild_t *, slice_t, slice_t, dlrinfo_t *info, qeid_t *) {
  // Touch what the store would read.
  volatile size_t n = vbuf_length(&info->keyword) + info->imsi.len + info->msc.len +
                      info->mcc.len + info->mnc.len + info->err.len;
  (void)n;
  return 1;
}

namespace {

const subprotocol_t kDialects[] = {SUBPROTOCOL_NONE, SUBPROTOCOL_NONE, SUBPROTOCOL_HTTP_MOBILEWAY,
                                   SUBPROTOCOL_HTTP_SWAPCOM, SUBPROTOCOL_HTTP_SYNIVERSEHLR};

connector_t *g_connector;
connectorchild_t *g_cc;

void Setup() {
  if (g_connector != nullptr) return;
  ozm_init_options();
  g_connector = connector_create("fuzz");
  g_connector->protocol = PROTOCOL_HTTP;
  g_cc = connectorchild_create(g_connector, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  Setup();
  const int choice = data[0] % 5;
  g_connector->subprotocol = kDialects[choice];
  g_connector->messages_per_request = choice == 1 ? 3 : 1;
  http_response_t resp;
  http_response_init(&resp);
  resp.status = (data[1] & 1) ? 200 : 500;
  vbuf_append2(&resp.data, data + 2, static_cast<int>(size - 2));
  const int rc = http_response_post_process(g_cc, &resp);
  if (rc != 0 && rc != -1) abort();
  if (choice == 4 && rc == 0) {
    if (vbuf_length(&resp.id) == 0) abort();  // every parsed answer has an id
    QE *qe = qe_create();
    http_save_response_fields(qe, &resp);
    qe_free0(qe);
    http_handle_hlr_syniverse(g_cc, &resp);
  }
  http_response_destroy(&resp);
  return 0;
}
