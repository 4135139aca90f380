// External engines: plug-in servers and driver scripts run as separate processes, spoken to over
// NNG. The logger writes a client's lines to "eei." and its name, up to the client's own level.
#ifndef KIV_PLUGIN_EEI_H
#define KIV_PLUGIN_EEI_H

#include <stdarg.h>

#include "base/log.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;

typedef struct eei_client_s {
  int loglevel;  // lines above this level are not written
  vbuf_t name;   // the client's log file is "eei." followed by it
} eei_client_t;

// To eei.<client name> when the client's own log level is at least level (thread id, no level
// name). Nothing for a null client.
inline void xlog_eei(const eei_client_t *client, int level, const char *format, ...)
    XLOG_PRINTF(3, 4);
inline void xlog_eei(const eei_client_t *client, int level, const char *format, ...) {
  if (!client) return;
  va_list ap;
  va_start(ap, format);
  vxlog_eei_named(&client->name, client->loglevel, level, format, ap);
  va_end(ap);
}

// Start the external engine for a driver script of the connector; 1 when it started, else 0.
int dll_eei_open(connector_t *connector, const char *script, const vbuf_t *config);

#endif  // KIV_PLUGIN_EEI_H
