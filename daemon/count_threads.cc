// The estimate of the threads the daemon will run, logged once at the end of start-up: the main
// thread, the plug-ins' workers, one thread per connector instance (protocols that run no
// instance thread left out), a possible reader thread per instance of the protocols that read
// on a thread of their own when they do not use the connection state machine, and the fork
// helper's watcher.
//
// Main thread, before the start lock is released (no connector is created or removed meanwhile).
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "daemon/startup.h"
#include "plugin/plugintype.h"

namespace {

const char *plural(int n) { return n == 1 ? "" : "s"; }

bool runs_instance_threads(protocol_t protocol) {
  return protocol != PROTOCOL_NONE && protocol < PROTOCOL_ROUTE;
}

bool may_read_on_a_thread(const connector_t *c) {
  switch (c->protocol) {
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
      return (c->flags3 & CONNECTOR_FLAG3_CSM) == 0;
    default:
      return false;
  }
}

}  // namespace

void count_threads(void) {
  static const char fn[] = "count_threads";
  xlog(XLOG_DEBUG, "%s: found 1 main KIV thread\n", fn);
  int total = 1;

  int plugin_threads = 0;
  plugin_foreach_ro(
      [](const http_pluginconfig_t *plugin, void *arg) {
        *static_cast<int *>(arg) += plugin_thread_count(plugin);
      },
      &plugin_threads);
  xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", fn, plugin_threads, plural(plugin_threads));
  total += plugin_threads;

  int instance_threads = 0, reader_threads = 0;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    const auto *c = static_cast<const connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || !runs_instance_threads(c->protocol)) continue;
    instance_threads += c->instances;
    if (may_read_on_a_thread(c)) reader_threads += c->instances;
  }
  xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", fn, instance_threads,
       plural(instance_threads));
  total += instance_threads;

  xlog(XLOG_DEBUG, "%s: found 1 EBE watcher thread\n", fn);
  total += 1;

  if (reader_threads == 0)
    xlog(XLOG_INFO, "%s: kivd will need %d thread%s\n", fn, total, plural(total));
  else
    xlog(XLOG_INFO, "%s: kivd will need between %d and %d thread%s\n", fn, total,
         total + reader_threads, plural(total + reader_threads));
}
