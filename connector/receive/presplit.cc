// The pre-split of a received message (PRE_SPLIT): one queue entry per PDU the instance would
// send, for the HTTP and SMTP receivers, so that each part travels on its own. Every entry takes
// one PDU's text, character code and user data header, and has no id until its hand-off.
//
// Runs on the receiving thread; no lock. The message is changed only once every entry could be
// made: on any refusal the message is untouched and still the caller's, and qes is unchanged.
#include <vector>

#include "base/log.h"
#include "base/pbuf.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "policy/access.h"

namespace {

constexpr const char *kFunc = "connector_pre_split_to_pbuf";
// The refusal when a copy of the message cannot be made.
constexpr int kNoMemory = 5;

bool pre_split_on(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr &&
         (connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_PRE_SPLIT);
}

void free_pdus(pbuf_t *pdus) {
  for (int i = 0; i < pbuf_size(pdus); i++) qepdu_free(static_cast<qepdu_t *>(pbuf_getat(pdus, i)));
  pbuf_destroy(pdus);
}

// The message cut into PDUs (into pdus, freed by the caller in every case): 0 or the split's code.
int split(connectorchild_t *cc, QE *qe, pbuf_t *pdus, connector_event_t *event) {
  const int rc = connector_split(cc, pdus, qe, event);
  if (rc != 0) return rc;
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe needs %d pdus\n", kFunc, connector_ccname(cc),
         pbuf_size(pdus));
  return 0;
}

// One entry per PDU: copies of the message with their final addresses for all but the last PDU,
// the message itself for the last. 0, or a refusal with every copy freed.
int make_entries(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr, int count,
                 std::vector<QE *> *entries) {
  for (int i = 0; i + 1 < count; i++) {
    QE *copy = qe_duplicate(qe);
    int rc = copy != nullptr ? connector_setformattedaddresses(cc, copy, sourceaddr, destaddr)
                             : kNoMemory;
    if (rc != 0) {
      qe_free(copy);
      for (QE *made : *entries) qe_free(made);
      entries->clear();
      return rc;
    }
    entries->push_back(copy);
  }
  entries->push_back(qe);
  return 0;
}

// The entry becomes the i-th part: no id, the PDU's text, code and header (taken from the PDU).
void take_part(connectorchild_t *cc, QE *entry, qepdu_t *pdu, int i) {
  entry->id_private = 0;
  entry->id_s[0] = 0;
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe part %d gets %d bytes\n", kFunc, connector_ccname(cc), i,
         static_cast<int>(vbuf_length(&pdu->msg)));
  qe_option_replace_slice(entry, OZM_KEY_MESSAGE, slice_from_vbuf(&pdu->msg));
  qe_option_replaceint(entry, OZM_KEY_CHARCODE, pdu->charcode);
  udh_free(entry->udh);
  entry->udh = pdu->udh;
  pdu->udh = nullptr;
  entry->udh_state = OZM_STATE_NEW;
  entry->udh_flags |= 1;
}

// The whole pre-split; with check, the credit check of the instance's user for the PDUs comes
// before anything is changed. *made receives the number of entries appended.
int pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr, pbuf_t *qes,
              connector_event_t *event, bool check, int *made) {
  *made = 0;
  if (qe == nullptr || qes == nullptr) return kNoMemory;
  if (!pre_split_on(cc)) {
    if (check) {
      const int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
      if (rc != 0) return rc;
    }
    pbuf_append(qes, qe);
    *made = 1;
    return 0;
  }
  pbuf_t pdus;
  pbuf_init(&pdus, 4, 4, PBUF_NOFREE);
  int rc = split(cc, qe, &pdus, event);
  const int count = pbuf_size(&pdus);
  if (rc == 0 && check) rc = access_checkcredit_for_pdus(cc, count, nullptr);
  std::vector<QE *> entries;
  if (rc == 0) rc = make_entries(cc, qe, sourceaddr, destaddr, count, &entries);
  if (rc == 0) {
    for (size_t i = 0; i < entries.size(); i++) {
      auto *pdu = static_cast<qepdu_t *>(pbuf_getat(&pdus, static_cast<int>(i)));
      if (pdu != nullptr) take_part(cc, entries[i], pdu, static_cast<int>(i));
      pbuf_append(qes, entries[i]);
    }
    *made = static_cast<int>(entries.size());
  }
  free_pdus(&pdus);
  return rc;
}

}  // namespace

int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                vbuf_t *destaddr, pbuf_t *qes, connector_event_t *event) {
  int made = 0;
  return pre_split(cc, qe, sourceaddr, destaddr, qes, event, false, &made);
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, connector_event_t *event) {
  int made = 0;
  const int rc = pre_split(cc, qe, sourceaddr, destaddr, qes, event, true, &made);
  if (rc == 0)
    cc_log(cc, XLOG_DEBUG2, "%s: %s request became %d qe's\n", "connector_pre_split",
           connector_ccname(cc), made);
  return rc;
}
