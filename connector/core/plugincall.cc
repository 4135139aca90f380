// One plug-in call made by connector code over a connector's plug-in list: the first non-zero
// answer stops the chain, and the route and route data one plug-in returns are handed to the
// next. The record belongs to the calling thread.
#include <string.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/msgbody.h"

namespace {

constexpr const char *kFunc = "connector_plugincall";

// The name used in the log entry: that of the plug-in's queue when it has one, else the library.
const char *plugin_name(const http_pluginconfig_t *plugin) {
  if (plugin->queue != nullptr && vbuf_length(&plugin->queue->name) > 0)
    return vbuf_tostring(&plugin->queue->name);
  return vbuf_notnull(&plugin->library);
}

void copy_into(vbuf_t *dest, const vbuf_t *src) {
  vbuf_set_slice(dest, slice_from_vbuf(src));
}

}  // namespace

// The memset has to come first, since it would wipe the buffers and request set up after it. It
// also leaves ret at 0, which connector_plugincall needs to run at all, and responsep null until
// the caller sets it.
void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc) {
  if (arg == nullptr) return;
  memset(arg, 0, sizeof(*arg));
  vbuf_init0(&arg->route);
  vbuf_init0(&arg->route_data);
  pluginrequest_init(&arg->request, function);
  arg->request.cc = cc;
}

// Frees what the record holds but leaves the response behind responsep alone, as well as the
// record itself.
void pluginarg_destroy(pluginarg_t *arg) {
  if (arg == nullptr) return;
  vbuf_freeptr(&arg->route);
  vbuf_freeptr(&arg->route_data);
  pluginrequest_clear(&arg->request);
}

// Called once per plug-in with the same arg, which carries the state of the chain. If the first
// plug-in answers 0 with route "a", the second gets "a" in its request; if that one answers 5,
// later calls return at the first test and ret stays 5.
void connector_plugincall(pluginusage_t *usage, pluginarg_t *arg) {
  if (usage == nullptr || arg == nullptr || arg->ret != 0) return;
  http_pluginconfig_t *plugin = usage->pluginconfig;
  if (plugin == nullptr || !pluginconfig_have(plugin, arg->request.function)) return;
  connectorchild_t *cc = arg->request.cc;
  const char *nameno = cc != nullptr ? cc->nameno : "";
  // The previous plug-in's response goes only now, after the tests above, so a plug-in that is
  // skipped leaves it in place. Its route and route data were already copied into arg.
  if (arg->responsep != nullptr) pluginresponse_free_ptr(arg->responsep);

  // Each plug-in gets its own copy, so the argument appended below does not pile up in
  // arg->request from one call to the next.
  pluginrequest_t *request = pluginrequest_dup(&arg->request);
  if (request == nullptr) return;
  vbuf_appendbuf(&request->ccarg, &usage->arg);
  if (vbuf_length(&arg->route) > 0) {
    cc_log(cc, XLOG_FAC_PLUGIN | XLOG_DEBUG2, "%s: %s copy saved route '%s' to the request\n",
           kFunc, nameno, vbuf_tostring(&arg->route));
    copy_into(&request->route, &arg->route);
  }
  if (vbuf_length(&arg->route_data) > 0) {
    cc_log(cc, XLOG_FAC_PLUGIN | XLOG_DEBUG2, "%s: %s send previously set route_data `%s'\n",
           kFunc, nameno, vbuf_tostring(&arg->route_data));
    copy_into(&request->route_data, &arg->route_data);
  }

  arg->ret = plugin_call(plugin, request, arg->responsep);

  pluginresponse_t *response = arg->responsep != nullptr ? *arg->responsep : nullptr;
  // Done whatever ret is, so the route of the plug-in that stopped the chain is in arg too.
  if (response != nullptr) {
    if (vbuf_length(&response->route) > 0) {
      cc_log(cc, XLOG_FAC_PLUGIN | XLOG_DEBUG2, "%s: %s saving response route '%s'\n", kFunc,
             nameno, vbuf_tostring(&response->route));
      copy_into(&arg->route, &response->route);
    }
    if (vbuf_length(&response->route_data) > 0) {
      cc_log(cc, XLOG_FAC_PLUGIN | XLOG_DEBUG2, "%s: %s save route_data `%s'\n", kFunc, nameno,
             vbuf_tostring(&response->route_data));
      copy_into(&arg->route_data, &response->route_data);
    }
  }
  if (arg->responsep != nullptr && cc != nullptr && arg->ret != 0)
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, arg->request.qe,
                     logdata_create2(0, arg->ret, plugin_name(plugin)));
}
