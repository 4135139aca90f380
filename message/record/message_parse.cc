// Text models: splitting a message text into options by a connector's model, for example the
// keywords KEYWORD and MESSAGE separated by a blank.
//
// The collected text (what MESSAGE finally holds) is the cut keyword, the character that ended it
// and the rest of the text, so MESSAGE keeps the keyword in front of the message.
#include <ctype.h>
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "message/record/messagetype.h"

namespace {

bool ends_value(unsigned char c, int separator, int charset) {
  if (c == separator) return true;
  if (charset == 3 && (iscntrl(c) || (separator == ' ' && isspace(c)))) return true;
  if (charset == 1 && separator == ' ' && c == '\n') return true;
  return false;
}

}  // namespace

const char *parse_getkeyword(const char *model, slice_t *keyword, int *separator) {
  if (!model || !*model) return nullptr;
  const char *p = model;
  while (*p && isalnum((unsigned char)*p)) p++;
  if (keyword) slice_set(keyword, model, (uint32_t)(p - model));
  if (separator) *separator = (unsigned char)*p;
  return *p ? p + 1 : p;
}

void parse_message(ozm_oh_t *oh, const char *model, const char *message, int messagelen,
                   int kwmaxlen, int charset) {
  if (!oh || !model || !*model || !message || messagelen < 0) return;
  vbuf_t collected, value;
  vbuf_init3(&collected, 1024, 0);
  vbuf_init3(&value, 1024, 0);
  const char *pos = message, *end = message + messagelen;
  slice_t kw;
  int sep = 0;
  for (const char *m = model; (m = parse_getkeyword(m, &kw, &sep));) {
    xlog(XLOG_DEBUG2, "%s: keyword=`%.*s'\n", __func__, (int)kw.len, kw.ptr);
    const ozm_kwh_t *kwh = kw.len ? ozm_getkwh((int)kw.len, kw.ptr) : nullptr;
    if (!kwh) continue;
    if (kwh->key == OZM_KEY_MESSAGE) {
      int rest = (int)(end - pos);
      vbuf_append2(&collected, pos, rest);
      if (rest > 0) {
        xlog(XLOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", rest, pos, rest);
        ozm_option_addbuf(oh, OZM_KEY_MESSAGE, &collected);
      }
      break;
    }
    const char *stop = pos;
    while (stop < end && !ends_value((unsigned char)*stop, sep, charset)) stop++;
    int vlen = (int)(stop - pos);
    bool ended = stop < end;  // a character ended the value (and is consumed with it)
    if (kwh->key == OZM_KEY_KEYWORD) {
      int cut = (kwmaxlen > 0 && vlen > kwmaxlen) ? kwmaxlen : vlen;
      xlog(XLOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", __func__, cut, pos, kwmaxlen);
      ozm_option_add2(oh, OZM_KEY_KEYWORD, pos, cut);
      vbuf_append2(&collected, pos, cut);
      if (ended) vbuf_appendbyte(&collected, (unsigned char)*stop);
    } else if (kwh->key != OZM_KEY_ORIGIN) {
      vbuf_init(&value);
      int from = charset == 0 ? 3 : charset;
      xstrcharset2(pos, vlen, from, 3, &value);
      ozm_option_add2(oh, kwh->key, vbuf_notnull(&value), (int)vbuf_length(&value));
    }
    pos = ended ? stop + 1 : stop;
  }
  vbuf_freeptr(&collected);
  vbuf_freeptr(&value);
}
