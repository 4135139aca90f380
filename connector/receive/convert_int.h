// Internal helpers of the conversion files: log lines through the connector's level, and the
// conversion core with the log decision taken by its caller.
#ifndef KIV_CONNECTOR_CONNECTOR_CONVERT_INT_H
#define KIV_CONNECTOR_CONNECTOR_CONVERT_INT_H

#include <stdint.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/receive/convert.h"

typedef struct connector_s connector_t;
typedef struct qe_s QE;

// A line at the flags' level when the connector's level allows it (any level for no connector),
// to the connector's log. The level is tested before the line is formatted.
void conv_log(connector_t *connector, int flags, const char *format, ...) XLOG_PRINTF(3, 4);
// Whether conv_log would write at that level: callers test it before costly arguments.
bool conv_logging(const connector_t *connector, int flags);

// connector_formatmessage2 with the caller's decision whether the debug lines are written (one
// decision for a whole conversion road).
int conv_formatmessage(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                       uint32_t allowed, mappingtype_t direction, const void *text, int len,
                       vbuf_t *out, bool dbg);

#endif  // KIV_CONNECTOR_CONNECTOR_CONVERT_INT_H
