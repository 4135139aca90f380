// INTERIM stand-in for the delivery-report store's receipt entry point, until the store's
// matching lands: the receipt is logged and reported as not sent on (0), so a proxied session
// answers it with 0x0C and a plain one acknowledges it. Weak, so a test or the real store may
// replace it.
#include "base/log.h"
#include "connector/connector.h"
#include "services/dlr.h"

__attribute__((weak)) int dlr_extract_and_send(connectorchild_t *cc, slice_t source, slice_t dest,
                                               dlrinfo_t *info, qeid_t * /*qeid*/) {
  if (info == nullptr) return 0;
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG,
         "%s: %s receipt keyword %s status %d from %.*s to %.*s not matched yet\n",
         "dlr_extract_and_send", cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-",
         vbuf_notnull(&info->keyword), static_cast<int>(info->status),
         static_cast<int>(source.len), source.ptr != nullptr ? source.ptr : "",
         static_cast<int>(dest.len), dest.ptr != nullptr ? dest.ptr : "");
  return 0;
}
