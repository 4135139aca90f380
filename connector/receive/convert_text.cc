// Received and sent texts: the charcodes a connector reads a text as and writes it in, around the
// conversion core; and the charcode of a stored message.
#include <limits.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/receive/convert_int.h"
#include "connector/receive/convert.h"
#include "message/option/ozmkeys.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

// Moves message texts between the charcodes of a connector and the stored form. On receipt the
// source charcode is settled from the message and then the connector's incoming defaults, the core
// converts, and its results replace CHARCODE and MESSAGE in the QE. On sending, the stored text is
// converted into the caller's buffer, and this code writes neither option back. The general
// default set here helps choose the target on receipt and stands in when a message has no
// CHARCODE.
int general_text_charcode() {
  return (int)dynconf3_get_long_value(nullptr, CONF_DEFAULT_CHARCODE_TEXT, 0);
}

const char *instance_name(const connectorchild_t *cc) {
  return (cc != nullptr && cc->nameno != nullptr) ? cc->nameno : "";
}

}  // namespace

// INT_MIN marks absence, so a stored CHARCODE of 0 is returned as 0 and does not fall back to the
// general default.
int connector_getcharcode(const connector_t * /*connector*/, const QE *qe) {
  int charcode = qe_option_getint(qe, OZM_KEY_CHARCODE, INT_MIN);
  return charcode != INT_MIN ? charcode : general_text_charcode();
}

int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const void *text, int len) {
  static const char fn[] = "connector_formatmessage_in";
  if (qe == nullptr) return -1;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const char *name = instance_name(cc);
  const int declared = qe_option_getint(qe, OZM_KEY_CHARCODE, 0);
  const int general = general_text_charcode();
  const int default_in = c != nullptr ? c->default_charcode_text_in : 0;
  conv_log(c, XLOG_DEBUG2, "%s: %s qe-charcode %d connector default in %d global default %d\n", fn,
           name, declared, default_in, general);

  // Zero means undecided: with declared 0 and a connector default of 3, src becomes 3; with both 0
  // it stays 0.
  int src = declared != 0 ? declared : default_in > 0 ? default_in : 0;
  const int dest = charcode_other(src, general);
  if (dest != declared) qe_option_replaceint(qe, OZM_KEY_CHARCODE, dest);
  // Applied after dest is settled, so the soft default changes only how the bytes are read, not
  // the target asked for.
  if (src == 0 && c != nullptr && c->default_charcode_text_in_soft > 0) {
    src = c->default_charcode_text_in_soft;
    conv_log(c, XLOG_DEBUG2, "%s: %s interpreting input as %d (%s)\n", fn, name, src,
             charset_name(src));
  }

  vbuf_t out;
  vbuf_init3(&out, 4096, 0);
  int result = connector_formatmessage2(c, qe, src, dest, CONNECTOR_ENCODINGS_IN, MAPPINGTYPE_IN,
                                        text, len, &out);
  // The target stored earlier was provisional; the core may choose another charcode, and CHARCODE
  // has to describe the text stored with it.
  qe_option_replaceint(qe, OZM_KEY_CHARCODE, result);
  qe_option_replace2(qe, OZM_KEY_MESSAGE, vbuf_tostring(&out), (int)vbuf_length(&out));
  // Taken before the buffer is freed; this is the converted length, which can differ from len.
  int stored = (int)vbuf_length(&out);
  vbuf_freeptr(&out);
  return stored;
}

int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                vbuf_t *out) {
  static const char fn[] = "connector_formatmessage_out";
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const int default_out = c != nullptr ? c->default_charcode_text_out : 0;
  // Decided once and handed to the core, so the whole conversion logs under the same decision.
  const bool dbg = conv_logging(c, XLOG_DEBUG2);
  if (dbg)
    conv_log(c, XLOG_DEBUG2, "%s: %s src_charcode %d default out %d\n", fn, instance_name(cc),
             src_charcode, default_out);
  int len = 0;
  const char *text = qe_option_get2(qe, OZM_KEY_MESSAGE, &len);
  const uint32_t allowed = c != nullptr ? c->supported_output_encodings : 0;
  const int dest = charcode_other(src_charcode, default_out);
  int result = conv_formatmessage(c, qe, src_charcode, dest, allowed, MAPPINGTYPE_OUT, text, len,
                                  out, dbg);
  if (dest_charcode != nullptr) *dest_charcode = result;
  return result;
}
