// Where the parameters of an API request are (the query of a GET, the body of a POST, else the
// query) and their parsing into a parameter record: form data and query strings through the form
// parser, JSON bodies (recoded to UTF-8 first when they came in another character set) through the
// JSON parser.
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/httpserver.h"
#include "web/postdata.h"

namespace {

// The URL text after its first "?"; null without one.
const char *query_of(const http_request_t *req, unsigned *lenp) {
  const char *url = vbuf_notnull(&req->url);
  const char *q = static_cast<const char *>(memchr(url, '?', vbuf_length(&req->url)));
  if (q == nullptr) return nullptr;
  *lenp = static_cast<unsigned>(url + vbuf_length(&req->url) - (q + 1));
  return q + 1;
}

}  // namespace

const char *http_request_get_data(http_request_t *req, unsigned *lenp, int *data_type) {
  unsigned len = 0;
  const char *data = nullptr;
  if (req != nullptr && req->nmethod == HTTP_METHOD_GET) {
    data = query_of(req, &len);
  } else if (req != nullptr && req->nmethod == HTTP_METHOD_POST) {
    if (vbuf_length(&req->data) > 0) {
      data = vbuf_notnull(&req->data);
      len = vbuf_length(&req->data);
      if (data_type != nullptr) *data_type = req->request_contenttype;
    } else {
      data = query_of(req, &len);
    }
  }
  if (lenp != nullptr) *lenp = data != nullptr ? len : 0;
  return data;
}

int http_request_parse_postdata(connectorchild_t *cc, http_request_t *req, postdata_add_t add_func,
                                postdata_t *target) {
  if (req == nullptr) return 0;
  int data_type = HTTP_CONTENTTYPE_TEXT;
  unsigned len = 0;
  const char *data = http_request_get_data(req, &len, &data_type);
  cc_log(cc, XLOG_DEBUG2, "%s: %s content type %d length %u\n", "http_request_parse_postdata",
         cc != nullptr ? cc->nameno : "", data_type, len);
  if (data_type != HTTP_CONTENTTYPE_JSON)
    return postdata_parse(slice_t{len, data}, add_func, target);
  if (req->charset == CHARCODE_UTF8 || data == nullptr)
    return postdata_parse_json(data, static_cast<int>(len), add_func, target);
  vbuf_t utf8;
  vbuf_init3(&utf8, static_cast<int>(len) + 16, 0);
  xstrcharset2(data, static_cast<int>(len), req->charset < 0 ? CHARCODE_UNKNOWN : req->charset,
               CHARCODE_UTF8, &utf8);
  req->charset = CHARCODE_UTF8;
  const int rc = postdata_parse_json(vbuf_notnull(&utf8), static_cast<int>(vbuf_length(&utf8)),
                                     add_func, target);
  vbuf_freeptr(&utf8);
  return rc;
}
