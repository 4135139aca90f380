// Closing every connector at daemon shutdown (connector_shutdown): the threads of the incoming
// connectors of proxy sessions end first, then those of the outgoing connectors, then the other
// incoming ones, with a short pause between two passes only when the earlier pass still found
// threads alive (connector_shutdownbytype).
//
// Runs on the daemon's main thread while the instance threads end.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"

namespace {

constexpr int kPauseMs = 100;
constexpr int kIncoming = 1;
constexpr int kOutgoing = 2;

}  // namespace

void connector_shutdown(void) {
  static const char fn[] = "connector_shutdown";
  const int n = connectors != nullptr ? pbuf_size(connectors) : 0;
  if (n == 0) {
    xlog(XLOG_INFO, "%s: No connectors defined.\n", fn);
    return;
  }
  xlog(XLOG_INFO, "%s: Shutting down %d connector%s\n", fn, n, n == 1 ? "" : "s");
  if (connector_shutdownbytype(kIncoming, 1)) {
    xlog(XLOG_INFO, "%s: pausing before closing outgoing...\n", fn);
    xpause(kPauseMs);
  }
  if (connector_shutdownbytype(kOutgoing, 0)) {
    xlog(XLOG_INFO, "%s: pausing before closing incoming...\n", fn);
    xpause(kPauseMs);
  }
  connector_shutdownbytype(kIncoming, 0);
}
