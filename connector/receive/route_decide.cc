// The routing decision: which connector a received message goes to, by a fixed precedence (the
// delivery-report routes, a throttle's reroute, the concatenated-message memory, the route
// plug-ins, the message's ROUTE, the user's route, the routing files and the connector's own
// route). A name in any of these places is a connector or a connector group.
//
// The general routing file is set by each configuration run; it is read under its own lock (the
// file itself is shared and guarded by the routing module).
#include <mutex>
#include <string>

#include "config/confname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/connectorgroup.h"
#include "connector/core/options.h"
#include "connector/receive/route.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "policy/routelist.h"
#include "services/cmr.h"

namespace {

const char fn[] = "connector_xroute2";

std::mutex general_routelist_lock;
routelist_t *general_routelist = nullptr;

routelist_t *get_general_routelist() {
  std::lock_guard<std::mutex> hold(general_routelist_lock);
  return general_routelist;
}

std::string to_string(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

const char *name_or_not_found(const connector_t *c) {
  return c != nullptr ? c->name : "'not found'";
}

// One routing call: the instance, the message and what the steps share.
struct routing_t {
  connectorchild_t *cc;
  connector_t *in;
  QE *qe;
  int *err;
  bool record = true;  // the concatenated-message memory did not choose

  const char *nameno() const { return cc->nameno != nullptr ? cc->nameno : in->name; }
  // The connector or group member a route name stands for (clears preferred routes and GROUP).
  connector_t *resolve(const std::string &name) {
    return connector_get_routing_target(slice_t{(uint32_t)name.size(), name.c_str()}, qe, err);
  }
  connector_t *remember(connector_t *chosen) {
    if (record) cmr_add(qe, in, chosen);
    return chosen;
  }
  // Resolve a name taken from the message or the user, log the choice and remember it.
  connector_t *by_name(const std::string &name, const char *what) {
    connector_t *c = resolve(name);
    cc_log(cc, XLOG_DEBUG2, "%s: %s %s, out=%s\n", fn, nameno(), what, name_or_not_found(c));
    return remember(c);
  }
};

bool is_multipart(const QE *qe) { return qe->udh != nullptr && qe->udh->concatmax > 1; }

connector_t *route_dlr(routing_t &r) {
  const char *reason = "";
  std::string route = to_string(connector_get_dlr_route(r.in, r.qe, &reason));
  if (route.empty()) {
    cc_log(r.cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s unroutable dlr\n", fn, r.nameno());
    return nullptr;
  }
  connector_t *c = r.resolve(route);
  cc_log(r.cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr routed to %s, %s\n", fn, r.nameno(),
         route.c_str(), reason);
  return c;
}

connector_t *route_by_plugin(routing_t &r, bool *decided) {
  vbuf_t route;
  vbuf_init0(&route);
  int code = connector_plugin_route(r.cc, r.qe, &route);
  std::string name(vbuf_length(&route) > 0 ? vbuf_tostring(&route) : "");
  vbuf_freeptr(&route);
  *decided = true;
  if (code != 0) {
    cc_log(r.cc, XLOG_WARNING, "%s: %s plugin rejected the message with error code %d\n", fn,
           r.nameno(), code);
    if (r.err != nullptr) *r.err = code;
    return nullptr;
  }
  if (name.empty()) {
    *decided = false;
    return nullptr;
  }
  connector_t *c = r.resolve(name);
  if (c != nullptr)
    cc_log(r.cc, XLOG_DEBUG2, "%s: %s plugin routed to %s\n", fn, r.nameno(), name.c_str());
  else
    cc_log(r.cc, XLOG_WARNING, "%s: %s plugin routed to %s, which doesn't exist\n", fn,
           r.nameno(), name.c_str());
  return r.remember(c);
}

connector_t *route_by_files(routing_t &r, int use_connector_route) {
  routelist_t *list = get_general_routelist();
  if (r.in->routelist != nullptr) {
    list = r.in->routelist;
    cc_log(r.cc, XLOG_DEBUG2, "%s: %s using connector routelist\n", fn, r.nameno());
  }
  std::string userlist = to_string(qe_option_get_slice(r.qe, OZM_KEY_AUROUTELIST));
  if (!userlist.empty()) {
    routelist_t *ulist =
        routelist_load(nullptr, slice_t{(uint32_t)userlist.size(), userlist.c_str()});
    routelist_loadall();
    return routelist_route(r.cc, ulist, r.qe, r.err);
  }
  if (use_connector_route) {
    std::string own = to_string(connector_option_get_slice(r.in, OZM_KEY_ROUTE));
    if (!own.empty()) return r.by_name(own, "route for connector");
  }
  return routelist_route(r.cc, list, r.qe, r.err);
}

}  // namespace

connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int use_connector_route, int *err) {
  if (err != nullptr) *err = 0;
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return nullptr;
  routing_t r{cc, cc->connector, qe, err};

  if (qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_DLR) return route_dlr(r);

  // Only a non-empty reroute target counts: an empty one would send every message nowhere.
  std::string throttled = to_string(qe_option_get_slice(qe, OZM_KEY_THROTTLING_ROUTE));
  if (!throttled.empty()) {
    connector_t *c = r.resolve(throttled);
    cc_log(cc, XLOG_DEBUG2, "%s: %s routed by throttling, out=%s\n", fn, r.nameno(),
           name_or_not_found(c));
    cmr_add(qe, r.in, c);
    return c;
  }

  cc_set_au_routes(cc, qe);

  if ((connector_getflags(r.in, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_CMR) && is_multipart(qe)) {
    connector_t *remembered = cmr_route(cc, qe);
    if (remembered != nullptr) {
      qe_option_replace(qe, OZM_KEY_ROUTE, remembered->name);
      cc_log(cc, XLOG_DEBUG2, "%s: %s cmr active, out=%s\n", fn, r.nameno(), remembered->name);
      r.record = false;
    }
  }

  bool decided = false;
  connector_t *c = route_by_plugin(r, &decided);
  if (decided) return c;

  std::string route = to_string(qe_option_get_slice(qe, OZM_KEY_ROUTE));
  if (!route.empty()) return r.by_name(route, "route on message");

  std::string auroute = to_string(qe_option_get_slice(qe, OZM_KEY_AUROUTE));
  if (!auroute.empty()) return r.by_name(auroute, "route for user");

  return route_by_files(r, use_connector_route);
}

void connector_route_configure(const dynconf3_t *dc3) {
  vbuf_t file;
  vbuf_init0(&file);
  if (dc3 != nullptr) dynconf3_get_vbuf(dc3, CONF_ROUTING, &file);
  {
    std::lock_guard<std::mutex> hold(general_routelist_lock);
    general_routelist = vbuf_length(&file) > 0
                            ? routelist_load(general_routelist,
                                             slice_t{(uint32_t)vbuf_length(&file),
                                                     vbuf_tostring(&file)})
                            : nullptr;
  }
  vbuf_freeptr(&file);
  long max = dc3 != nullptr ? dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE, -1) : -1;
  long soft = dc3 != nullptr ? dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE_SOFT, -1) : -1;
  connector_totalqueuesize_setlimits((int)max, (int)soft);
}
