// The URL template dialect (DYNAMIC and the HLR lookups): the request URI read as a template whose
// fields "{NAME}" or "{NAME/ENCODING/...}" are filled from the message.
//
// "\" copies the next character as it is; a field names ID, MESSAGE, SOURCEADDR or DESTADDR
// (exactly); the encodings are "utf8" (any case: the value recoded to UTF-8 from its charcode,
// the message's for MESSAGE and ISO-8859-1 for the others) and "hex" (upper-case hexadecimal),
// the value being URL-encoded without "hex". Unknown names and encodings leave a gap and a
// WARNING; a "{" never closed inserts nothing. Stateless.
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "message/record/messagetype.h"
#include "web/dialect/dialect.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

constexpr const char *kFunc = "http_expand_template";

struct Field {
  const char *name;
  const vbuf_t message_t::*value;
  bool own_charcode;  // recoded from the message's charcode (else ISO-8859-1)
};

const Field kFields[] = {
    {"ID", &message_t::id, false},
    {"MESSAGE", &message_t::message, true},
    {"SOURCEADDR", &message_t::sourceaddr, false},
    {"DESTADDR", &message_t::destaddr, false},
};

bool equals(slice_t s, const char *word) {
  return s.len == strlen(word) && memcmp(s.ptr, word, s.len) == 0;
}

bool equals_nocase(slice_t s, const char *word) {
  return s.len == strlen(word) && strncasecmp(s.ptr, word, s.len) == 0;
}

// One field: its name and encodings in text (the text between the braces).
void expand_field(vbuf_t *out, slice_t text, const message_t *m, const char *logname) {
  const char *slash = static_cast<const char *>(memchr(text.ptr, '/', text.len));
  const slice_t name = {slash != nullptr ? static_cast<uint32_t>(slash - text.ptr) : text.len,
                        text.ptr};
  bool utf8 = false, hex = false;
  for (const char *p = slash; p != nullptr;) {
    const char *start = p + 1, *end = text.ptr + text.len;
    const char *next = static_cast<const char *>(memchr(start, '/', end - start));
    const slice_t enc = {static_cast<uint32_t>((next != nullptr ? next : end) - start), start};
    if (equals_nocase(enc, "utf8")) {
      utf8 = true;
    } else if (equals(enc, "hex")) {
      hex = true;
    } else {
      xlog(XLOG_WARNING, "%s: %s unknown encoding '%.*s' in URL template\n", kFunc, logname,
           static_cast<int>(enc.len), enc.ptr);
    }
    p = next;
  }
  const Field *field = nullptr;
  for (const Field &f : kFields)
    if (equals(name, f.name)) field = &f;
  if (field == nullptr) {
    xlog(XLOG_WARNING, "%s: %s unknown field '%.*s' in URL template\n", kFunc, logname,
         static_cast<int>(name.len), name.ptr);
    return;
  }
  if (m == nullptr) return;
  const vbuf_t *value = &(m->*field->value);
  vbuf_t recoded;
  vbuf_init0(&recoded);
  if (utf8) {
    const int from = field->own_charcode ? m->charcode : CHARCODE_LATIN1;
    xstrcharset2(vbuf_notnull(value), static_cast<int>(vbuf_length(value)), from, CHARCODE_UTF8,
                 &recoded);
    value = &recoded;
  }
  if (hex)
    vbuf_append_vbuf_hex(out, value);
  else
    http_append_formencoded(out, slice_from_vbuf(value));
  vbuf_freeptr(&recoded);
}

}  // namespace

void http_expand_template(vbuf_t *out, slice_t tmpl, const message_t *message,
                          const char *logname) {
  if (out == nullptr || tmpl.ptr == nullptr) return;
  if (logname == nullptr) logname = "";
  const char *p = tmpl.ptr, *end = tmpl.ptr + tmpl.len;
  while (p < end) {
    if (*p == '\\') {
      if (p + 1 < end) vbuf_appendbyte(out, p[1]);
      p += 2;
      continue;
    }
    if (*p != '{') {
      const char *stop = p;
      while (stop < end && *stop != '\\' && *stop != '{') stop++;
      vbuf_append2(out, p, static_cast<int>(stop - p));
      p = stop;
      continue;
    }
    const char *close = static_cast<const char *>(memchr(p + 1, '}', end - p - 1));
    if (close == nullptr) break;  // never closed: nothing inserted
    expand_field(out, slice_t{static_cast<uint32_t>(close - p - 1), p + 1}, message, logname);
    p = close + 1;
  }
}

int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu) {
  message_t m;
  const int unpacked = http_dialect_unpack(req, ct, qe, pdu, &m);
  if (unpacked != 0) return unpacked;
  connectorchild_t *cc = ct->cc;
  vbuf_t expanded;
  vbuf_init0(&expanded);
  http_expand_template(&expanded, slice_from_vbuf(&req->url), &m, cc->nameno);
  if (cc_log_passes(cc, XLOG_DEBUG)) {
    vbuf_t shown_tmpl, shown;
    vbuf_init0(&shown_tmpl);
    vbuf_init0(&shown);
    cc_log(cc, XLOG_DEBUG, "%s: %s template %s expanded to %s\n", "http_gendata_dynamic",
           cc->nameno, conf_mask_url(slice_from_vbuf(&req->url), &shown_tmpl),
           conf_mask_url(slice_from_vbuf(&expanded), &shown));
    vbuf_freeptr(&shown_tmpl);
    vbuf_freeptr(&shown);
  }
  vbuf_set_slice(&req->url, slice_from_vbuf(&expanded));
  vbuf_freeptr(&expanded);

  // DYNAMIC keeps a POST of the sending road (with an empty body); the lookups always GET.
  const bool post = cc->connector->subprotocol == SUBPROTOCOL_HTTP_DYNAMIC &&
                    req->nmethod == HTTP_METHOD_POST;
  req->nmethod = post ? HTTP_METHOD_POST : HTTP_METHOD_GET;
  message_destroy(&m);
  return 0;
}
