// Private helpers of the key readers and value parsers of connector creation: the one log call
// they all report through, and the product-directory prefix of relative program and library
// paths. Used only by config/keyread.cc, config/setaddress.cc and config/parse_*.cc.
#ifndef KIV_CONNECTOR_CONNECTOR_PARSE_INT_H
#define KIV_CONNECTOR_CONNECTOR_PARSE_INT_H

#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"

// A line in the connector's log (its own level decides), or the general log without a connector.
// The level is one of XLOG_FATAL .. XLOG_DEBUG2.
void connector_parse_log(const connector_t *connector, int level, const char *format, ...)
    XLOG_PRINTF(3, 4);

// out = path, or the product directory, "/" and path when path does not start with "/".
void connector_parse_kivpath(const char *path, vbuf_t *out);

#endif  // KIV_CONNECTOR_CONNECTOR_PARSE_INT_H
