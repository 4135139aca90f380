// INTERIM mail-domain check of an MX instance, until the connection policy lands. Weak, so a test
// program replaces it by defining it.
//
// - connector_usedomain: without MX mode, 0. Another domain than the instance's: the instance
//   closes gently when it is connected (no logout yet) and serves that domain from now on; 0.
//   No new domain: 0 when the instance has one, else its current message is failed (501 "Domain
//   Missing") and -1.
//
// Runs on the instance's own thread; the instance's domain is only touched there.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/connectorflags.h"
#include "connector/connectoropts.h"
#include "connector/queue.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  if (!(connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX))
    return 0;
  if (domaininfo != nullptr && domaininfo != cc->domaininfo) {
    cc_log(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", "connector_usedomain",
           cc->nameno != nullptr ? cc->nameno : "", vbuf_notnull(&domaininfo->domainname));
    if (connector_isconnected(cc)) connector_gentleclose(cc);
    cc->domaininfo = domaininfo;
    return 0;
  }
  if (cc->domaininfo != nullptr) return 0;
  connector_failcurrent(cc);
  return -1;
}
