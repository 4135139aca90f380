// logwalk: the configured names whose log files rotate with the global period, found by walking
// the plug-in table, the database profiles and the throttle definitions.
//
// Runs under the log lock: the walks called here take at most their own short locks and never
// log, so the lock order stays log lock first.
#include <string>

#include "base/log/logqueue.h"
#include "message/db.h"
#include "message/sql/dbtype.h"
#include "plugin/plugintype.h"
#include "policy/throttling.h"

namespace {

struct walk_t {
  log_rotate_visit_t visit;
  void *arg;
};

void visit_vbuf(const walk_t *walk, int facility, const vbuf_t *name) {
  if (vbuf_length(name) == 0) return;
  std::string text(vbuf_notnull(name), vbuf_length(name));
  walk->visit(facility, text.c_str(), walk->arg);
}

void visit_plugin(const http_pluginconfig_t *plugin, void *arg) {
  if (!plugin || !plugin->queue) return;
  const walk_t *walk = static_cast<const walk_t *>(arg);
  for (int facility : {XLOG_FAC_PLUGIN, XLOG_FAC_EEI, XLOG_FAC_HTTP})
    visit_vbuf(walk, facility, &plugin->queue->name);
}

void visit_profile(dbprofile_t *profile, void *arg) {
  if (profile) visit_vbuf(static_cast<const walk_t *>(arg), XLOG_FAC_DB, &profile->name);
}

void visit_throttle(const throttling_config_t *config, void *arg) {
  if (config) visit_vbuf(static_cast<const walk_t *>(arg), XLOG_FAC_THROTTLE, &config->name);
}

}  // namespace

void log_walk_configured(log_rotate_visit_t visit, void *arg) {
  if (!visit) return;
  walk_t walk = {visit, arg};
  plugin_foreach_ro(visit_plugin, &walk);
  db_foreachprofile(visit_profile, &walk);
  throttling_foreach(visit_throttle, &walk);
}
