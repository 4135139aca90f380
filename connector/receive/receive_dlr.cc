// The two delivery-report decisions of the framework: the report a received message wants, and
// the report request value an outgoing PDU carries.
//
// NODLR takes effect here: with NODLR (or DLR_SUPPORT, or a forced FORCE_DLR_OUT) the request goes
// into the PDU and the peer's receipt makes the report; without them the PDU asks for nothing and
// the gateway reports from the outcome of the send. The submission is registered either way.
// Connector flags are read as one snapshot.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/receive/msgbody.h"
#include "connector/receive/receive.h"
#include "services/dlr.h"
#include "services/proxy.h"

dlrvalue_t connector_should_create_dlr(connectorchild_t *cc, QE *qe) {
  if (qe == nullptr) return 0;
  dlrvalue_t value = connector_should_create_dlr2(cc, qe_option_getint(qe, OZM_KEY_DLR, -1));
  if (value > 0)
    qe_option_replaceint(qe, OZM_KEY_DLR, value);
  else
    qe_option_delete(qe, OZM_KEY_DLR);
  return value > 0 ? value : 0;
}

dlrvalue_t connector_dlrvalue(connectorchild_t *cc, QE *qe, slice_t sourceaddr, slice_t destaddr) {
  if (qe == nullptr) return 0;
  if (cc != nullptr && (cc_getproxyflags(cc) & PROXY_FLAG_RAW) != 0) return 0;
  switch (qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL)) {
    case OZM_MSGTYPE_DLR:
    case OZM_MSGTYPE_DELETE:
    case OZM_MSGTYPE_DELETE_RESP: return 0;
    default: break;
  }
  int forced = 0;
  dlrvalue_t value = connector_getdlrvalue(cc, qe, &forced);
  if (value <= 0) return 0;
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(cc != nullptr ? cc->connector : nullptr, flags);
  if ((value & DLRVALUE_FAKE) != 0 &&
      (flags[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR) != 0) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s ignore fake dlr value %d\n",
           "connector_dlrvalue", cc != nullptr ? cc->nameno : "", value);
    return 0;
  }
  dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
  if (forced || (flags[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_DLR_SUPPORT) != 0 ||
      (flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_NODLR) != 0)
    return value;
  return 0;
}
