// The calls of a connector's plug-ins at fixed points of the message road: before receive, route,
// before send, after send, before and after a delivery report. The before-receive call first takes
// off what a peer may not set (connector_drop_peer_options), so the plug-ins may set it.
//
// The plug-ins of a connector are called in configuration order; the first that answers non-zero
// ends the chain (connector_plugincall skips the rest), and a route one plug-in gave is carried
// into the next request. Everything runs on the calling thread.
#include <string>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/queuetype.h"
#include "plugin/plugintype.h"

namespace {

bool has_plugins(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr && cc->connector->plugins != nullptr &&
         pbuf_size(cc->connector->plugins) > 0;
}

const char *nameno(const connectorchild_t *cc) {
  return cc->nameno != nullptr ? cc->nameno : cc->connector->name;
}

// What a call puts into the request beside the function, the instance and the message.
struct callextra_t {
  int status = 0;
  const char *text = nullptr;
  const dlrinfo_t *dlrinfo = nullptr;
};

// Run one usage (or, with usage null, every plug-in of the connector) for the function. With
// responsep the last answer is handed back (with an earlier plug-in's route when it gave none).
int run(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
        pluginresponse_t **responsep, const callextra_t &extra) {
  pluginresponse_t *local = nullptr;
  pluginarg_t arg;
  pluginarg_init(&arg, function, cc);
  arg.request.qe = qe;
  arg.request.result = extra.status;
  if (extra.text != nullptr) vbuf_append(&arg.request.vbuf, extra.text);
  arg.request.dlrinfo = const_cast<dlrinfo_t *>(extra.dlrinfo);
  arg.responsep = responsep != nullptr ? responsep : &local;

  if (usage != nullptr) {
    connector_plugincall(usage, &arg);
  } else {
    pbuf_t *plugins = cc->connector->plugins;
    for (int i = 0; i < pbuf_size(plugins); i++)
      connector_plugincall(static_cast<pluginusage_t *>(pbuf_getat(plugins, i)), &arg);
  }

  pluginresponse_t *last = *arg.responsep;
  if (responsep != nullptr && last != nullptr && vbuf_length(&last->route) == 0 &&
      vbuf_length(&arg.route) > 0)
    vbuf_set_slice(&last->route, slice_from_vbuf(&arg.route));
  pluginresponse_free(local);
  const int ret = arg.ret;
  pluginarg_destroy(&arg);
  return ret;
}

}  // namespace

int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep) {
  // What the peer may not set goes before the first plug-in sees the message.
  if (function == CONNECTOR_PLUGIN_BEFORE_RECEIVE) connector_drop_peer_options(cc, qe);
  if (!has_plugins(cc)) return 0;
  return run(cc, nullptr, function, qe, responsep, callextra_t{});
}

int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **responsep) {
  if (cc == nullptr || usage == nullptr) return 0;
  return run(cc, usage, function, qe, responsep, callextra_t{});
}

int connector_plugin_route(connectorchild_t *cc, QE *qe, vbuf_t *route) {
  if (route != nullptr) vbuf_set_slice(route, slice_t{0, ""});
  if (!has_plugins(cc)) return 0;
  pluginresponse_t *response = nullptr;
  const int result = connector_plugin(cc, CONNECTOR_PLUGIN_ROUTE, qe, &response);
  if (response != nullptr && result != 0 && response->errorcode != 0) {
    const int code = response->errorcode;
    pluginresponse_free(response);
    return code;
  }
  if (response != nullptr && route != nullptr)
    vbuf_set_slice(route, slice_from_vbuf(&response->route));
  cc_log(cc, XLOG_DEBUG2, "%s: %s return %d, outconnector `%s'\n", "connector_plugin_route",
         nameno(cc), result, response != nullptr ? vbuf_notnull(&response->route) : "");
  pluginresponse_free(response);
  return 0;
}

int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errortext) {
  if (errortext != nullptr) vbuf_set_slice(errortext, slice_t{0, ""});
  if (!has_plugins(cc)) return 0;
  pluginresponse_t *response = nullptr;
  int result = connector_plugin(cc, CONNECTOR_PLUGIN_BEFORE_SEND, qe, &response);
  if (result != 0 && response != nullptr && response->errorcode != 0) {
    result = response->errorcode;
    if (errortext != nullptr) vbuf_set_slice(errortext, slice_from_vbuf(&response->errormessage));
  }
  pluginresponse_free(response);
  return result;
}

int connector_plugin_before_send2(connectorchild_t *cc, QE *qe) {
  vbuf_t text;
  vbuf_init0(&text);
  const int result = connector_plugin_before_send(cc, qe, &text);
  if (result != 0)
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, result,
                                 vbuf_length(&text) > 0 ? vbuf_tostring(&text) : nullptr);
  vbuf_freeptr(&text);
  return result;
}

void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text) {
  if (!has_plugins(cc)) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter function %d qe %s status %d\n", "connector_plugin_result",
         nameno(cc), function, qe != nullptr ? qe_id_s(qe) : "", status);
  callextra_t extra;
  extra.status = status;
  extra.text = text;
  run(cc, nullptr, function, qe, nullptr, extra);
}

void connector_plugin_dlr(connectorchild_t *cc, int function, const dlrinfo_t *info) {
  if (!has_plugins(cc)) return;
  callextra_t extra;
  extra.dlrinfo = info;
  run(cc, nullptr, function, nullptr, nullptr, extra);
}
