// The <qe> element of the XML export: one child element per option of the QE walk.
//
// Binary options, and any value holding bytes that XML 1.0 cannot carry, are written as upper-case
// hexadecimal with encoding='hex'; everything else as escaped text (bytes as ISO-8859-1 code points).
#include <string.h>

#include "base/vbuftype.h"
#include "message/queuetype.h"

namespace {

const int hex_options[] = {OZM_KEY_SOURCESUBADDRESS, OZM_KEY_DESTSUBADDRESS, OZM_KEY_UDH,
                           OZM_KEY_MESSAGE,          OZM_KEY_HEADER,         OZM_KEY_KEYWORD,
                           OZM_KEY_QUOTEDREPLY,      OZM_KEY_ITSSESSIONINFO, OZM_KEY_XSER_EXTRA};

bool always_hex(int key) {
  for (int k : hex_options)
    if (k == key) return true;
  return false;
}

void append_tag(vbuf_t *out, int key) {
  slice_t kw = ozm_getkeyword(key);
  if (kw.len) {
    vbuf_append_lower(out, kw.ptr, (int)kw.len);
  } else {
    vbuf_append2(out, "num_", 4);
    vbuf_appendint(out, key);
  }
}

void print_option(ozm_option_t *opt, void *arg) {
  vbuf_t *out = (vbuf_t *)arg;
  slice_t value = slice_from_vbuf(&opt->vbuf);
  bool hex = always_hex(opt->key) || !xml_safe_slice(value);
  vbuf_append2(out, " <", 2);
  append_tag(out, opt->key);
  if (hex) {
    vbuf_append(out, " encoding='hex'>");
    vbuf_appendhex2(out, value.ptr, (int)value.len);
  } else {
    vbuf_appendbyte(out, '>');
    vbuf_appendcdata2(out, value.ptr, (int)value.len);
  }
  vbuf_append2(out, "</", 2);
  append_tag(out, opt->key);
  vbuf_append2(out, ">\n", 2);
}

}  // namespace

void queue_printxml_vbuf(vbuf_t *out, QE *qe) {
  if (!out || !qe) return;
  vbuf_append(out, "<qe>\n");
  qe_foreach_option(qe, print_option, out);
  if (qe->holduntil.tv_sec != 0)
    vbuf_append_s_i_s(out, " <holduntil>", (long)qe->holduntil.tv_sec, "</holduntil>\n");
  if (qe->tries != 0) vbuf_append_s_i_s(out, " <tries>", qe->tries, "</tries>\n");
  vbuf_append(out, "</qe>\n");
}

void queue_printxml(FILE *file, QE *qe) {
  if (!file || !qe) return;
  vbuf_t out;
  vbuf_init0(&out);
  queue_printxml_vbuf(&out, qe);
  fwrite(out.ptr, 1, vbuf_length(&out), file);
  vbuf_freeptr(&out);
}
