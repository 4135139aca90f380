// The text of a received SMPP message into its queue entry: the user data header in front of the
// text (GSM form when the PDU flags one, CDMA form on CDMA connectors), kept as ORIGINAL_UDH and
// parsed into the entry's header, then the rest converted as the connector's incoming text.
//
// The refusals (an unreadable header, an empty text under REJECT_EMPTY) are decided before the
// entry is touched, so replace_sm may try a new text on a queued entry and keep the old one.
#include <stdint.h>

#include <string>

#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_submit.h"

namespace {

constexpr const char *kFunc = "smpp_set_message";
constexpr int kCdmaPrefix = 4;  // the CDMA port prefix: two 16-bit ports

// The length of a GSM header at the start of the text (length octet included), or -1 when the
// text holds none that parses. The entry is not touched.
int gsm_header_length(int length, const char *text) {
  if (length <= 0) return -1;
  int used = 0;
  udh_t *probe = udh_parse(udh_create(1), text, &used, length);
  if (probe == nullptr || used <= 0 || used > length) {
    udh_free(probe);
    return -1;
  }
  udh_free(probe);
  return used;
}

void refuse_empty_log(connectorchild_t *cc, const QE *qe) {
  slice_t dest = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
  if (dest.len > 0) {
    std::string to(dest.ptr, dest.len);
    cc_log(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", kFunc,
           connector_ccname(cc), to.c_str());
  } else {
    cc_log(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", kFunc,
           connector_ccname(cc));
  }
}

}  // namespace

int smpp_set_message(connectorthread_t *ct, QE *qe, int length, const char *text, int udhi) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  if (qe == nullptr) return SMPP_ESME_RSYSERR;
  if (text == nullptr || length < 0) length = 0;
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(connector, flags);
  const bool cdma = (flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_CDMA) != 0;
  const bool reject_empty = (flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_REJECT_EMPTY) != 0;

  // The header length, decided without touching the entry.
  int header = 0;
  if (!cdma && udhi) {
    header = gsm_header_length(length, text);
    cc_log(cc, XLOG_DEBUG, "%s: %s udhlen=%d\n", kFunc, connector_ccname(cc), header);
    if (header < 0) return SMPP_ESME_RINVOPTPARSTREAM;
  }
  // A CDMA prefix is there only on the first part of a message (the parser knows which); a text
  // too short for one has none.
  const bool cdma_parse = cdma && length > kCdmaPrefix - 1;
  if (reject_empty && length - header == 0 && !cdma_parse) {
    refuse_empty_log(cc, qe);
    return SMPP_ESME_RINVMSGLEN;
  }

  if (cdma_parse) {
    udh_t *before = udh_duplicate(qe->udh);
    int used = 0;
    qe_update_udh(qe, text, &used, length, 1);
    cc_log(cc, XLOG_DEBUG, "%s: %s cdma udhlen=%d\n", kFunc, connector_ccname(cc), used);
    header = used > 0 && used <= length ? used : 0;
    if (reject_empty && length - header == 0) {
      udh_free(qe->udh);
      qe->udh = before;
      refuse_empty_log(cc, qe);
      return SMPP_ESME_RINVMSGLEN;
    }
    udh_free(before);
    if (qe->udh == nullptr) qe->udh = udh_create(1);
  } else if (header > 0) {
    int used = 0;
    if (qe_update_udh(qe, text, &used, length, 0) != 0 || qe->udh == nullptr) {
      qe->udh = udh_create(1);  // cannot happen after the probe; keep the entry whole anyway
      return SMPP_ESME_RINVOPTPARSTREAM;
    }
  }
  if (header > 0) {
    qe_option_replace2(qe, OZM_KEY_ORIGINAL_UDH, text, header);
    text += header;
    length -= header;
  }

  int stored = connector_formatmessage_in(cc, qe, text, length);
  if (reject_empty && stored == 0) {
    refuse_empty_log(cc, qe);
    return SMPP_ESME_RINVMSGLEN;
  }
  return 0;
}
