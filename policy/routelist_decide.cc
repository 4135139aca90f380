// The routing decision over one pinned snapshot: the scan, the target by the kind of hit and the
// keyword session, the connector choice, and applying the target to the message.
#include "base/log.h"
#include "connector/connector.h"
#include "message/record/recordtypes.h"
#include "policy/routelist.h"
#include "policy/routelist_int.h"
#include "services/cmr.h"
#include "services/kwsession.h"

namespace {

const char *const kFn = "routelist_route";

// Gives an empty string for a null connector or name, since the log calls print it with %s.
const char *nameno(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

void debug(const connectorchild_t *cc, const char *what) {
  if (thread_loglevel >= XLOG_DEBUG) xlog(XLOG_DEBUG, "%s: %s %s\n", kFn, nameno(cc), what);
}

}  // namespace

// A null or empty snapshot or a null message returns null before any match state exists. *err is
// never cleared here, so the caller has to set it beforehand. A nonzero linear makes the scan test
// the lines one by one without the index.
connector_t *routelist_decide(connectorchild_t *cc, const routelist_snapshot *snap, QE *qe,
                              int *err, int linear) {
  if (snap == nullptr || snap->entries.empty() || qe == nullptr) return nullptr;
  rle_matcharg_t m;
  // From here on there is no early return: every path has to reach rle_matcharg_done at the end.
  rle_matcharg_init(&m, cc, qe);
  if (thread_loglevel >= XLOG_DEBUG)
    xlog(XLOG_DEBUG, "%s: %s in=%.*s n=%d\n", kFn, nameno(cc), static_cast<int>(m.inconnector.len),
         m.inconnector.ptr != nullptr ? m.inconnector.ptr : "", static_cast<int>(snap->entries.size()));
  routelist_scan(snap, &m, linear);

  routetarget_t *target = nullptr;
  bool renew_session = false;
  const routelistentry_t *kwline = nullptr;  // a keyword hit that may open a session
  // A plug-in hit counts only with a non-empty route text. The order of the branches is the
  // precedence: a running session yields to a prefix or keyword hit but wins over a weak keyword,
  // '*' or a connector match.
  if (m.pluginrle != nullptr && vbuf_length(&m.plugin_route) > 0) {
    target = m.pluginrle->target;
    debug(cc, "route from a plugin");
  } else if (m.prefixrle != nullptr) {
    target = m.prefixrle->target;
    debug(cc, "matching prefix");
  } else if (m.kwrle != nullptr) {
    kwline = m.kwrle;
    debug(cc, "matching keyword");
  } else if (m.kwsession != nullptr) {
    target = m.kwsession->target;
    renew_session = true;
    debug(cc, "matching session");
  } else if (m.kwrle_weak != nullptr) {
    kwline = m.kwrle_weak;
    debug(cc, "matching weak keyword");
  } else if (m.starrle != nullptr) {
    target = m.starrle->target;
    debug(cc, "match '*'");
  } else if (m.connrle != nullptr) {
    target = m.connrle->target;
    debug(cc, "matching connector");
  } else {
    debug(cc, "no match");
  }
  if (kwline != nullptr) {
    target = kwline->target;
    // The session is opened before a connector is chosen, so it exists even if the choice then
    // yields none. A lifetime of 0 opens no session.
    if (kwline->filter->kwsessionlifetime > 0)
      kwsession_add(m.sourceaddr, m.destaddr, target, kwline->filter->kwsessionlifetime);
  }

  connector_t *chosen = nullptr;
  const routetarget_names_t *names = routetarget_names();
  if (m.ozm_error != 0) {
    if (err != nullptr) *err = m.ozm_error;
  } else if (target != nullptr) {
    // The plug-in may name the connector itself; if that name is not found, the line's own target
    // decides through rle_getnext.
    if (vbuf_length(&m.plugin_route) > 0 && m.pluginrle != nullptr && names->find_connector != nullptr)
      chosen = names->find_connector(slice_from_vbuf(&m.plugin_route));
    // A target without connectors or group routes nothing.
    if (chosen == nullptr && !routetarget_isempty(target)) chosen = rle_getnext(cc, target, qe, err);
  }
  if (chosen != nullptr) {
    if (thread_loglevel >= XLOG_DEBUG) {
      slice_t name = names->connector_name != nullptr ? names->connector_name(chosen) : slice_t{0, ""};
      xlog(XLOG_DEBUG, "%s: %s routing to %.*s\n", kFn, nameno(cc), static_cast<int>(name.len),
           name.ptr != nullptr ? name.ptr : "");
    }
    routelist_apply_target(cc, qe, target);
    cmr_add(qe, cc != nullptr ? cc->connector : nullptr, chosen);
  }
  // Done last because target may belong to the session. The pointer is cleared so that
  // rle_matcharg_done does not give the session back again.
  if (renew_session) {
    kwsession_update(m.kwsession);  // the renewal gives the session back
    m.kwsession = nullptr;
  }
  rle_matcharg_done(&m);
  return chosen;
}
