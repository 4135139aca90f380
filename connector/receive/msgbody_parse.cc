// PARSEMESSAGE on a received message: the connector's text model splits the text (or an MMS's
// subject or first plain-text part) into options that replace the message's own.
//
// Runs on the receiving thread on a QE it owns. The text is converted to ISO-8859-1 in a vbuf;
// keywords are cut at CONNECTOR_PARSE_KEYWORD_LIMIT bytes by the parser.
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "message/record/messagetype.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "mms/mms.h"

namespace {

constexpr const char *kFunc = "connector_parse_message";

// The text to parse, in ISO-8859-1, into text; false when the message has none to offer.
bool text_to_parse(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *text) {
  if (msgtype == OZM_MSGTYPE_NORMAL) {
    int charcode = qe_option_getint(qe, OZM_KEY_CHARCODE, 0);
    if (charcode == 0) charcode = CHARCODE_LATIN1;
    slice_t message = qe_option_get_slice(qe, OZM_KEY_MESSAGE);
    xstrcharset2(message.ptr, (int)message.len, charcode, CHARCODE_LATIN1, text);
    if (vbuf_length(text) == 0 && message.len > 0) {
      // Parsing nothing would only give empty options: the message stays as received.
      cc_log(cc, XLOG_INFO, "%s: %s cannot read the text in charset %d\n", kFunc, cc->nameno,
             charcode);
      return false;
    }
    return true;
  }
  if (msgtype != OZM_MSGTYPE_MMS) return false;
  slice_t subject = qe_option_get_slice(qe, OZM_KEY_SUBJECT);
  if (subject.ptr != nullptr) {
    vbuf_append_slice(text, subject);
    return true;
  }
  slice_t body = {0, nullptr};
  int charcode = 0;
  if (mms_find_part(qe, "text/plain", &body, &charcode) != 0) return false;
  if (charcode != 0)
    xstrcharset2(body.ptr, (int)body.len, charcode, CHARCODE_LATIN1, text);
  else
    vbuf_append_slice(text, body);
  if (vbuf_length(text) == 0 && body.len > 0) {
    cc_log(cc, XLOG_INFO, "%s: %s cannot read the text in charset %d\n", kFunc, cc->nameno,
           charcode);
    return false;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s found text/plain part `%s', len %d\n", kFunc, cc->nameno,
         vbuf_notnull(text), (int)vbuf_length(text));
  return true;
}

}  // namespace

void connector_parse_message(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
  const vbuf_t *model = &cc->connector->parsemessage;
  if (vbuf_length(model) == 0) return;
  int msgtype = qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL);

  vbuf_t text;
  vbuf_init0(&text);
  vbuf_t kept;  // an MMS keeps its MESSAGE as received (or none when it came without one)
  vbuf_init0(&kept);
  bool had_message = false;
  if (msgtype == OZM_MSGTYPE_MMS) {
    slice_t received = qe_option_get_slice(qe, OZM_KEY_MESSAGE);
    had_message = received.ptr != nullptr;
    vbuf_set_slice(&kept, received);
  }
  if (!text_to_parse(cc, qe, msgtype, &text)) {
    vbuf_freeptr(&text);
    vbuf_freeptr(&kept);
    return;
  }

  cc_log(cc, XLOG_DEBUG2, "%s: %s parse %d chars in charset %d using '%s'\n", kFunc, cc->nameno,
         (int)vbuf_length(&text), CHARCODE_LATIN1, vbuf_tostring(model));
  ozm_oh_t oh;
  ozm_oh_init(&oh, 8);
  parse_message(&oh, vbuf_tostring(model), vbuf_notnull(&text), (int)vbuf_length(&text),
                CONNECTOR_PARSE_KEYWORD_LIMIT, CHARCODE_LATIN1);
  bool got_message = false;
  for (int i = 0; i < ozm_oh_noptions(&oh); i++) {
    ozm_option_t *opt = ozm_oh_at(&oh, i);
    if (opt == nullptr || (opt->flags & 1) != 0) continue;
    if (opt->key == OZM_KEY_KEYWORD)
      cc_log(cc, XLOG_DEBUG, "%s: %s keyword %s\n", kFunc, cc->nameno, vbuf_notnull(&opt->vbuf));
    if (opt->key == OZM_KEY_MESSAGE) got_message = true;
    int len = 0;
    const char *value = ozm_option_get2(opt, &len);
    qe_option_replace0(qe, ozm_option_create_string(opt->key, value, len));
  }
  ozm_oh_destroy(&oh);

  if (msgtype == OZM_MSGTYPE_MMS && had_message)
    qe_option_replace2(qe, OZM_KEY_MESSAGE, vbuf_notnull(&kept), (int)vbuf_length(&kept));
  else if (msgtype == OZM_MSGTYPE_MMS)
    qe_option_delete(qe, OZM_KEY_MESSAGE);
  else if (got_message)
    qe_option_replaceint(qe, OZM_KEY_CHARCODE, CHARCODE_LATIN1);
  vbuf_freeptr(&text);
  vbuf_freeptr(&kept);
}
