// The message-record road of loadable drivers and external engines: a decoded message_t becomes a
// received QE (throttles, credit, gateway-wide queue limit, addresses, UDH, character code, text,
// VP, DLR and the record's further options), which then goes through receive processing.
//
// A refusal frees what was built: no QE of a refused record stays queued or stored. A driver never
// sets a system option (ROUTE, USERNAME, ...) through the record's further options.
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/record/messagetype.h"
#include "message/option/qeops.h"
#include "policy/access.h"
#include "policy/throttling.h"

namespace {

constexpr int kCodeEmptyText = 11;
constexpr int kCodeBadUdh = 15;
// Also stands in where no other code exists: when no QE could be created, and in
// connector_handle_message when the conversion gave null without a code.
constexpr int kCodeQueueFull = 17;

// The keys whose value take_options stores anew as an integer instead of duplicating the option
// entry.
bool int_option(int key) {
  switch (key) {
    case OZM_KEY_SOURCEPORT:
    case OZM_KEY_DESTPORT:
    case OZM_KEY_CONCATSMSREF:
    case OZM_KEY_CONCATSMSSEQ:
    case OZM_KEY_CONCATSMSMAX: return true;
    default: return false;
  }
}

// Take the record's further options into the QE; system options are never taken from a driver.
void take_options(connectorchild_t *cc, QE *qe, const ozm_oh_t *oh) {
  int n = ozm_oh_noptions(oh);
  for (int ix = 0; ix < n; ix++) {
    const ozm_option_t *opt = ozm_oh_at(oh, ix);
    if (opt == nullptr || opt->key <= 0 || ozm_option_isdeleted(opt)) continue;
    // Tested before the system-option check, so these five keys are taken from the driver whatever
    // that check would say about them.
    if (int_option(opt->key)) {
      qe_option_replaceint(qe, opt->key, ozm_option_getint(opt, -1));
      continue;
    }
    if (ozm_issystemkwh(ozm_getkwhfromkey(opt->key))) {
      vbuf_t kw;
      vbuf_init0(&kw);
      ozm_getkeyword2(opt->key, &kw);
      cc_log(cc, XLOG_WARNING, "%s: %s system option %s from the driver ignored\n",
             "connector_message_to_qe", cc->nameno, vbuf_tostring(&kw));
      vbuf_freeptr(&kw);
      continue;
    }
    qe_option_replace0(qe, ozm_option_dup(opt));
  }
}

bool charcode_known(int charcode) { return strcmp(charset_name(charcode), "Unknown") != 0; }

// Ends a conversion in one statement: frees the partly built QE, stores the code and gives the
// null the caller returns. The refusals that come before a QE exists pass null for it.
QE *refuse(QE *qe, int code, int *ret) {
  qe_free(qe);
  if (ret != nullptr) *ret = code;
  return nullptr;
}

}  // namespace

// Checks that need no QE come first, so a throttled or over-limit instance builds nothing. From
// connector_createqe on, each refusal must go through refuse with the QE, or it leaks. A null cc
// or message returns null with *ret still 0, which callers must not read as accepted.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret) {
  if (ret != nullptr) *ret = 0;
  if (id != nullptr) {
    id->i = 0;
    id->s[0] = 0;
  }
  if (cc == nullptr || message == nullptr) return nullptr;
  connector_t *connector = cc->connector;

  throttle_control_cc(cc);
  int code = access_checkcredit_for_pdus(cc, 1, nullptr);
  if (code != 0) return refuse(nullptr, code, ret);
  if (connectors_totalqueuesizeexceeded(connector, nullptr))
    return refuse(nullptr, kCodeQueueFull, ret);

  QE *qe = connector_createqe(cc);
  if (qe == nullptr) return refuse(nullptr, kCodeQueueFull, ret);

  int forced_source = 0;
  code = connector_setaddresses(cc, qe, (int)vbuf_length(&message->sourceaddr),
                                vbuf_tostring(&message->sourceaddr),
                                (int)vbuf_length(&message->destaddr),
                                vbuf_tostring(&message->destaddr), &forced_source);
  if (code != 0) return refuse(qe, code, ret);
  // TON and NPI in the record belong to the driver's own source address. Once
  // connector_setaddresses reports a forced source they no longer fit it, so -1 is passed instead.
  // The destination below keeps the record's values.
  connector_setaddrton(connector, qe, 0, 0, forced_source ? -1 : (int)message->sourceaddr_ton);
  connector_setaddrnpi(connector, qe, 0, 0, forced_source ? -1 : (int)message->sourceaddr_npi);
  connector_setaddrton(connector, qe, 1, 0, (int)message->destaddr_ton);
  connector_setaddrnpi(connector, qe, 1, 0, (int)message->destaddr_npi);

  uint32_t udhlen = vbuf_length(&message->udh);
  if (udhlen > 0) {
    int used = 0;
    if (qe_update_udh(qe, message->udh.ptr, &used, (int)udhlen, 0) != 0 || qe->udh == nullptr) {
      cc_log(cc, XLOG_INFO, "%s: %s user data header of %u octets does not parse\n",
             "connector_message_to_qe", cc->nameno, udhlen);
      return refuse(qe, kCodeBadUdh, ret);
    }
  }

  // A non-zero DCS wins over the record's charcode, which is then not consulted even if
  // qe_parsedcs gives 0. With both fields 0 no CHARCODE is set here.
  if (message->dcs != 0) {
    int charcode = qe_parsedcs(qe, message->dcs);
    if (charcode != 0) message->charcode = charcode;
  } else if (message->charcode != 0) {
    if (charcode_known(message->charcode)) {
      qe_option_replaceint(qe, OZM_KEY_CHARCODE, message->charcode);
    } else {
      // The recoder would turn a text of a charcode it does not know into nothing.
      cc_log(cc, XLOG_WARNING,
             "%s: %s unknown character code %d from the driver ignored, text taken as the "
             "connector's default\n",
             "connector_message_to_qe", cc->nameno, message->charcode);
    }
  }

  // Comes after the UDH and character code steps, so both are already in the QE when the text is
  // converted.
  int len = connector_formatmessage_in(cc, qe, message->message.ptr,
                                       (int)vbuf_length(&message->message));
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(connector, flags);
  // Tests the length after conversion, not the record's: 5 octets that convert to 0 are refused as
  // well when REJECT_EMPTY is set.
  if (len == 0 && (flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_REJECT_EMPTY) != 0)
    return refuse(qe, kCodeEmptyText, ret);

  connector_checkvp(cc, qe, message->vp);
  if (message->dlr != 0) qe_option_replaceint(qe, OZM_KEY_DLR, message->dlr);
  // Runs last, so an accepted option replaces a value set above under the same key.
  take_options(cc, qe, &message->oh);
  return qe;
}

int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id) {
  int ret = 0;
  QE *qe = connector_message_to_qe(cc, message, id, &ret);
  // Without the fallback a null cc or message would return 0, which means accepted.
  if (qe == nullptr) return ret != 0 ? ret : kCodeQueueFull;
  // Replaces the logged-in user that connector_createqe stored. The credit check has already run
  // by now, on the instance and not on this name.
  if (vbuf_length(&message->username) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_USERNAME, &message->username);
  ret = connector_plugin(cc, CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr);
  if (ret != 0) {
    // The QE is still owned here, as receive processing has not taken it; id keeps the cleared
    // state the conversion gave it.
    qe_free(qe);
    return ret;
  }
  return connector_handle_received(cc, qe, id, nullptr);
}
