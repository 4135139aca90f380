// Delivery-report decisions of a connector: the report value a received message gets, and
// whether the peer of a protocol delivers real reports at all.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "services/proxy.h"

dlrvalue_t connector_should_create_dlr2(connectorchild_t *cc, dlrvalue_t dlr) {
  if (cc == nullptr || cc->connector == nullptr) return dlr > 0 ? dlr : 0;
  const connector_t *connector = cc->connector;
  dlrvalue_t value;
  if ((cc_getproxyflags(cc) & PROXY_FLAG_RAW) != 0) {
    // A raw proxy passes the peer's own reports through; the gateway decides nothing.
    value = 0;
  } else if (connector->force_dlr_in >= 0) {
    value = connector->force_dlr_in;
    // A forced fake report only stands in for messages that did not ask for a real one.
    if ((value & DLRVALUE_FAKE) != 0 && dlr > 0 && (dlr & DLRVALUE_FAKE) == 0) value = dlr;
  } else {
    value = dlr >= 0 ? dlr : connector->default_dlr_in;
  }
  if (value < 0) value = 0;
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr value %d\n", "connector_should_create_dlr2",
         cc->nameno, value);
  return value;
}

int connector_dlrsupport(const connector_t *connector) {
  if (connector == nullptr) return 0;
  switch (connector->protocol) {
    case PROTOCOL_OZM:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_EBE:
    case PROTOCOL_FAX: return 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2: return connector->type == 1 ? 0 : 1;  // only an SMSC sends receipts
    case PROTOCOL_SMTP:
      return (connector_getflags(connector, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_DSN) != 0;
    default: return 1;
  }
}
