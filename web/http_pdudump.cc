// PDU-log entries of HTTP requests and replies that a server reads or writes (and requests that a
// client writes): a line in the connector's PDU file and/or a row of the table pdulog.
//
// A request shows its method and "PATH:" + target, a reply "status:" + code; then the extra
// header lines, the redirect target of a 3xx reply and "DATA:" + the body, as text on HTTP
// connectors and as upper-case hexadecimal on every other. While passwords are hidden, the value
// of every password parameter in the target's query and in a form or JSON body is written as "*"
// (the target and forms as the log masking of request URLs shows them), and the user information
// of an absolute target as "***".
#include <ctype.h>

#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/log/log.h"
#include "web/http.h"

namespace {

// The target and a form body go through the log masking of request URLs and forms.
void append_target_masked(vbuf_t *out, slice_t target) {
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_url(target, &shown);
  vbuf_appendbuf(out, &shown);
  vbuf_freeptr(&shown);
}

void append_form_masked(vbuf_t *out, slice_t text) {
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_form(text, &shown);
  vbuf_appendbuf(out, &shown);
  vbuf_freeptr(&shown);
}

// The end of the JSON string that starts at text[i] (the opening quote): the index after its
// closing quote, or len when it is not closed.
uint32_t json_string_end(slice_t text, uint32_t i) {
  for (++i; i < text.len; ++i) {
    if (text.ptr[i] == '\\') {
      ++i;
    } else if (text.ptr[i] == '"') {
      return i + 1;
    }
  }
  return text.len;
}

// A JSON text: the value of every member whose name is a password keyword becomes "*"; the rest is
// copied as it is, whether or not it is valid JSON.
void append_json_masked(vbuf_t *out, slice_t text) {
  uint32_t i = 0;
  while (i < text.len) {
    if (text.ptr[i] != '"') {
      vbuf_appendbyte(out, text.ptr[i++]);
      continue;
    }
    uint32_t end = json_string_end(text, i);
    vbuf_append2(out, text.ptr + i, static_cast<int>(end - i));
    uint32_t colon = end;
    while (colon < text.len && isspace(static_cast<unsigned char>(text.ptr[colon]))) ++colon;
    bool is_name = colon < text.len && text.ptr[colon] == ':';
    bool secret = is_name && end - i >= 2 &&
                  conf_is_password_parameter(slice_t{end - i - 2, text.ptr + i + 1});
    i = end;
    if (!secret) continue;
    // Copy ":" and blanks, then replace the value (a string or any other token).
    uint32_t at = colon + 1;
    while (at < text.len && isspace(static_cast<unsigned char>(text.ptr[at]))) ++at;
    vbuf_append2(out, text.ptr + i, static_cast<int>(at - i));
    uint32_t value_end = at;
    if (at < text.len && text.ptr[at] == '"') {
      value_end = json_string_end(text, at);
    } else {
      while (value_end < text.len && text.ptr[value_end] != ',' && text.ptr[value_end] != '}' &&
             text.ptr[value_end] != ']' && !isspace(static_cast<unsigned char>(text.ptr[value_end])))
        ++value_end;
    }
    vbuf_append(out, "\"*\"");
    i = value_end;
  }
}

// The body, its password values masked while passwords are hidden (request bodies only).
void append_body(vbuf_t *out, const http_request_t *req, slice_t body, int reply, int as_text) {
  vbuf_t masked;
  vbuf_init0(&masked);
  if (!reply && conf_hide_passwords()) {
    if (req->request_contenttype == HTTP_CONTENTTYPE_JSON) {
      append_json_masked(&masked, body);
      body = slice_from_vbuf(&masked);
    } else if (req->request_contenttype == HTTP_CONTENTTYPE_FORMURLENCODED ||
               req->request_contenttype == HTTP_CONTENTTYPE_NONE ||
               req->request_contenttype == HTTP_CONTENTTYPE_TEXT) {
      append_form_masked(&masked, body);
      body = slice_from_vbuf(&masked);
    }
  }
  if (as_text)
    vbuf_append_slice(out, body);
  else
    vbuf_appendhex2(out, body.ptr, static_cast<int>(body.len));
  vbuf_freeptr(&masked);
}

void append_item(vbuf_t *details, const char *name) {
  if (vbuf_length(details) > 0) vbuf_appendbyte(details, ' ');
  vbuf_append(details, name);
}

}  // namespace

void http_pdudump(connectorchild_t *cc, const http_request_t *req, int incoming, int reply) {
  if (cc == nullptr || req == nullptr || cc->connector == nullptr) return;
  const int bits = connector_logpdu(cc);
  if (bits == 0) return;
  connector_t *c = cc->connector;
  vbuf_t command, statuspart, details;
  vbuf_init0(&command);
  vbuf_init0(&statuspart);
  vbuf_init3(&details, 256, 0);
  if (!reply) {
    http_request_append_method(req, &command);
    if (req->nmethod == HTTP_METHOD_UNKNOWN && vbuf_length(&req->method) > 0) {
      vbuf_init(&command);
      vbuf_appendbuf(&command, &req->method);
    }
    vbuf_append(&details, "PATH:");
    if (conf_hide_passwords())
      append_target_masked(&details, slice_from_vbuf(&req->url));
    else
      vbuf_appendbuf(&details, &req->url);
  } else {
    vbuf_append_s_i_s(&statuspart, "status:", req->status, " ");
  }
  if (vbuf_length(&req->request_headers) > 0) {
    append_item(&details, "HEADERS:");
    vbuf_appendbuf(&details, &req->request_headers);
  }
  if (reply && req->status >= 300 && req->status <= 399 && vbuf_length(&req->redirected_to) > 0) {
    append_item(&details, "Location:");
    vbuf_appendbuf(&details, &req->redirected_to);
  }
  const vbuf_t *body = reply ? &req->statustext : &req->data;
  if (req->status != HTTP_STATUS_204_NOCONTENT && vbuf_length(body) > 0) {
    append_item(&details, "DATA:");
    append_body(&details, req, slice_from_vbuf(body), reply, c->protocol == PROTOCOL_HTTP);
  }
  if (bits & CONNECTOR_LOGPDU_FILE) {
    const char *op = reply ? "" : " op:";
    xlog_cb3(nullptr, nullptr, &c->name_buf, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO,
             "%s  %s%s%s %s%s\n", cc->nameno != nullptr ? cc->nameno : "",
             incoming ? "Read" : "Write", op, reply ? "" : vbuf_notnull(&command),
             vbuf_notnull(&statuspart), vbuf_notnull(&details));
  }
  if (bits & CONNECTOR_LOGPDU_DB)
    connector_logpdu_db_buf(cc, incoming, -1, reply ? req->status : -1, vbuf_notnull(&command),
                            vbuf_notnull(&details), static_cast<int>(vbuf_length(&details)));
  vbuf_freeptr(&command);
  vbuf_freeptr(&statuspart);
  vbuf_freeptr(&details);
}
