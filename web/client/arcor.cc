// The Arcor request of a keyword batch: one POST to the connector's URL whose form field Content
// carries an XML document with one element per message.
//
// The document declares UTF-8, so every text in it is UTF-8: a message text is converted from its
// charcode; addresses and the ORIGIN option are taken as UTF-8 when they are valid UTF-8 and as
// ISO-8859-1 otherwise. Only markup and control characters are escaped: the five entities, tab,
// LF and CR as character references, and the characters XML cannot carry at all as U+FFFD.
//
// Stateless; runs on the sending instance's thread with the messages it took from their batch.
#include <string.h>
#include <time.h>

#include "base/io.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "message/record/messagetype.h"
#include "web/client/serve_int.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/postdata.h"

namespace {

constexpr int kXmlRoomPerMessage = 256;

slice_t connector_option(const connector_t *c, int key) {
  const char *v = ozm_oh_get(&c->oh_default, key);
  return v != nullptr ? slice_from_str(v) : slice_t{0, nullptr};
}

slice_t message_option(const message_t *m, int key) {
  const char *v = ozm_oh_get(&m->oh, key);
  return v != nullptr ? slice_from_str(v) : slice_t{0, nullptr};
}

// Drop the one "&" that the last parameter left.
void drop_last_amp(vbuf_t *v) {
  const uint32_t n = vbuf_length(v);
  if (n > 0 && v->ptr[n - 1] == '&') vbuf_truncateat(v, v->ptr + n - 1);
}

bool valid_utf8(slice_t text) {
  conv_t conv;
  conv_init(&conv, text.ptr, static_cast<int>(text.len));
  while (get_utf8(&conv) >= 0) {
  }
  return conv.pos >= conv.len;
}

// UTF-8 text of the given charcode; UTF-8 that is not valid is read as ISO-8859-1.
void to_utf8(slice_t text, int charcode, vbuf_t *out) {
  if (charcode != CHARCODE_UTF8) {
    xstrcharset2(text.ptr, static_cast<int>(text.len), charcode, CHARCODE_UTF8, out);
    return;
  }
  if (valid_utf8(text))
    vbuf_append_slice(out, text);
  else
    xstrcharset2(text.ptr, static_cast<int>(text.len), CHARCODE_LATIN1, CHARCODE_UTF8, out);
}

void append_utf8_char(vbuf_t *out, uint32_t cp) {
  char b[4];
  int n;
  if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  vbuf_append2(out, b, n);
}

// Valid UTF-8 text, escaped for XML character data and attribute values.
void append_escaped(vbuf_t *xml, slice_t utf8) {
  conv_t conv;
  conv_init(&conv, utf8.ptr, static_cast<int>(utf8.len));
  for (int32_t ch; (ch = get_utf8(&conv)) >= 0;) {
    const uint32_t cp = static_cast<uint32_t>(ch);
    switch (cp) {
      case '"': vbuf_append(xml, "&quot;"); continue;
      case '&': vbuf_append(xml, "&amp;"); continue;
      case '\'': vbuf_append(xml, "&apos;"); continue;
      case '<': vbuf_append(xml, "&lt;"); continue;
      case '>': vbuf_append(xml, "&gt;"); continue;
      case '\t': vbuf_append(xml, "&#x9;"); continue;
      case '\n': vbuf_append(xml, "&#xA;"); continue;
      case '\r': vbuf_append(xml, "&#xD;"); continue;
      default: break;
    }
    if (!xml_char_allowed(cp))
      vbuf_append(xml, "&#xFFFD;");
    else if (cp < 0x80)
      vbuf_appendbyte(xml, static_cast<char>(cp));
    else
      append_utf8_char(xml, cp);
  }
}

void append_element(vbuf_t *xml, const char *name, slice_t text, int charcode) {
  vbuf_t utf8;
  vbuf_init3(&utf8, static_cast<int>(text.len) + 16, 0);
  to_utf8(text, charcode, &utf8);
  vbuf_appendbyte(xml, '<');
  vbuf_append(xml, name);
  vbuf_appendbyte(xml, '>');
  append_escaped(xml, slice_from_vbuf(&utf8));
  vbuf_append(xml, "</");
  vbuf_append(xml, name);
  vbuf_appendbyte(xml, '>');
  vbuf_freeptr(&utf8);
}

// "dd.mm.yyyy HH.MM.SS" in local time.
void format_timestamp(time_t when, char *out, size_t size) {
  struct tm tm;
  localtime_r(&when, &tm);
  strftime(out, size, "%d.%m.%Y %H.%M.%S", &tm);
}

}  // namespace

