// Internal helpers of the conversion files: log lines through the connector's level.
#ifndef KIV_CONNECTOR_CONNECTOR_CONVERT_INT_H
#define KIV_CONNECTOR_CONNECTOR_CONVERT_INT_H

#include "base/log.h"

typedef struct connector_s connector_t;

// A line at the flags' level when the connector's level allows it (any level for no connector),
// to the connector's log. The level is tested before the line is formatted.
void conv_log(connector_t *connector, int flags, const char *format, ...) XLOG_PRINTF(3, 4);
// Whether conv_log would write at that level: callers test it before costly arguments.
bool conv_logging(const connector_t *connector, int flags);

#endif  // KIV_CONNECTOR_CONNECTOR_CONVERT_INT_H
