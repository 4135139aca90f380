// The driver-neutral message record filled from a message or one of its PDUs, for the drivers
// that work on that record (loadable drivers, HTTP clients and servers): addresses, the text as
// it goes out with its character code, DLR request and header octets, the per-message settings,
// and the message's further options except system ones and those the record has fields for.
//
// Runs on the instance's thread; the record belongs to that thread and refers to the message
// without owning it. Connector settings are read without a lock, its flag words as one snapshot.
#include <limits.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "connector/send/qepdu.h"
#include "connector/receive/receive.h"
#include "connector/send/send.h"
#include "message/record/messagetype.h"
#include "message/record/recordtypes.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "mms/interim_split.h"
#include "mms/mms.h"

namespace {

constexpr const char *kFunc = "qe_unpack";

// Options the record carries in fields of its own.
bool carried_by_field(int key) {
  switch (key) {
    case OZM_KEY_SOURCEADDR:
    case OZM_KEY_SOURCEADDRTON:
    case OZM_KEY_SOURCEADDRNPI:
    case OZM_KEY_DESTADDR:
    case OZM_KEY_DESTADDRTON:
    case OZM_KEY_DESTADDRNPI:
    case OZM_KEY_VP:
    case OZM_KEY_DLR:
    case OZM_KEY_DELTIME:
    case OZM_KEY_CHARCODE:
    case OZM_KEY_ROUTE:
    case OZM_KEY_PROTOCOLID:
    case OZM_KEY_KEYWORD: return true;
    default: return false;
  }
}

struct CopyOptions {
  ozm_oh_t *oh;
  bool custom;  // ALLOW_CUSTOM_OPTIONS_OUT
};

void copy_option(ozm_option_t *opt, void *arg) {
  const CopyOptions *copy = static_cast<const CopyOptions *>(arg);
  const int key = opt->key;
  if (key <= 0 || ozm_option_isdeleted(opt) || carried_by_field(key)) return;
  if (ozm_issystemkwh(ozm_getkwhfromkey(key))) return;
  if ((key == OZM_KEY_SMPPOPTION || key == OZM_KEY_CUSTOM_OPTION) && !copy->custom) return;
  ozm_oh_add0(copy->oh, ozm_option_dup(opt));
}

void set_udh(message_t *m, const udh_t *udh) {
  udh_generate(udh, &m->udh);
  m->udhlen = (int)vbuf_length(&m->udh);
}

int fail(int *status, int code) {
  if (status != nullptr) *status = code;
  return 2;
}

}  // namespace

