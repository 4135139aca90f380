// Fuzz target: the UDH parameter of /bin/send (hexadecimal text from a client) as it becomes the
// message's user data header; a refusal must leave exactly one result entry.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "web/http.h"
#include "web/http_send_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  http_request_t req;
  http_request_init(&req);
  req.response_contenttype = HTTP_CONTENTTYPE_JSON;
  QE *qe = qe_create();
  const slice_t hex{static_cast<uint32_t>(size), reinterpret_cast<const char *>(data)};
  const int rc = http_send_set_udh(&req, qe, hex);
  if (rc == 0 && qe->udh == nullptr) abort();
  if ((rc != 0) != (pbuf_size(req.response_parts) == 1)) abort();
  if (rc == 0) {
    vbuf_t out;
    vbuf_init0(&out);
    udh_generatehex(qe->udh, &out);
    vbuf_freeptr(&out);
  }
  qe_free(qe);
  http_request_destroy(&req);
  return 0;
}
