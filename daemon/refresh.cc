// Configuration refresh and reload: a new configuration built from server.cfg and the environment
// is applied to the running daemon, closing and re-creating every connector (refresh) or keeping
// open connections (reload), and made current only when it applied.
//
// One refresh at a time: the main loop's (control byte) and those of administration sessions
// (the initiator, which the pause skips) are serialised by refresh_lock. The connector framework's
// pause keeps instance threads out of the way while connectors are re-created.
#include "daemon/refresh.h"

#include <mutex>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/log/profiling.h"
#include "config/dynconf3.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "daemon/daemon.h"
#include "daemon/options.h"
#include "daemon/settings.h"
#include "daemon/startup.h"
#include "message/db.h"
#include "policy/acl.h"
#include "policy/ipaccess.h"
#include "policy/mapping.h"
#include "policy/routelist.h"
#include "policy/throttling.h"
#include "policy/userops.h"
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/kwstore.h"
#include "services/orphans.h"

namespace {

std::mutex refresh_lock;

// The list of the file named by key, replacing *list; the general lists are handed on. A file
// that does not load (logged) leaves the old list in place.
void reload_acl(acl_t **list, dynconf3_t *conf, conf_name_t key, acl_type_t type) {
  vbuf_t file;
  vbuf_init0(&file);
  dynconf3_get_vbuf(conf, key, &file);
  acl_t *old = *list;
  acl_t *loaded = acl_load(slice_from_str(vbuf_tostring(&file)), type);
  const bool failed = loaded == nullptr && vbuf_length(&file) > 0;
  vbuf_freeptr(&file);
  if (failed) return;
  *list = loaded;
  acl_set_general_lists(blacklist, whitelist);
  acl_destroy(old);
}

// "refreshing the configuration on behalf of <instance>" to the profiling log.
void complete_profile(profiling_t *probe, int closeall, connectorchild_t *initiator) {
  if (!profiling_enabled) return;
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, closeall ? "refreshing" : "reloading");
  vbuf_append(&text, " the configuration");
  if (initiator != nullptr) {
    vbuf_append(&text, " on behalf of ");
    vbuf_append(&text, connector_ccname(initiator));
  }
  profiling_complete(probe, &text);
  vbuf_freeptr(&text);
}

}  // namespace

int kivd_refresh(int closeall, connectorchild_t *initiator) {
  std::lock_guard<std::mutex> serialised(refresh_lock);
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) return 1;  // the current configuration stays

  profiling_t probe;
  profiling_init(&probe);
  profiling_start(&probe);
  const int rc = server_refresh(conf, 0, closeall, initiator);
  if (rc != 0)
    dynconf3_discard(conf);
  else
    dynconf3_use(conf);
  complete_profile(&probe, closeall, initiator);
  profiling_release(&probe);
  return rc;
}

int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator) {
  static const char fn[] = "server_refresh";
  xlog(XLOG_INFO, "%s: started\n", fn);
  logserver_initvalues(conf);

  pbuf_t paused;
  pbuf_init(&paused, 0, 0, PBUF_NOFREE);
  const int rc = server_refresh2(conf, first, closeall, initiator, &paused);
  if (!first) {
    // A configuration that did not apply is discarded: the profiles keep theirs too.
    if (rc == 0) db_reloadall(conf);
    xlog(XLOG_DEBUG, "%s: unlock all\n", fn);
    connector_unlockall(initiator, &paused);
  }
  pbuf_destroy(&paused);
  connector_start_threads();

  xlog(XLOG_INFO, "%s: done, return %d\n", fn, rc);
  return rc;
}

int server_refresh2(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator,
                    pbuf_t *children) {
  static const char fn[] = "server_refresh2";
  if (!first) {
    daemon_set_hide_passwords(conf);
    log_setlevels(conf, loglevelfromcmd, 0);
    if (closeall) {
      xlog(XLOG_INFO, "%s: close all\n", fn);
      connector_gentlecloseall(0, initiator);
      xlog(XLOG_INFO, "%s: all closed\n", fn);
    }
    if (!connector_lockall(initiator, children)) {
      // Re-creating connectors under running instance threads is unsafe: nothing is applied.
      xlog(XLOG_WARNING, "%s: not all connectors could be paused, the configuration is not applied\n",
           fn);
      return 1;
    }
    xlog(XLOG_INFO, "%s: re-create all\n", fn);
    const int rc = update_connectors(conf, 1, 0, 1);
    if (rc != 0) return rc;
  }

  log_update_rotate_values(conf);
  throttling_init(conf);
  settings_read_servername(conf);

  orphans_refresh(conf);
  dlr_refresh(conf);
  kwstore_refresh(conf);
  routelog_refresh(conf);
  routelist_refresh(conf);
  orphans_reroute();

  reload_acl(&blacklist, conf, CONF_BLACKLIST, ACL_TYPE_BLACK);
  reload_acl(&whitelist, conf, CONF_WHITELIST, ACL_TYPE_WHITE);

  settings_read_queuelimits(conf);
  filterlists_refresh();
  settings_read_charging(conf);
  settings_read_profiling(conf);

  ipaccess_refresh(conf);
  failure_init(conf);
  if (!first) user_ops_reload();
  return 0;
}
