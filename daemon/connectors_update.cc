// Connector creation from a configuration, with the plug-ins and SAT pools it depends on, at
// start-up and on every refresh. With DBCONFIG the configuration tables are exported into a new
// directory first and read into the configuration; when that directory cannot be read or its
// connectors cannot be created, the last directory that worked is read instead ("lastok").
//
// Main thread (or the thread of the refresh), with the connector instances not running or paused.
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "config/dynconf3.h"
#include "connector/config/creation.h"
#include "daemon/startup.h"
#include "message/sql/dbconfig.h"
#include "plugin/plugintype.h"
#include "services/sat.h"

int default_charcode_text = 0;
int enable_oauth = 0;
int connector_log_names = 0;

namespace {

// The DBCONFIG road: the newest export, else the last good one.
int update_from_tables(dynconf3_t *conf, int update, int testonly, int init_db) {
  static const char fn[] = "update_connectors";
  xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", fn);
  vbuf_t name;
  vbuf_init0(&name);
  int rc = dynconf_load_from_db(&name);
  if (rc != 0) {
    vbuf_freeptr(&name);
    return rc;
  }
  rc = dynconf_read_dbconfig(conf, &name);
  if (rc == 0) rc = update_connectors_and_deps(conf, update, testonly, init_db);
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: the configuration tables did not apply (%d), using the last good ones\n",
         fn, rc);
    dynconf_remove_current();
    rc = dynconf_read_dbconfig(conf, nullptr);
    if (rc == 0) rc = update_connectors_and_deps(conf, update, testonly, init_db);
  } else if (vbuf_length(&name) > 0) {
    dynconf_update_lastok(&name);
    dynconf3_update_dbconfig(conf, &name);
  }
  vbuf_freeptr(&name);
  return rc;
}

}  // namespace

int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db) {
  default_charcode_text =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, 0));
  xlog(XLOG_DEBUG, "%s: using internal charcode %d (%s)\n", "update_connectors",
       default_charcode_text, charset_name(default_charcode_text));
  enable_oauth = dynconf3_get_long_value(conf, CONF_ENABLE_OAUTH, 0) > 0;
  connector_log_names = dynconf3_get_long_value(conf, CONF_CONNECTORLOG_NAMES, 0) > 0;
  if (dynconf3_get_long_value(conf, CONF_DBCONFIG, 0) == 0)
    return update_connectors_and_deps(conf, update, testonly, init_db);
  return update_from_tables(conf, update, testonly, init_db);
}

int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db) {
  if (plugin_createall(conf) == -1) {
    xlog(XLOG_CRITICAL, "kivd: Not able to load plugin libraries.\n");
    return 14;
  }
  if (plugins_start(conf) != 0) {
    xlog(XLOG_CRITICAL, "kivd: Not able to start plugin libraries, exiting.\n");
    return 1;
  }
  if (satpool_createall(conf, init_db) == -1) {
    xlog(XLOG_CRITICAL, "kivd: Not able to create satpools.\n");
    return 14;
  }
  return connector_createall(conf, update, testonly);
}
