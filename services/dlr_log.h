// The delivery-report store's log lines about one record: on the instance's log when there is an
// instance, else on the general log, always under the DLR facility.
#ifndef KIV_SERVICES_DLR_LOG_H
#define KIV_SERVICES_DLR_LOG_H

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"

// format takes three texts: the function, the record's id and what happened.
inline void log_dlr(connectorchild_t *cc, int level, const char *format, const char *fn,
                    const char *id, const char *what) {
  if (cc != nullptr)
    cc_log(cc, XLOG_FAC_DLR | level, format, fn, id, what);
  else
    xlog(XLOG_FAC_DLR | level, format, fn, id, what);
}

#endif  // KIV_SERVICES_DLR_LOG_H
