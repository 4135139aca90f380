// The incoming address road: the addresses of a received message are kept as received, rewritten
// by the connector's incoming rules and checked, before the message is routed.
//
// The access user's forced source is read under the instance's userlock; the address check runs
// after the lock is released (it may log and look up lists).
#include "base/matcher.h"  // brings PCRE2 with its code unit width

#include "base/log.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "message/queuetype.h"
#include "policy/access.h"
#include "services/cmr.h"
#include "services/sat.h"

namespace {

// These values are the subscripts of addressinfo, taken in the order kind, address, direction; the
// outgoing road indexes the same table with the same numbers, so they can't be changed here alone.
enum { kDefault = 0, kForced = 1 };
enum { kSource = 0, kDest = 1 };
enum { kIn = 0, kOut = 1 };

const vbuf_t *rule(const connector_t *c, int kind, int which) {
  return &c->addressinfo[kind][which][kIn].address;
}

// Queries and deletes name their message by id, not by destination.
bool needs_destination(int msgtype) {
  return msgtype != OZM_MSGTYPE_QUERY && msgtype != OZM_MSGTYPE_DELETE;
}

// 1 when the whole address matches the pattern.
bool matches_whole(connectorchild_t *cc, const pcre2_code *pattern, const vbuf_t *addr) {
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(pattern, nullptr);
  // Both anchors are needed for a whole match: the pattern 49[0-9]+ accepts 4917 but neither
  // 004917 nor 4917x. The length is passed explicitly, so a NUL byte inside the address does not
  // end the subject.
  int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(vbuf_tostring(addr)),
                       vbuf_length(addr), 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, nullptr);
  pcre2_match_data_free(md);
  cc_log(cc, XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", "connector_formatdest", rc,
         vbuf_tostring(addr));
  // PCRE2 reports no match and matching errors alike as negative values, so an address whose match
  // fails with an error is refused too.
  return rc >= 0;
}

}  // namespace

int connector_formatsource(connectorchild_t *cc, vbuf_t *sourceaddr, int msgtype,
                           int *forced_source) {
  if (cc == nullptr || cc->connector == nullptr || sourceaddr == nullptr) return 0;
  const connector_t *c = cc->connector;
  // Held until the rewriting is done, because forced may point into the access user's own buffer.
  mutex_lock(&cc->userlock);
  const vbuf_t *forced = rule(c, kForced, kSource);
  // The user's forced source goes before the connector's; an empty one leaves the connector's in
  // force.
  if (cc->au != nullptr && vbuf_length(&cc->au->forcesourceaddr) > 0)
    forced = &cc->au->forcesourceaddr;
  // The flag is only ever set, so the caller must clear it first. A forced source configured as
  // empty still replaces the address below but does not set it.
  if (forced_source != nullptr && vbuf_length(forced) > 0) *forced_source = 1;
  connector_formataddr(c, msgtype, forced, rule(c, kDefault, kSource), sourceaddr, -1,
                       c->replacements_source_in, -1, c->regexp_sourceaddr_in);
  au_validate_source(cc->au, sourceaddr);
  mutex_unlock(&cc->userlock);
  if (connector_check_address(cc, slice_from_vbuf(sourceaddr), CONNECTOR_ADDR_SOURCE) != 0)
    return CONNECTOR_ADDR_INVALID_SOURCE;
  return 0;
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *destaddr, int msgtype) {
  if (cc == nullptr || cc->connector == nullptr || destaddr == nullptr) return 0;
  const connector_t *c = cc->connector;
  // Unmasking comes first, so that the rules, the pattern and the access check all see the plain
  // number.
  qe_unmasq(cc, destaddr);
  connector_formataddr(c, msgtype, rule(c, kForced, kDest), nullptr, destaddr, -1,
                       c->replacements_in, -1, c->regexp_destaddr_in);
  // An empty address is tested as well: with a pattern configured, even a query passes only if the
  // pattern matches empty text.
  if (c->valid_destaddr_in != nullptr && !matches_whole(cc, c->valid_destaddr_in, destaddr))
    return CONNECTOR_ADDR_INVALID_DEST;
  if (vbuf_length(destaddr) == 0 && needs_destination(msgtype)) return CONNECTOR_ADDR_INVALID_DEST;
  if (failure_blocked(destaddr)) return CONNECTOR_ADDR_INVALID_DEST;
  if (connector_check_address(cc, slice_from_vbuf(destaddr), CONNECTOR_ADDR_DEST) != 0)
    return CONNECTOR_ADDR_INVALID_DEST;
  return 0;
}

int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                    vbuf_t *destaddr) {
  if (cc == nullptr || qe == nullptr || sourceaddr == nullptr || destaddr == nullptr) return 0;
  // Both steps get the two addresses before anything is stored; a nonzero code from either leaves
  // SOURCEADDR and DESTADDR unwritten here.
  int rc = sat_restore(cc, qe, 1, sourceaddr, destaddr);
  if (rc != 0) return rc;
  rc = sat_create(cc, qe, 1, sourceaddr, destaddr);
  if (rc != 0) return rc;
  struct {
    int key;
    const vbuf_t *value;
  } const stores[] = {{OZM_KEY_SOURCEADDR, sourceaddr}, {OZM_KEY_DESTADDR, destaddr}};
  for (const auto &s : stores) {
    // Deleting on empty keeps an earlier value in the QE from outliving a rewrite to nothing.
    if (vbuf_length(s.value) > 0)
      qe_option_replace_vbuf(qe, s.key, s.value);
    else
      qe_option_delete(qe, s.key);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s saving source `%s' dest `%s'\n",
         "connector_setformattedaddresses", cc->nameno, vbuf_tostring(sourceaddr),
         vbuf_tostring(destaddr));
  return 0;
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, int sourcelen, const char *source,
                           int destlen, const char *dest, int *forced_source) {
  if (cc == nullptr || qe == nullptr) return 0;
  if (source == nullptr || sourcelen < 0) sourcelen = 0;
  if (dest == nullptr || destlen < 0) destlen = 0;
  // Stored before any check, so a refused message still carries what was received.
  if (sourcelen > 0) qe_option_replace2(qe, OZM_KEY_ORIGSOURCEADDR, source, sourcelen);
  if (destlen > 0) qe_option_replace2(qe, OZM_KEY_ORIGDESTADDR, dest, destlen);
  // The type must already be in the QE; without it the message counts as NORMAL and needs a
  // destination.
  int msgtype = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  vbuf_t src, dst;
  vbuf_init0(&src);
  vbuf_init0(&dst);
  vbuf_append2(&src, source, sourcelen);
  vbuf_append2(&dst, dest, destlen);
  // The first failure skips the later steps: a refused source gives 9 even if the destination is
  // bad too, and both buffers are still freed below.
  int rc = connector_formatsource(cc, &src, msgtype, forced_source);
  if (rc == 0) rc = connector_formatdest(cc, &dst, msgtype);
  if (rc == 0) rc = connector_setformattedaddresses(cc, qe, &src, &dst);
  vbuf_freeptr(&src);
  vbuf_freeptr(&dst);
  return rc;
}
