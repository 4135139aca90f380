// Stand-in until the MMS parser and the WAP push encoder land: partless MMS records, bare pushes.
//
// Every definition is weak, so a test program scripts one by defining it.
//
// - An MMS record is made for a message that has none, but its body is not parsed: it has no
//   parts.
// - The WSP push header is the transaction id's low byte, the PDU type 0x06, a headers length of 1
//   and the content type as a short integer (0x80 | code); parameters and extra headers are not
//   written.
// - The push body is a WBXML header (version, public id, charset, an empty string table) followed
//   by the href and the text, each as an inline string (0x03 .. 0x00); the SI element structure is
//   not written yet.
#include <stdlib.h>

#include "base/text/slice.h"
#include "base/containers/xmalloc.h"
#include "message/queuetype.h"
#include "mms/mms.h"
#include "mms/wap.h"

#define KIV_WEAK __attribute__((weak))

// The interim record holds no parts; a plain free releases it.
struct mms_s {
  int nparts;
};

KIV_WEAK void mms_createfromqe(QE *qe) {
  if (qe == nullptr) return;
  qe_more_t *more = qe_more(qe);
  if (more->mms == nullptr)
    more->mms = static_cast<mms_t *>(log_calloc(1, sizeof(mms_t), "mms_createfromqe"));
}

KIV_WEAK int mms_find_part(QE *qe, const char * /*content_type*/, slice_t *body, int *charcode) {
  if (body != nullptr) *body = slice_t{0, nullptr};
  if (charcode != nullptr) *charcode = 0;
  mms_createfromqe(qe);
  return -1;  // the record has no parts
}

namespace {

void append_byte(vbuf_t *out, int byte) {
  const char c = static_cast<char>(byte & 0xff);
  vbuf_append2(out, &c, 1);
}

void append_inline_string(vbuf_t *out, const vbuf_t *text) {
  append_byte(out, 0x03);
  if (vbuf_length(text) > 0) vbuf_append2(out, vbuf_tostring(text), vbuf_length(text));
  append_byte(out, 0x00);
}

}  // namespace

KIV_WEAK void wsp_buildheader_push(vbuf_t *out, int id, int contenttype,
                                   const char * /*contentname*/, int /*ctparamno*/,
                                   const char ** /*ctparams*/, int /*headerno*/,
                                   const char ** /*headers*/) {
  if (out == nullptr) return;
  append_byte(out, id);
  append_byte(out, 0x06);
  append_byte(out, 0x01);
  append_byte(out, 0x80 | (contenttype & 0x7f));
}

KIV_WEAK void wap_builddata_push(vbuf_t *out, int wapversion, int publicid,
                                 const wapdata_t *wapdata) {
  if (out == nullptr || wapdata == nullptr) return;
  append_byte(out, wapversion);
  append_byte(out, publicid);
  append_byte(out, wapdata->charset);
  append_byte(out, 0x00);
  append_inline_string(out, &wapdata->href);
  append_inline_string(out, &wapdata->si_desc);
}
