// The PDU-log entry of an HTTP reply that a client read: a line in the connector's PDU file and a
// row of the table pdulog, written only when the instance logs PDUs.
//
// The body is shown as text where it is text for the connector (HTTP connectors, and loadable
// drivers whose outgoing text is UTF-8), in upper-case hexadecimal otherwise. Shown as text, its
// control bytes become "." so that a peer's reply cannot end the log line or forge another one.
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "connector/connector.h"
#include "connector/log/log.h"
#include "web/http.h"

namespace {

bool body_is_text(const connector_t *c) {
  return c->protocol == PROTOCOL_HTTP ||
         (c->protocol == PROTOCOL_DLL && c->default_charcode_text_out == CHARCODE_UTF8);
}

void append_text(vbuf_t *out, const char *bytes, uint32_t n) {
  uint32_t from = 0;
  for (uint32_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    if (i > from) vbuf_append2(out, bytes + from, static_cast<int>(i - from));
    vbuf_appendbyte(out, '.');
    from = i + 1;
  }
  if (n > from) vbuf_append2(out, bytes + from, static_cast<int>(n - from));
}

// "DATA:" and the body, when there is one.
void append_details(const connector_t *c, const http_response_t *resp, vbuf_t *details) {
  const vbuf_t *body = &resp->data;
  if (vbuf_length(body) == 0) return;
  vbuf_append2(details, "DATA:", 5);
  if (body_is_text(c))
    append_text(details, body->ptr, body->len);
  else
    vbuf_appendhex2(details, body->ptr, static_cast<int>(body->len));
}

}  // namespace

void http_logpdu_response(connectorchild_t *cc, const http_response_t *resp) {
  if (cc == nullptr || cc->connector == nullptr || resp == nullptr) return;
  const int bits = connector_logpdu(cc);
  if (bits == 0) return;
  connector_t *c = cc->connector;
  char buf[1024];
  vbuf_t details;
  vbuf_initbuf(&details, buf, sizeof buf);
  append_details(c, resp, &details);
  if (bits & CONNECTOR_LOGPDU_FILE)
    xlog_cb3(nullptr, nullptr, &c->name_buf, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO,
             "%s Read status:%d %s\n", cc->nameno != nullptr ? cc->nameno : "", resp->status,
             vbuf_notnull(&details));
  if (bits & CONNECTOR_LOGPDU_DB)
    connector_logpdu_db_buf(cc, 1, -1, resp->status, "", vbuf_notnull(&details),
                            static_cast<int>(vbuf_length(&details)));
  vbuf_freeptr(&details);
}