void arcor_appendmsg(const message_t *message, vbuf_t *xml, const char *timestamp) {
  if (message == nullptr || xml == nullptr) return;
  vbuf_append(xml, "<SMS2HTTP_MSG><TIMESTAMP>");
  vbuf_append(xml, timestamp != nullptr ? timestamp : "");
  vbuf_append(xml, "</TIMESTAMP>");
  append_element(xml, "RECEIVER", slice_from_vbuf(&message->destaddr), CHARCODE_UTF8);
  if (vbuf_length(&message->sourceaddr) > 0)
    append_element(xml, "ORIGINATOR", slice_from_vbuf(&message->sourceaddr), CHARCODE_UTF8);
  slice_t origin = message_option(message, OZM_KEY_ORIGIN);
  if (origin.len > 0) append_element(xml, "SOURCE_PRV", origin, CHARCODE_UTF8);
  vbuf_t utf8;
  vbuf_init3(&utf8, static_cast<int>(vbuf_length(&message->message)) + 16, 0);
  to_utf8(slice_from_vbuf(&message->message), message->charcode, &utf8);
  vbuf_append(xml, "<SMS TYPE=\"ALPHANUM\">");
  append_escaped(xml, slice_from_vbuf(&utf8));
  vbuf_append(xml, "</SMS></SMS2HTTP_MSG>");
  vbuf_freeptr(&utf8);
}

int http_send_arcor(connectorthread_t *ct, pbuf_t *list, cookiejar_t *jar, const char *requestid) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  if (cc == nullptr || cc->connector == nullptr || pbuf_size(list) == 0)
    return HTTP_RESULT_WRITE_FAILED;
  connector_t *c = cc->connector;
  const auto *first = static_cast<const message_t *>(pbuf_getat(list, 0));
  if (first == nullptr) return HTTP_RESULT_WRITE_FAILED;

  http_request_t req;
  http_request_init(&req);
  req.cc = cc;
  req.ct = ct;
  http_request_set_url(&req, nullptr, c);
  req.nmethod = HTTP_METHOD_POST;
  req.request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
  vbuf_appendbyte(&req.url, '?');
  http_append(&req.url, "Mod", connector_option(c, OZM_KEY_ARCOR_MOD));
  http_append(&req.url, "UserID", connector_option(c, OZM_KEY_USERNAME));
  http_append(&req.url, "Password", connector_option(c, OZM_KEY_PASSWORD));
  http_append(&req.url, "Func", message_option(first, OZM_KEY_ARCOR_FUNC));
  http_append(&req.url, "Unit", message_option(first, OZM_KEY_ARCOR_UNIT));
  drop_last_amp(&req.url);

  char timestamp[32];
  format_timestamp(ct->now.wall.tv_sec, timestamp, sizeof timestamp);
  vbuf_t xml;
  vbuf_init3(&xml, kXmlRoomPerMessage * pbuf_size(list) + 64, 0);
  vbuf_append(&xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
  for (int i = 0; i < pbuf_size(list); ++i)
    arcor_appendmsg(static_cast<const message_t *>(pbuf_getat(list, i)), &xml, timestamp);
  vbuf_append(&xml, "</MESSAGES>");

  http_append(&req.data, "RequestID", slice_from_str(requestid != nullptr ? requestid : ""));
  vbuf_append(&req.data, "Content=");
  vbuf_append_vbuf_urldata(&req.data, &xml);
  vbuf_appendbyte(&req.data, '&');
  // The record's keyword is the one the connector delivers (its keyword rules and mapping).
  http_append(&req.data, "Keyword", slice_from_vbuf(&first->keyword));
  drop_last_amp(&req.data);
  vbuf_freeptr(&xml);

  http_request_set_auth(&req, c, nullptr);
  http_pdudump(cc, &req, 0, 0);
  const int rc = http_write_request(cc, &req, http_connector_forceclose(c), jar);
  cc_log(cc, XLOG_DEBUG, "%s: %s request %s with %d messages written, result %d\n",
         "http_send_arcor", cc->nameno, requestid != nullptr ? requestid : "", pbuf_size(list), rc);
  http_request_destroy(&req);
  return rc == 0 ? 0 : HTTP_RESULT_WRITE_FAILED;
}