int qe_unpack(connectorthread_t *ct, QE *qe, qepdu_t *pdu, message_t *m, int *status) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  if (qe == nullptr || m == nullptr || cc == nullptr || cc->connector == nullptr)
    return fail(status, 5);
  connector_t *c = cc->connector;
  int flags[CONNECTOR_FLAGS_NWORDS];
  connector_get_all_flags(c, flags);

  if (pdu != nullptr) {
    vbuf_set_slice(&m->sourceaddr, slice_from_vbuf(&pdu->sourceaddr));
    vbuf_set_slice(&m->destaddr, slice_from_vbuf(&pdu->destaddr));
  } else {
    int rc = connector_getaddresses(cc, qe, &m->sourceaddr, &m->destaddr);
    if (rc != 0) return fail(status, rc);
  }

  m->messagetype = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  const bool mms = m->messagetype == OZM_MSGTYPE_MMS;
  if (mms) {
    mms_createfromqe(qe);
    m->mmsbody = mms_getbody(qe);
  }

  int textlen = 0;
  if (pdu != nullptr) {
    m->charcode = pdu->charcode;
    vbuf_set_slice(&m->message, slice_from_vbuf(&pdu->msg));
    m->dlr = pdu->dlr;
    m->len = (int)vbuf_length(&m->message);
    set_udh(m, pdu->udh);
    textlen = m->len;
  } else if ((flags[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_SPLIT) != 0 && !mms) {
    int rc = connector_split(cc, &m->pdus, qe, nullptr);
    if (rc != 0) {
      cc_log(cc, XLOG_ERROR, "%s: %s error splitting message %s on the way out\n", kFunc,
             cc->nameno, qe_id_s(qe));
      return fail(status, rc);
    }
    const qepdu_t *first = static_cast<const qepdu_t *>(pbuf_getat(&m->pdus, 0));
    m->charcode = first != nullptr ? first->charcode : 0;
    m->dlr = first != nullptr ? first->dlr : 0;
    for (int i = 0; i < pbuf_size(&m->pdus); i++) {
      const qepdu_t *part = static_cast<const qepdu_t *>(pbuf_getat(&m->pdus, i));
      if (part != nullptr) textlen += (int)vbuf_length(&part->msg);
    }
  } else {
    vbuf_init(&m->message);
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &m->charcode, &m->message);
    m->len = (int)vbuf_length(&m->message);
    m->dlr = connector_dlrvalue(cc, qe, slice_from_vbuf(&m->sourceaddr),
                                slice_from_vbuf(&m->destaddr));
    set_udh(m, qe->udh);
    textlen = m->len;
  }

  if (textlen == 0 && (flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_REJECT_EMPTY) != 0) {
    cc_log(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", kFunc,
           cc->nameno, qe_id_s(qe));
    return fail(status, 11);
  }

  // The entry's options may hold any integer: one the enums do not name goes out as not set.
  const slice_t src = slice_from_vbuf(&m->sourceaddr), dst = slice_from_vbuf(&m->destaddr);
  m->sourceaddr_ton = ozm_addrton_from_int(connector_getaddrton(c, qe, 0, 1, src));
  m->sourceaddr_npi = ozm_addrnpi_from_int(connector_getaddrnpi(c, qe, 0, 1, src));
  m->destaddr_ton = ozm_addrton_from_int(connector_getaddrton(c, qe, 1, 1, dst));
  m->destaddr_npi = ozm_addrnpi_from_int(connector_getaddrnpi(c, qe, 1, 1, dst));
  vbuf_set_slice(&m->id, qe_id_slice(qe));
  const int vp = connector_get_vp(c, qe);
  if (vp != INT_MIN) m->vp = vp;
  slice_t messageid_in = qe_option_get_slice(qe, OZM_KEY_MESSAGEIDIN);
  if (messageid_in.ptr != nullptr) vbuf_set_slice(&m->messageid_in, messageid_in);
  m->status = (ozm_status_t)qe_option_getint(qe, OZM_KEY_STATUS, 0);
  m->dcs = qe_calculate_dcs(ct, qe, m->charcode);
  const int msgclass = qe_option_getint(qe, OZM_KEY_MSGCLASS, -1);
  m->msgclass = msgclass == -1 ? -1 : (msgclass & 3);
  if ((flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_USEDELTIME) == 0)
    m->deltime = qe_option_gettime(qe, OZM_KEY_DELTIME, 0);
  m->protocolid = connector_getprotocolid(c, qe, 0);
  connector_getkeyword(c, qe, &m->keyword);

  if ((flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_UDHVIAOPTIONAL) != 0) {
    m->sourceport = qe_option_getint(qe, OZM_KEY_SOURCEPORT, -1);
    m->destport = qe_option_getint(qe, OZM_KEY_DESTPORT, -1);
    m->concatsmsref = qe_option_getint(qe, OZM_KEY_CONCATSMSREF, -1);
    m->concatsmsseq = qe_option_getint(qe, OZM_KEY_CONCATSMSSEQ, -1);
    m->concatsmsmax = qe_option_getint(qe, OZM_KEY_CONCATSMSMAX, -1);
  }

  CopyOptions copy = {&m->oh, (flags[CONNECTOR_FLAGS_WORD1] &
                               CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
  qe_foreach_option(qe, copy_option, &copy);
  m->qe = qe;
  if (status != nullptr) *status = 0;
  return 0;
}
