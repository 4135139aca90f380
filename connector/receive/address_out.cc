// The outgoing address road: the addresses a driver puts into a PDU, rewritten by the connector's
// outgoing rules, checked, and the source masqueraded. The QE itself is not changed, so a retry
// on another connector starts again from the addresses as routed.
#include "base/log.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "message/queuetype.h"
#include "services/sat.h"

namespace {

enum { kDefault = 0, kForced = 1 };
enum { kSource = 0, kDest = 1 };
enum { kOut = 1 };

const vbuf_t *rule(const connector_t *c, int kind, int which) {
  return &c->addressinfo[kind][which][kOut].address;
}

// Message types that travel without a destination: they name their message by id, or they are
// a login.
bool may_lack_destination(int msgtype, int subtype) {
  switch (msgtype) {
    case OZM_MSGTYPE_QUERY:
    case OZM_MSGTYPE_DELETE:
    case OZM_MSGTYPE_MODIFY:
    case OZM_MSGTYPE_LOGIN: return true;
    case OZM_MSGTYPE_NORMAL: return subtype == 131;
    default: return false;
  }
}

void copy_option(const QE *qe, int key, vbuf_t *out) {
  vbuf_init(out);
  vbuf_append_slice(out, qe_option_get_slice(qe, key));
}

}  // namespace

int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr) {
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr || destaddr == nullptr) return 0;
  const connector_t *c = cc->connector;
  if (sourceaddr != nullptr) copy_option(qe, OZM_KEY_SOURCEADDR, sourceaddr);
  slice_t mmsdest = {0, nullptr};
  if (c->protocol == PROTOCOL_PAP) mmsdest = qe_option_get_slice(qe, OZM_KEY_MMSDESTADDR);
  if (mmsdest.ptr != nullptr) {
    vbuf_init(destaddr);
    vbuf_append_slice(destaddr, mmsdest);
  } else {
    copy_option(qe, OZM_KEY_DESTADDR, destaddr);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s preparing source `%s' dest `%s'\n", "connector_getaddresses",
         cc->nameno, sourceaddr != nullptr ? vbuf_tostring(sourceaddr) : "",
         vbuf_tostring(destaddr));

  if (sourceaddr != nullptr) {
    int rc = sat_restore(cc, qe, 0, sourceaddr, destaddr);
    if (rc != 0) return rc;
    rc = sat_create(cc, qe, 0, sourceaddr, destaddr);
    if (rc != 0) return rc;
  }

  int msgtype = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  connector_formataddr(c, msgtype, rule(c, kForced, kDest), nullptr, destaddr,
                       OZM_KEY_REMOVEPREFIX, c->replacements, OZM_KEY_REQUIREPREFIX,
                       c->regexp_destaddr);
  if (vbuf_length(destaddr) == 0 &&
      !may_lack_destination(msgtype, qe_option_getint(qe, OZM_KEY_MSGSUBTYPE, 0)))
    return CONNECTOR_ADDR_INVALID_DEST;
  if (connector_check_address(cc, slice_from_vbuf(destaddr), CONNECTOR_ADDR_DEST) != 0)
    return CONNECTOR_ADDR_INVALID_DEST;
  if (sourceaddr == nullptr) return 0;

  connector_formataddr(c, msgtype, rule(c, kForced, kSource), rule(c, kDefault, kSource),
                       sourceaddr, OZM_KEY_REMOVEPREFIX_SOURCEADDR, c->replacements_source,
                       OZM_KEY_REQUIREPREFIX_SOURCEADDR, c->regexp_sourceaddr);
  if (connector_check_address(cc, slice_from_vbuf(sourceaddr), CONNECTOR_ADDR_SOURCE) != 0)
    return CONNECTOR_ADDR_INVALID_SOURCE;
  qe_masq(cc, sourceaddr);
  return 0;
}
