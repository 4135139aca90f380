// PLUGIN and URLHANDLER values of a connector: the plug-ins it calls (each with an optional
// argument) and the URL handlers of an HTTP connector (a URL prefix served by a function of a
// library or of an external-engine script).
//
// Runs on the configuration thread. The usage records and handler configurations made here
// belong to the caller; the plug-in configurations the usages point to belong to the plug-in
// table.
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "config/dynconf3.h"
#include "connector/config/parse_int.h"
#include "connector/config/creation.h"
#include "plugin/plugintype.h"

namespace {

// The plug-in function run before a received message is routed.
constexpr int kPluginBeforeRoute = 6;

void free_usage(void *item) { pluginusage_xfree(static_cast<pluginusage_t *>(item)); }
void free_pluginconfig(void *item) {
  http_pluginconfig_free(static_cast<http_pluginconfig_t *>(item));
}

bool ends_with(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

// ---- plug-ins ----

void connector_loadplugin(slice_t item, pluginloadarg_t *arg) {
  if (arg == nullptr) return;
  std::string text(item.ptr != nullptr ? item.ptr : "", item.len);
  size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  const char *cname = arg->connector != nullptr ? arg->connector->name : "";
  http_pluginconfig_t *plugin = plugin_find(name.c_str());
  if (plugin == nullptr) {
    connector_parse_log(arg->connector, XLOG_ERROR, "%s: Connector %s can't load plugin %s\n",
                        "connector_loadplugin", cname, name.c_str());
    arg->fail = 1;
    return;
  }
  if (pluginconfig_have(plugin, kPluginBeforeRoute)) arg->flags |= 1;
  pluginusage_t *usage = pluginusage_create();
  usage->pluginconfig = plugin;
  if (colon != std::string::npos) {
    std::string argument = text.substr(colon + 1);
    vbuf_append(&usage->arg, argument.c_str());
    connector_parse_log(arg->connector, XLOG_DEBUG,
                        "%s: Connector `%s' uses plugin `%s' with arg `%s'\n",
                        "connector_loadplugin", cname, name.c_str(), argument.c_str());
  } else {
    connector_parse_log(arg->connector, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n",
                        "connector_loadplugin", cname, name.c_str());
  }
  if (arg->list == nullptr) arg->list = pbuf_create(8, 8, free_usage);
  pbuf_append(arg->list, usage);
}

void connector_loadpluginlist(const vbuf_t *value, pluginloadarg_t *arg) {
  const char *p = vbuf_notnull(value);
  const char *end = p + vbuf_length(value);
  while (p < end) {
    const char *comma = static_cast<const char *>(memchr(p, ',', end - p));
    const char *stop = comma != nullptr ? comma : end;
    // Items are taken as written; only an empty one (",,", a trailing comma) names nothing.
    if (stop > p) connector_loadplugin(slice_t{static_cast<uint32_t>(stop - p), p}, arg);
    p = stop + 1;
  }
}

pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags) {
  pluginloadarg_t arg{};
  arg.connector = connector;
  for (int i = 0; i < pbuf_size(values); i++)
    connector_loadpluginlist(static_cast<const vbuf_t *>(pbuf_getat(values, i)), &arg);
  if (flags != nullptr) *flags = arg.flags;
  if (arg.fail) pbuf_free_ptr(&arg.list);
  return arg.list;
}

// ---- URL handlers ----

http_pluginconfig_t *connector_parse_urlhandler(const vbuf_t *value) {
  const char *text = vbuf_notnull(value);
  regexp_matcher_t matcher;
  if (matcher_init_regexp(&matcher, "([^:\\s]+):([^:\\s]+)(?::([^:\\s]+))?") != 0) return nullptr;
  int n = matcher_match(&matcher, text);
  std::string prefix = n > 1 ? matcher_result(&matcher, 1) : "";
  std::string dllname = n > 2 ? matcher_result(&matcher, 2) : "";
  std::string func = n > 3 ? matcher_result(&matcher, 3) : "";
  matcher_destroy(&matcher);
  xlog(XLOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n",
       "connector_parse_urlhandler", n, prefix.c_str(), dllname.c_str(), func.c_str());

  http_pluginconfig_t *config = http_pluginconfig_create();
  if (n < 3) {
    // Not "prefix:library[:function]": a handler that cannot serve anything.
    xlog(XLOG_ERROR, "%s: URLHANDLER `%s' is not prefix:library[:function]\n",
         "connector_parse_urlhandler", text);
    config->flags |= 1;
    return config;
  }
  connector_parse_kivpath(dllname.c_str(), &config->library);
  vbuf_append(&config->function, func.c_str());
  vbuf_append(&config->prefix, prefix.c_str());
  if (ends_with(dllname, ".pl")) {
    vbuf_t server;
    vbuf_init0(&server);
    // PERL_SERVER of the configuration being applied; outside a run, the current one.
    if (const dynconf3_t *conf = connector_library_getconf())
      dynconf3_get_vbuf(conf, CONF_PERL_SERVER, &server);
    else
      dynconf3_get_current_vbuf(CONF_PERL_SERVER, &server);
    if (vbuf_length(&server) > 0) {
      // Served by the external engine that PERL_SERVER names (it reads that key itself).
      config->language = 3;
    } else {
      xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
           "connector_parse_urlhandler", vbuf_notnull(&config->library));
      config->flags |= 1;
    }
    vbuf_freeptr(&server);
  } else if (!http_pluginconfig_open(config)) {
    config->flags |= 1;
  }
  return config;
}

pbuf_t *connector_parse_urlhandlers(pbuf_t *values) {
  pbuf_t *configs = pbuf_create(8, 8, free_pluginconfig);
  for (int i = 0; i < pbuf_size(values); i++) {
    const vbuf_t *value = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    if (value == nullptr) continue;
    if (http_pluginconfig_t *config = connector_parse_urlhandler(value)) pbuf_append(configs, config);
  }
  return configs;
}
