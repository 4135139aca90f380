// Waiting for a caller on an incoming connector, and the state machine's accept step.
//
// The instance that holds the connector's accept lock (connector_t.lock) polls every listening
// socket of the connector (a modem connector: its own line) and hands the first one with a caller
// to connector_checknet, which releases the lock once the peer is admitted. The listening sockets
// are changed only under the accept lock: by the registration, or by the instance holding it when
// they could not be opened before (connector_open_listener), once a pass.
#include <poll.h>

#include <vector>

#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/session/session.h"

namespace {

constexpr int kConntypeModem = 2;

// The descriptors to wait on: the listening sockets, or a modem connector's open line.
int poll_set(connectorchild_t *cc, std::vector<struct pollfd> *pfds) {
  connector_t *c = cc->connector;
  if (c->conntype == kConntypeModem) {
    if (cc->FD == nullptr || cc->FD->fd == -1) return 0;
    pfds->push_back(pollfd{cc->FD->fd, POLLIN, 0});
    return 1;
  }
  if (!fdinfo_isopen(&c->fd)) return 0;
  pfds->resize(c->fd.nfd);
  return fdinfo_set_pollfds(&c->fd, pfds->data());
}

}  // namespace

int cc_poll(connectorchild_t *cc, int timeout_ms, int *unlocked) {
  static const char fn[] = "cc_poll";
  if (cc == nullptr || cc->connector == nullptr) return -1;
  const char *name = connector_ccname(cc);
  // A caller the busy answerer held when this instance freed comes first.
  if (const int handed = connector_busy_take_handed(cc->connector); handed >= 0)
    return connector_checknet_handed(handed, cc, unlocked) == 1 ? 0 : -1;
  std::vector<struct pollfd> pfds;
  int n = poll_set(cc, &pfds);
  // A listener that could not be opened (its port was in use) is tried again at every pass.
  if (n <= 0 && cc->connector->conntype != kConntypeModem &&
      connector_open_listener(cc->connector) == 0)
    n = poll_set(cc, &pfds);
  if (n <= 0) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s no sockets open, returning immediately\n", fn, name);
    // Until the listeners open (a port in use, freed later), the pass still takes its time-out,
    // so the instances do not spin: it is the pause between two attempts.
    poll(nullptr, 0, timeout_ms);
    return -1;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s poll for %d fd's (first is %d) with timeout %d\n", fn, name, n,
         pfds[0].fd, timeout_ms);
  if (poll(pfds.data(), (nfds_t)n, timeout_ms) <= 0) return -1;
  for (int i = 0; i < n; i++) {
    const bool fail = (pfds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    const bool caller = (pfds[i].revents & POLLIN) != 0;
    cc_log(cc, XLOG_DEBUG2, "%s: %s fd %d revents fail? %s connection? %s\n", fn, name,
           pfds[i].fd, fail ? "yes" : "no", caller ? "yes" : "no");
    if (caller && !fail) return connector_checknet(pfds[i].fd, cc, unlocked) == 1 ? 0 : -1;
  }
  // Only broken sockets reported: the pass still takes its time-out instead of going round again
  // at once for as long as they stay broken.
  poll(nullptr, 0, timeout_ms);
  return -1;
}

int ct_csm_accept(csm_t * /*csm*/, connectorthread_t *ct) {
  static const char fn[] = "ct_csm_accept";
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  if (cc == nullptr || cc->connector == nullptr) return 0;
  cc_log(cc, XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", fn, connector_ccname(cc));
  int unlocked = 0, rc = -1;
  if (cc_lock_connector(cc)) {
    // A connector the operator closed accepts nobody: the machine stays listening and looks again
    // in a second, as the instances of the two-thread model do.
    if (connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", fn,
             connector_ccname(cc));
      mutex_unlock(cc->connector->lock);
      poll(nullptr, 0, 1000);
      return 0;
    }
    rc = cc_poll(cc, 1000 + 10 * cc->instance, &unlocked);
  }
  if (!unlocked) mutex_unlock(cc->connector->lock);
  return rc == 0 ? 1 : 0;
}
