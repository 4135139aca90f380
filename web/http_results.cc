// The per-recipient results of an API answer and the reply body they make: in the text form each
// entry is written to the body at once ("id\nstatus\ntext\r\n"); in the JSON and XML forms the
// entries are collected in response_parts and turned into one document, with the caller's
// charge balance, once the handler is done.
//
// Texts and ids may hold anything a client or a plug-in sent (a refused address, a plug-in's
// error text): the JSON form writes both through the JSON string writer and the XML form through
// the XML escapes, so that every document parses.
#include "base/log.h"
#include "base/pbuf.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/charging.h"
#include "web/http.h"
#include "web/httpserver.h"

namespace {

constexpr const char *kNoId = "-1";

bool collects_entries(const http_request_t *req) {
  return req->response_contenttype == HTTP_CONTENTTYPE_JSON ||
         req->response_contenttype == HTTP_CONTENTTYPE_XML;
}

void append_text(vbuf_t *out, slice_t message, const vbuf_t *message2, slice_t message3) {
  if (message.ptr != nullptr) vbuf_append_slice(out, message);
  if (message2 != nullptr) vbuf_appendbuf(out, message2);
  if (message3.ptr != nullptr) vbuf_append_slice(out, message3);
}

void append_json_entry(vbuf_t *out, const http_response_part_t *part) {
  vbuf_append(out, "\n\t{\n\t\t\"status\": \"");
  vbuf_appendint(out, part->status);
  vbuf_appendbyte(out, '"');
  if (vbuf_length(&part->id) > 0) {
    vbuf_append(out, ",\n\t\t\"msgid\": \"");
    vbuf_append_vbuf_json(out, &part->id);
    vbuf_appendbyte(out, '"');
  }
  if (vbuf_length(&part->text) > 0) {
    vbuf_append(out, ",\n\t\t\"statustext\": \"");
    vbuf_append_vbuf_json(out, &part->text);
    vbuf_appendbyte(out, '"');
  }
  vbuf_append(out, "\n\t},");
}

void append_xml_entry(vbuf_t *out, const http_response_part_t *part) {
  vbuf_append(out, "    <result>\n      <status>");
  vbuf_appendint(out, part->status);
  vbuf_append(out, "</status>\n");
  if (vbuf_length(&part->id) > 0) {
    vbuf_append(out, "      <msgid>");
    vbuf_appendcdatabuf(out, &part->id);
    vbuf_append(out, "</msgid>\n");
  }
  if (vbuf_length(&part->text) > 0) {
    vbuf_append(out, "      <statustext>");
    vbuf_appendcdatabuf(out, &part->text);
    vbuf_append(out, "</statustext>\n");
  }
  vbuf_append(out, "    </result>\n");
}

// The trailing commas of the entry list go (there is at most the one after the last entry).
void drop_trailing_commas(vbuf_t *out) {
  while (out->len > 0 && out->ptr[out->len - 1] == ',') out->ptr[--out->len] = 0;
}

}  // namespace

void http_request_set_response(http_request_t *req, const char *id, int status, slice_t message,
                               const vbuf_t *message2, slice_t message3) {
  if (req == nullptr) return;
  cc_log(req->cc, XLOG_DEBUG2, "%s: form %d id %s status %d text %.*s\n",
         "http_request_set_response", static_cast<int>(req->response_contenttype),
         id != nullptr ? id : "", status, static_cast<int>(message.len),
         message.ptr != nullptr ? message.ptr : "");
  if (collects_entries(req)) {
    http_response_part_t *part = http_response_part_create();
    part->status = status;
    if (id != nullptr) vbuf_append(&part->id, id);
    append_text(&part->text, message, message2, message3);
    pbuf_append(req->response_parts, part);
    return;
  }
  vbuf_t *body = &req->statustext;
  vbuf_append(body, id != nullptr && id[0] != 0 ? id : kNoId);
  vbuf_appendbyte(body, '\n');
  vbuf_appendint(body, status);
  vbuf_appendbyte(body, '\n');
  append_text(body, message, message2, message3);
  vbuf_append(body, "\r\n");
}

void http_request_build_response(http_request_t *req) {
  if (req == nullptr || vbuf_length(&req->statustext) > 0 || !collects_entries(req)) return;
  const bool json = req->response_contenttype == HTTP_CONTENTTYPE_JSON;
  vbuf_t *out = &req->statustext;
  const int n = pbuf_size(req->response_parts);
  vbuf_append(out, json ? "{\n\t\"results\": [" : "<response>\n  <results>\n");
  for (int i = 0; i < n; i++) {
    const auto *part =
        static_cast<const http_response_part_t *>(pbuf_getat(req->response_parts, i));
    if (part == nullptr) continue;
    if (json)
      append_json_entry(out, part);
    else
      append_xml_entry(out, part);
  }

  vbuf_t balance;
  vbuf_init0(&balance);
  access_get_charge_balance(req->cc, &balance, nullptr, &req->username);
  cc_log(req->cc, XLOG_DEBUG2, "%s: balance of `%s' is `%s'\n", "http_request_build_response",
         vbuf_notnull(&req->username), vbuf_notnull(&balance));
  if (json) {
    drop_trailing_commas(out);
    vbuf_append(out, "\n\t]");
    if (vbuf_length(&balance) > 0) {
      vbuf_append(out, ",\n\t\"balance\": \"");
      vbuf_append_vbuf_json(out, &balance);
      vbuf_appendbyte(out, '"');
    }
    vbuf_append(out, "\n}\r\n");
  } else {
    vbuf_append(out, "  </results>\n");
    if (vbuf_length(&balance) > 0) {
      vbuf_append(out, "  <balance>");
      vbuf_appendcdatabuf(out, &balance);
      vbuf_append(out, "</balance>\n");
    }
    vbuf_append(out, "</response>\r\n");
  }
  vbuf_freeptr(&balance);
}
