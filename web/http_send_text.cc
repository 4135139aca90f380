// The text steps of /bin/send on the template message: the character code and report request the
// parameters left, the empty-text rule, sender and recipient TON/NPI, the validity period, the
// data coding scheme, and the MESSAGE itself (hexadecimal for 8-bit and UCS-2 text, a user data
// header at its start when UDHI asks for one) in the connector's incoming character handling.
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "base/text/vbufcodec.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "web/http_send_int.h"
#include "web/httpserver.h"

namespace {

constexpr const char *kFunc = "http_exec_send";
constexpr int kCodeEmptyText = 11;
constexpr int kCodeBadUdh = 15;

bool hex_text(int charcode) { return charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2; }

// An even count of hexadecimal digits and nothing else.
bool all_hex(const char *text, int len) {
  if (len % 2 != 0) return false;
  for (int i = 0; i < len; i++)
    if (hex_value(static_cast<unsigned char>(text[i])) < 0) return false;
  return true;
}

}  // namespace

int http_send_apply_text(http_request_t *req, QE *qe, const postdata_t *pd, int forced_source,
                         http_send_values_t *v) {
  connectorchild_t *cc = req->cc;
  connector_t *c = cc->connector;
  if (v->charcode > 0) qe_option_replaceint(qe, OZM_KEY_CHARCODE, v->charcode);
  if (v->dlr >= 0) qe_option_replaceint(qe, OZM_KEY_DLR, v->dlr);

  const vbuf_t *message = &pd->message;
  if (vbuf_length(message) == 0 &&
      (connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_REJECT_EMPTY) != 0) {
    http_send_entry(req, kCodeEmptyText, "Empty message body not allowed.");
    return -1;
  }
  if (forced_source) v->sourceton = v->sourcenpi = -1;
  connector_setaddrton(c, qe, 0, 0, v->sourceton);
  connector_setaddrnpi(c, qe, 0, 0, v->sourcenpi);
  connector_setaddrton(c, qe, 1, 0, v->destton);
  connector_setaddrnpi(c, qe, 1, 0, v->destnpi);
  connector_checkvp(cc, qe, v->vp);

  if (v->dcs >= 0) {
    qe_parsedcs(qe, v->dcs);
    v->charcode = qe_option_getint(qe, OZM_KEY_CHARCODE, 0);
  }

  if (vbuf_length(message) == 0) return 0;
  const char *text = vbuf_notnull(message);
  int len = static_cast<int>(vbuf_length(message));
  vbuf_t decoded;
  vbuf_init0(&decoded);
  if (hex_text(v->charcode)) {
    // Text that is not hexadecimal throughout (an odd count, another character) carries no
    // message: decoding it would make up bytes the client never sent.
    if (all_hex(text, len)) vbuf_init_from_hex(&decoded, text, len);
    if (vbuf_length(&decoded) == 0) {
      cc_log(cc, XLOG_INFO, "%s: %s rejecting invalid message data on the way in\n", kFunc,
             cc->nameno);
      http_send_entry(req, kCodeEmptyText, "Invalid message data.");
      vbuf_freeptr(&decoded);
      return -1;
    }
    text = vbuf_notnull(&decoded);
    len = static_cast<int>(vbuf_length(&decoded));
  }
  if (v->udhi) {
    int used = 0;
    if (qe_update_udh(qe, text, &used, len, 0) != 0 || qe->udh == nullptr) {
      http_send_entry(req, kCodeBadUdh, "Inconsistent UDH values.");
      vbuf_freeptr(&decoded);
      return -1;
    }
    text += used;
    len -= used;
  }
  connector_formatmessage_in(cc, qe, text, len);
  vbuf_freeptr(&decoded);
  return 0;
}
