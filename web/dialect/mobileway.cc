// The Mobileway dialect: the text body of a POST (no Content-Type line) and the status in its
// reply, the number on the line after the first line that begins with "<body>".
//
// Body lines end in LF: "Version=2.0", "Subject=" and the id, a blank line; "[MSISDN]" with
// "List=" and the destination; "[MESSAGE]" with "Text=" and the text; then "Class=" and
// "ValidityPeriod=" in whole minutes ("m"). Stateless.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/receive/convert.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

// The decimal number a line begins with (blanks before it skipped); false when there is none.
bool line_number(const char *p, const char *end, long *value) {
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p >= end || *p < '0' || *p > '9') return false;
  long v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++)
    if (v < INT_MAX) v = v * 10 + (*p - '0');
  if (v > INT_MAX) v = INT_MAX;
  *value = negative ? -v : v;
  return true;
}

}  // namespace

int http_gendata_mobileway(vbuf_t *out, connectorchild_t *cc, QE *qe, const vbuf_t *destaddr) {
  if (out == nullptr || cc == nullptr || cc->connector == nullptr || qe == nullptr) return 5;
  connector_t *c = cc->connector;
  vbuf_append(out, "Version=2.0\nSubject=");
  vbuf_append_slice(out, qe_id_slice(qe));
  vbuf_append(out, "\n\n");
  if (vbuf_length(destaddr) > 0) {
    vbuf_append(out, "[MSISDN]\nList=");
    vbuf_appendbuf(out, destaddr);
    vbuf_append(out, "\n\n");
  }
  vbuf_t text;
  vbuf_init0(&text);
  connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), nullptr, &text);
  if (vbuf_length(&text) > 0) {
    vbuf_append(out, "[MESSAGE]\nText=");
    vbuf_appendbuf(out, &text);
    vbuf_append(out, "\n\n");
  }
  vbuf_freeptr(&text);
  const int msgclass = qe_option_getint(qe, OZM_KEY_MSGCLASS, -1);
  if (msgclass >= 0) {
    vbuf_append(out, "Class=");
    vbuf_appendint(out, msgclass);
    vbuf_appendbyte(out, '\n');
  }
  const int vp = connector_get_vp(c, qe);
  if (vp > 0) {
    vbuf_append(out, "ValidityPeriod=");
    vbuf_appendint(out, vp / 60);
    vbuf_append(out, "m\n");
  }
  return 0;
}

int http_parse_response_mobileway(http_response_t *resp) {
  if (resp == nullptr) return 0;
  const slice_t body = slice_from_vbuf(&resp->data);
  const char *p = body.ptr, *end = body.ptr + body.len;
  bool after_tag = false;
  while (p != nullptr && p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
    const char *line_end = nl != nullptr ? nl : end;
    if (after_tag) {
      long value = 0;
      if (line_number(p, line_end, &value))
        resp->status = value == 0 ? HTTP_STATUS_200_OK : static_cast<int>(value);
      return 0;
    }
    after_tag = line_end - p >= 6 && strncasecmp(p, "<body>", 6) == 0;
    p = nl != nullptr ? nl + 1 : nullptr;
  }
  return 0;
}
