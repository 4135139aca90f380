// The data coding scheme of an outgoing PDU.
//
// A forced DCS wins, then the message's own DCS; otherwise the scheme follows the charcode and the
// message class. Class 1 (mobile equipment) is what a message without a class gets, so MSGCLASS 1
// and no MSGCLASS give the same scheme. The flag words come from the thread context's copy, so
// one decision sees one consistent set of bits.
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/queuetype.h"

namespace {

constexpr int kNoClass = 1;

// The plain text scheme: CIMD2 and SMPP name the GSM and Latin-1 alphabets by configurable
// values, every other protocol uses the default alphabet (0).
int base_dcs(const connector_t *connector, int charcode) {
  if (connector->protocol != PROTOCOL_CIMD2 && connector->protocol != PROTOCOL_SMPP) return 0;
  if (charcode == CHARCODE_GSM) return connector->dcs_for_ia5;
  if (charcode == CHARCODE_LATIN1) return connector->dcs_for_latin1;
  return 0;
}

}  // namespace

int qe_calculate_dcs(const connectorthread_t *ct, const QE *qe, int charcode) {
  static const char *const fn = "qe_calculate_dcs";
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  const connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const char *name = cc != nullptr ? cc->nameno : "";
  if (qe == nullptr || connector == nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s no qe, return -1\n", fn, name);
    return -1;
  }
  if (connector->force_dcs >= 0) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s connector force_dcs, return %d\n", fn, name,
                   connector->force_dcs);
    return connector->force_dcs;
  }
  int own = qe_option_getint(qe, OZM_KEY_DCS, -1);
  if (own >= 0) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s qe->dcs, return %d\n", fn, name, own);
    return own;
  }
  const int flags0 = ct->connector_flags[CONNECTOR_FLAGS_WORD0];
  const int flags1 = ct->connector_flags[CONNECTOR_FLAGS_WORD1];
  int msgclass = qe_option_getint(qe, OZM_KEY_MSGCLASS, -1);
  int cls = (msgclass < 0 || (flags0 & CONNECTOR_FLAG_USESUBUNIT) != 0) ? kNoClass : msgclass & 3;
  int base = base_dcs(connector, charcode);
  int dcs = base;
  switch (charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_GSM:
    case CHARCODE_LATIN1:
      if (cls == kNoClass)
        dcs = connector->force_dcs_text >= 0 ? connector->force_dcs_text : base;
      else
        dcs = 0xF0 | cls;
      break;
    case CHARCODE_8BIT:
      if ((flags0 & (CONNECTOR_FLAG_USESUBUNIT | CONNECTOR_FLAG_CDMA)) != 0 ||
          (flags1 & CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT) != 0)
        dcs = 4;
      else
        dcs = 0xF4 | cls;
      break;
    case CHARCODE_UCS2: dcs = cls == kNoClass ? 8 : (0x18 | cls); break;
    default: break;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s normal return for charcode %d, return %d\n", fn,
                 name, charcode, dcs);
  return dcs;
}
