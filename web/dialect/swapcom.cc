// The Swapcom dialect: the query string of a GET and the status lines ("Status=") of its reply.
//
// Parameters joined by "&": UserName and Password (the connector's USERNAME and PASSWORD), DA and
// SOA (the addresses prepared by the framework), Flags (message class, UCS-2, binary or header),
// UDH in hexadecimal, Content (hexadecimal for binary text, URL-encoded otherwise). Stateless.
#include <limits.h>
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/receive/convert.h"
#include "message/option/udh.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "web/dialect/dialect.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

constexpr int kFlagClassGiven = 0x4;
// Two bits that hold the message class shifted left by three.
constexpr int kFlagClassMask = 0x18;
constexpr int kFlagUcs2 = 0x4000;
constexpr int kFlagBinary = 0x11000;

}  // namespace

// Appends the parameters to out, each followed by an ampersand, and removes the last one at the
// end. Returns 5 before writing anything when a required pointer is null, otherwise 0.
int http_gendata_swapcom(vbuf_t *out, connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                         const vbuf_t *destaddr) {
  if (out == nullptr || cc == nullptr || cc->connector == nullptr || qe == nullptr) return 5;
  connector_t *c = cc->connector;
  // Remembers where this call's output begins, so the final trim can't touch what the caller
  // already had in the buffer.
  const size_t start = vbuf_length(out);
  http_append_urlencoded(out, "UserName", ozm_oh_get_slice(&c->oh_default, OZM_KEY_USERNAME), '&',
                         0);
  http_append_urlencoded(out, "Password", ozm_oh_get_slice(&c->oh_default, OZM_KEY_PASSWORD), '&',
                         0);
  http_append_urlencoded(out, "DA", slice_from_vbuf(destaddr), '&', 0);
  http_append_urlencoded(out, "SOA", slice_from_vbuf(sourceaddr), '&', 0);

  vbuf_t text;
  vbuf_init0(&text);
  int charcode = 0;
  const bool has_text = qe_option_get_slice(qe, OZM_KEY_MESSAGE).ptr != nullptr;
  // charcode is passed by address, so the flags and the encoding of Content below go by its value
  // after formatting. Without a text it comes straight from the connector.
  if (has_text)
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &charcode, &text);
  else
    charcode = connector_getcharcode(c, qe);
  vbuf_t udh;
  vbuf_init0(&udh);
  if (qe->udh != nullptr) udh_generate(qe->udh, &udh);

  const int msgclass = qe_option_getint(qe, OZM_KEY_MSGCLASS, -1);
  // Class 0 gives 4 and class 1 gives 4 + 8 = 12, so a given class 0 stays distinct from no class,
  // which gives 0.
  int flags = msgclass < 0 ? 0 : kFlagClassGiven + ((msgclass * 8) & kFlagClassMask);
  if (charcode == CHARCODE_UCS2) flags += kFlagUcs2;
  // A header sets the binary flag even for a text that isn't 8-bit. The flag values share no bits,
  // so adding them works like OR: UCS-2 with a header gives 0x4000 + 0x11000 = 0x15000.
  if (charcode == CHARCODE_8BIT || vbuf_length(&udh) > 0) flags += kFlagBinary;
  vbuf_append(out, "Flags=");
  vbuf_appendint(out, flags);
  vbuf_appendbyte(out, '&');
  if (vbuf_length(&udh) > 0) {
    vbuf_append(out, "UDH=");
    vbuf_append_vbuf_hex(out, &udh);
    vbuf_appendbyte(out, '&');
  }
  if (has_text) {
    vbuf_append(out, "Content=");
    // Goes by the charcode alone, not by the binary flag: a UCS-2 text or one with a header is
    // still form-encoded.
    if (charcode == CHARCODE_8BIT)
      vbuf_append_vbuf_hex(out, &text);
    else
      http_append_formencoded(out, slice_from_vbuf(&text));
    vbuf_appendbyte(out, '&');
  }
  vbuf_freeptr(&udh);
  vbuf_freeptr(&text);
  if (vbuf_length(out) > start && out->ptr[out->len - 1] == '&') {
    out->len--;
    // Restores the terminating zero after the buffer is shortened.
    out->ptr[out->len] = 0;
  }
  return 0;
}

// Walks the reply line by line and reads the number after "Status=" at a line's start, in exactly
// that case. Later status lines overwrite earlier ones, and without one resp->status keeps its
// value.
int http_parse_response_swapcom(http_response_t *resp) {
  if (resp == nullptr) return 0;
  const slice_t body = slice_from_vbuf(&resp->data);
  const char *p = body.ptr, *end = body.ptr + body.len;
  while (p != nullptr && p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
    const char *line_end = nl != nullptr ? nl : end;
    if (line_end - p >= 7 && memcmp(p, "Status=", 7) == 0) {
      long value = 0;
      bool negative = false;
      const char *q = p + 7;
      if (q < line_end && *q == '-') negative = *q++ == '-';
      for (; q < line_end && *q >= '0' && *q <= '9'; q++)
        if (value < INT_MAX) value = value * 10 + (*q - '0');
      if (value > INT_MAX) value = INT_MAX;
      if (negative) value = -value;
      // Zero means success here and becomes 200; other numbers are stored as they are, with their
      // sign.
      resp->status = value == 0 ? HTTP_STATUS_200_OK : static_cast<int>(value);
    }
    p = nl != nullptr ? nl + 1 : nullptr;
  }
  return 0;
}
