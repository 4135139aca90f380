// The mail domain an instance of an MX connector serves: an instance serves one domain per
// session, so a message for another domain makes a connected instance log out and close before
// it switches; an instance without any domain has nothing to connect to and fails its current
// message. Weak, so that a test program can replace it by defining it.
//
// Runs on the instance's own thread; the instance's domain is only touched there.
#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/session/session.h"

__attribute__((weak)) int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  if (!(connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX))
    return 0;
  if (domaininfo != nullptr && domaininfo != cc->domaininfo) {
    cc_log(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", "connector_usedomain",
           connector_ccname(cc), vbuf_notnull(&domaininfo->domainname));
    if (connector_isconnected(cc)) {
      connector_logout_outgoing(ct);
      connector_gentleclose(cc);
    }
    cc->domaininfo = domaininfo;
    return 0;
  }
  if (cc->domaininfo != nullptr) return 0;
  connector_failcurrent(cc);
  return -1;
}
