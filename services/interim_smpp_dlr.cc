// INTERIM stand-ins for the delivery-report store's two entry points on an SMSC session, until
// the store's records and matching land. Both only log what they got, at INFO, so that an
// operator (and a test reading the connector's log) sees the SMSC id a sent message was given
// and every receipt with its keyword, status, dates and the addresses of the message it reports
// on. A receipt is reported as not sent on (0), so a proxied session answers it with 0x0C and a
// plain one acknowledges it. Weak, so a test or the real store may replace them.
#include <stdint.h>

#include "base/log.h"
#include "connector/connector.h"
#include "message/queuetype.h"
#include "services/dlr.h"

namespace {

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

int len_of(slice_t s) { return static_cast<int>(s.len); }
const char *ptr_of(slice_t s) { return s.ptr != nullptr ? s.ptr : ""; }

}  // namespace

__attribute__((weak)) void dlr_update(connectorchild_t *cc, QE *qe, slice_t key) {
  cc_log(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s message %s has the SMSC id `%.*s'\n", "dlr_update",
         name_of(cc), qe != nullptr ? qe_id_s(qe) : "-", len_of(key), ptr_of(key));
}

__attribute__((weak)) int dlr_extract_and_send(connectorchild_t *cc, slice_t source, slice_t dest,
                                               dlrinfo_t *info, qeid_t * /*qeid*/) {
  if (info == nullptr) return 0;
  cc_log(cc, XLOG_FAC_DLR | XLOG_INFO,
         "%s: %s receipt keyword `%s' status %d submitted %lld done %lld from `%.*s' to `%.*s' "
         "not matched yet\n",
         "dlr_extract_and_send", name_of(cc), vbuf_notnull(&info->keyword),
         static_cast<int>(info->status), static_cast<long long>(info->sdate),
         static_cast<long long>(info->ddate), len_of(source), ptr_of(source), len_of(dest),
         ptr_of(dest));
  return 0;
}
