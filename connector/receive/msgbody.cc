// The text a connector splits and sends: mail bodies, WAP push bodies as they are, the first byte
// of a report, and the character-set choice with its downgrade and upgrade limits.
//
// The connector's settings are read without a lock (replaced only while instances are paused),
// its flag words as one snapshot. Texts grow in vbufs; a mail is parsed over at most
// CONNECTOR_MAIL_LIMIT bytes.
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "connector/receive/msgbody.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "web/mime.h"

namespace {

// Turns a stored message into the bytes and charcode a connector sends.
// cc_get_message_body_to_send drives the work: it reads the message, lets the type replace or
// shorten the text, narrows the set of allowed outputs through the two limit checks, and hands the
// rest to the conversion core. A mail goes through connector_parse_mail first, whose charset can
// override the message's, while a WAP push leaves early without conversion.
constexpr const char *kFunc = "cc_get_message_body_to_send";

// A port of 0 or below counts as unset, so only a positive port already in the message survives.
void set_port_when_unset(QE *qe, int key, int port) {
  if (qe_option_getint(qe, key, -1) <= 0) qe_option_replaceint(qe, key, port);
}

}  // namespace

mimemail_t *connector_parse_mail(const connector_t *connector, const QE *qe, const char *text,
                                 int len) {
  vbuf_t buf;
  vbuf_init0(&buf);
  slice_t header = qe_option_get_slice(qe, OZM_KEY_HEADER);
  // The parser takes one buffer, so stored headers go in front of the text, closed by a newline.
  if (header.ptr != nullptr) {
    vbuf_append_slice(&buf, header);
    vbuf_appendbyte(&buf, '\n');
  }
  vbuf_append2(&buf, text, len);
  int flags0 = connector_getflags(connector, CONNECTOR_FLAGS_WORD0);
  // Without a connector the boundary is a null slice.
  slice_t boundary =
      connector != nullptr ? slice_from_vbuf(&connector->mimeboundary) : slice_t{0, nullptr};
  mimemail_t *mail = mime_parse2(&buf, CONNECTOR_MAIL_LIMIT, OZM_MSGTYPE_NORMAL,
                                 (flags0 & CONNECTOR_FLAG_USESUBJECT) != 0,
                                 (flags0 & CONNECTOR_FLAG_USESENDER) != 0,
                                 connector_getcharcode(connector, qe), boundary);
  vbuf_freeptr(&buf);
  return mail;
}

// True only for UCS2 or UTF8 texts on a connector with the flag set. A header with concatmax above
// 1 leaves the downgrade open whatever the flag says.
bool connector_disabled_downgrade(const connector_t *connector, int charcode, const udh_t *udh) {
  if (charcode != CHARCODE_UCS2 && charcode != CHARCODE_UTF8) return false;
  if (udh != nullptr && udh->concatmax > 1) return false;
  return (connector_getflags(connector, CONNECTOR_FLAGS_WORD1) &
          CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE) != 0;
}

// The flag works the other way round from the downgrade one: the upgrade is off unless enabled. It
// also stays open when allowed holds no narrow output, and without a connector.
bool connector_disabled_upgrade(const connector_t *connector, int charcode, uint32_t allowed) {
  if (connector == nullptr) return false;
  if (charcode != CHARCODE_GSM && charcode != CHARCODE_LATIN1) return false;
  if ((allowed & CONNECTOR_NARROW_OUTPUTS) == 0) return false;
  return (connector_getflags(connector, CONNECTOR_FLAGS_WORD2) &
          CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE) == 0;
}

udh_t *connector_createudh(const connector_t *connector) {
  (void)connector;
  return udh_create(0);
}

// Returns 11 when the mail cannot be parsed, else 0. A 0 does not prove the text was converted:
// the core's charcode, which is 0 if no allowed encoding fits, reaches the caller only through
// charcode_out. The returned mail belongs to this function, which frees it.
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode_out, int *message_flags) {
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const char *nameno = cc != nullptr ? cc->nameno : "";
  int charcode = connector_getcharcode(connector, qe);
  cc_log(cc, XLOG_DEBUG, "%s: %s enter msgtype=%d charcode=%d\n", kFunc, nameno, msgtype,
         charcode);
  int len = 0, mflags = 0;
  const char *text = qe_get_message(qe, &len, &mflags);
  if (message_flags != nullptr) *message_flags = mflags;
  uint32_t allowed = connector != nullptr ? connector->supported_output_encodings : 0;

  // The mail body lives in the parsed mail until the conversion below is done.
  mimemail_t *mail = nullptr;
  if (msgtype == OZM_MSGTYPE_EMAIL) {
    mail = connector_parse_mail(connector, qe, text, len);
    // Leaves before out or charcode_out is written, though message_flags is already set.
    if (mail == nullptr) return 11;
    text = vbuf_notnull(mail->body);
    len = (int)vbuf_length(mail->body);
    if (mail->charset != 0) {
      // Only the local charcode changes; it steers the downgrade check and the conversion, not the
      // message's CHARCODE option.
      charcode = mail->charset;
      cc_log(cc, XLOG_DEBUG2, "%s: %s using parsed charset %d for pdu's\n", kFunc, nameno,
             charcode);
    }
  } else if (msgtype == OZM_MSGTYPE_WAPPUSH) {
    qe_option_replaceint(qe, OZM_KEY_CHARCODE, CHARCODE_8BIT);
    set_port_when_unset(qe, OZM_KEY_SOURCEPORT, 9200);
    set_port_when_unset(qe, OZM_KEY_DESTPORT, 2948);
    // Appends to whatever out holds, so the caller must pass it initialised and empty; the
    // conversion road empties it itself.
    vbuf_append2(out, text, len);
    if (charcode_out != nullptr) *charcode_out = CHARCODE_8BIT;
    return 0;
  } else if (msgtype == OZM_MSGTYPE_DLR && len > 1) {
    // Later steps see only the first byte of a report; an empty or one-byte text passes unchanged.
    len = 1;
  }

  const char *how = "enabled";
  if (connector_disabled_downgrade(connector, charcode, qe != nullptr ? qe->udh : nullptr)) {
    allowed &= ~CONNECTOR_DOWNGRADE_OUTPUTS;
    how = "disabled";
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s %s downgrade for charcode %d, allowed outputs = 0x%02x\n",
         kFunc, nameno, how, charcode, allowed);
  // Tests the ORIGINAL_CHARCODE, not the current one, against a mask the downgrade step may
  // already have reduced. An original of GSM with a narrow output still allowed and the flag clear
  // loses the upgrade outputs.
  if (connector_disabled_upgrade(connector, qe_option_getint(qe, OZM_KEY_ORIGINAL_CHARCODE, 0),
                                 allowed)) {
    allowed &= ~CONNECTOR_UPGRADE_OUTPUTS;
    cc_log(cc, XLOG_DEBUG2,
           "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n", kFunc,
           nameno, charcode, allowed);
  }

  int target = charcode_other(charcode,
                              connector != nullptr ? connector->default_charcode_text_out : 0);
  int chosen = connector_formatmessage2(connector, qe, charcode, target, allowed,
                                        MAPPINGTYPE_OUT, text, len, out);
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n",
         kFunc, nameno, qe_id_s(qe), charcode, charset_name(charcode), chosen,
         charset_name(chosen));
  // Has to follow the conversion, since text may point into the mail's body.
  mimemail_free_ptr(&mail);
  if (charcode_out != nullptr) *charcode_out = chosen;
  return 0;
}
