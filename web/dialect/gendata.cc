// The request of one message in the connector's dialect (SUBPROTOCOL): the OZM form, Mobileway,
// Swapcom, the URL template (also for the two HLR lookups; Tyntec asks for JSON) and JSON. A
// SUBPROTOCOL no dialect serves gives 6 and nothing is filled. Stateless.
#include <string.h>

#include "base/vbuftype.h"
#include "connector/connector.h"
#include "web/dialect/dialect.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

constexpr int kUnknownDialect = 6;

}  // namespace

int http_gendata(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu,
                 const vbuf_t *sourceaddr, const vbuf_t *destaddr) {
  if (req == nullptr || ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr)
    return 5;
  connectorchild_t *cc = ct->cc;
  switch (cc->connector->subprotocol) {
    case SUBPROTOCOL_NONE: return http_gendata_ozm_all(req, ct, qe, pdu);
    case SUBPROTOCOL_HTTP_MOBILEWAY:
      req->nmethod = HTTP_METHOD_POST;
      req->request_contenttype = HTTP_CONTENTTYPE_NONE;
      return http_gendata_mobileway(&req->data, cc, qe, destaddr);
    case SUBPROTOCOL_HTTP_SWAPCOM:
      req->nmethod = HTTP_METHOD_GET;
      vbuf_appendbyte(&req->url,
                      memchr(vbuf_notnull(&req->url), '?', vbuf_length(&req->url)) ? '&' : '?');
      return http_gendata_swapcom(&req->url, cc, qe, sourceaddr, destaddr);
    case SUBPROTOCOL_HTTP_TYNTECHLR:
      vbuf_append(&req->request_headers, "Accept: application/json\r\n");
      return http_gendata_dynamic(req, ct, qe, pdu);
    case SUBPROTOCOL_HTTP_DYNAMIC:
    case SUBPROTOCOL_HTTP_SYNIVERSEHLR: return http_gendata_dynamic(req, ct, qe, pdu);
    case SUBPROTOCOL_HTTP_JSON: return http_gendata_json(req, ct, qe, pdu);
    default: return kUnknownDialect;
  }
}
