// The per-line test of a routing decision: the state filled from the message, the keyword test,
// the prefix and in-connector checks, condition lines and routing plug-ins.
//
// A test reads the line without a lock (the snapshot is immutable) and allocates nothing but the
// route text a plug-in returns.
#include <string.h>

#include "base/log.h"
#include "base/text/wildcard.h"
#include "base/containers/xmalloc.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "plugin/plugintype.h"
#include "policy/filterlist.h"
#include "policy/routelist_int.h"
#include "policy/routelist_prefix.h"
#include "services/kwsession.h"

namespace {

constexpr int kPluginRoute = 5;  // the plug-in function that routes

bool slice_is(slice_t s, const char *text) { return s.len == strlen(text) && memcmp(s.ptr, text, s.len) == 0; }

// Call a plug-in line's plug-in on the message; its error code, or 0 with the route text kept.
int call_plugin(rle_matcharg_t *m, const routelistentry_t *rle) {
  auto *request = static_cast<pluginrequest_t *>(log_malloc(sizeof(pluginrequest_t), "routelist_route"));
  pluginrequest_init(request, kPluginRoute);
  request->cc = m->cc;
  request->qe = m->qe;
  vbuf_appendbuf(&request->ccarg, &rle->plugin->arg);
  pluginresponse_t *response = nullptr;
  int result = plugin_call(rle->plugin->pluginconfig, request, &response);
  vbuf_set_slice(&m->plugin_route,
                 response != nullptr ? slice_from_vbuf(&response->route) : slice_t{0, ""});
  xlog(XLOG_DEBUG2, "%s: plugin returned %d and route `%s'\n", "routelist_route", result,
       vbuf_notnull(&m->plugin_route));
  if (result != 0 && response != nullptr && response->errorcode != 0) result = response->errorcode;
  pluginresponse_free(response);
  return result;
}

// The keyword rules of a line whose prefix or in-connector matched: the hit, a pass (a keyword
// session keeps "*" lines away), or RLE_STOP standing for a failed keyword test.
rle_hit_t keyword_rules(rle_matcharg_t *m, const routelistentry_t *rle) {
  if (!m->kwsession_checked) {
    m->kwsession_checked = 1;
    m->kwsession = kwsession_find(m->sourceaddr, m->destaddr);
  }
  bool star = slice_is(slice_from_vbuf(&rle->filter->kw), "*");
  if (m->kwsession != nullptr && star) return RLE_PASS;
  if (!routelist_keywordok(rle, m)) return RLE_STOP;
  if (star) return RLE_HIT_STAR;
  return (rle->filter->flags & ROUTEFILTER_WEAKKEYWORD) ? RLE_HIT_WEAK : RLE_HIT_KEYWORD;
}

bool in_matches(const routelistentry_t *rle, slice_t in) {
  if (rle->in_re != nullptr) return routelist_rematch(rle->in_re, in);
  return slice_equal(slice_from_vbuf(&rle->in), in);
}

}  // namespace

void rle_matcharg_init(rle_matcharg_t *m, connectorchild_t *cc, QE *qe) {
  *m = rle_matcharg_t{};
  m->cc = cc;
  m->qe = qe;
  m->sourceaddr = qe_option_get_slice(qe, OZM_KEY_SOURCEADDR);
  m->destaddr = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
  m->inconnector = qe_option_get_slice(qe, OZM_KEY_CONNECTOR);
  vbuf_init0(&m->plugin_route);
}

void rle_matcharg_done(rle_matcharg_t *m) {
  kwsession_release(m->kwsession);
  m->kwsession = nullptr;
  vbuf_freeptr(&m->plugin_route);
}

int routelist_keywordok(const routelistentry_t *rle, rle_matcharg_t *m) {
  const routefilter_t *f = rle->filter;
  slice_t kw = slice_from_vbuf(&f->kw);
  if (kw.len == 0) return 1;
  slice_t dest = slice_from_vbuf(&f->kwdestaddr);
  if (dest.len == 0) return 0;
  if (!slice_is(kw, "*")) {
    if (!(m->fetched & RLE_FETCHED_KEYWORD)) {
      m->keyword = qe_option_get_slice(m->qe, OZM_KEY_KEYWORD);
      m->fetched |= RLE_FETCHED_KEYWORD;
    }
    if (m->keyword.len == 0 || m->keyword.len < kw.len) return 0;
    if (!routelist_caseeq(m->keyword.ptr, kw.ptr, kw.len)) return 0;
  }
  if (!slice_is(dest, "*")) {
    // The address texts of a message end in a NUL; any other slice is not an address.
    if (m->destaddr.len == 0 || m->destaddr.ptr[m->destaddr.len] != '\0') return 0;
    if (!xstr_wildcardmatch(vbuf_tostring(&f->kwdestaddr), m->destaddr.ptr)) return 0;
  }
  return 1;
}

rle_hit_t rle_testline(rle_matcharg_t *m, const routelistentry_t *rle) {
  if (m->ozm_error != 0) return RLE_STOP;
  if (rle->flags & ROUTELISTENTRY_DISABLED) return RLE_PASS;
  const routefilter_t *f = rle->filter;
  bool has_in = vbuf_length(&rle->in) > 0;
  if (has_in && m->inconnector.len > 0 && !in_matches(rle, m->inconnector)) return RLE_PASS;
  if (vbuf_length(&f->destnetwork) > 0) {
    if (!(m->fetched & RLE_FETCHED_DESTNETWORK)) {
      m->destnetwork = qe_option_get_slice(m->qe, OZM_KEY_DESTNETWORK);
      m->fetched |= RLE_FETCHED_DESTNETWORK;
    }
    if (!slice_equal(slice_from_vbuf(&f->destnetwork), m->destnetwork)) return RLE_PASS;
  }
  if (f->conditions != nullptr && conditions_match(f->conditions, m->qe)) return RLE_HIT_PREFIX;
  if (rle->plugin != nullptr) {
    int rc = call_plugin(m, rle);
    if (rc != 0) {
      m->ozm_error = rc;
      return RLE_STOP;
    }
    return vbuf_length(&m->plugin_route) > 0 ? RLE_HIT_PLUGIN : RLE_PASS;
  }
  bool has_kw = vbuf_length(&f->kw) > 0;
  for (int k = 0; k < pbuf_size(&rle->prefixes); k++) {
    if (!routeprefix_test(static_cast<const routeprefix_t *>(pbuf_getat(&rle->prefixes, k)), m))
      continue;
    if (!has_kw) return RLE_HIT_PREFIX;
    rle_hit_t hit = keyword_rules(m, rle);
    if (hit != RLE_STOP) return hit;
    break;
  }
  if (!has_in || m->inconnector.len == 0) return RLE_PASS;
  if (!has_kw) return RLE_HIT_CONN;
  rle_hit_t hit = keyword_rules(m, rle);
  return hit == RLE_STOP ? RLE_PASS : hit;
}
