// The shutdown sequence, run once by main on its thread after the run sequence returned, in every
// mode that went through it: the connector threads end before any store they use closes, the
// queued messages are saved or dropped by the flush rule, every store and registry is closed and
// freed, and the control segment goes only after every store is closed, so a waiting --stop sender
// returns when a new process may open the stores.
#include <event2/event.h>
#include <libxml/parser.h>
#include <stdlib.h>

#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/log/repeat.h"
#include "base/thread/threadtype.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/forcedstate.h"
#include "connector/group/group.h"
#include "daemon/control.h"
#include "daemon/options.h"
#include "daemon/persistfiles.h"
#include "daemon/proctitle.h"
#include "daemon/queuehooks.h"
#include "daemon/refresh.h"
#include "daemon/run.h"
#include "daemon/settings.h"
#include "daemon/spooltree.h"
#include "message/db.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/store/queuefile.h"
#include "message/store/seqno.h"
#include "mms/wsp.h"
#include "plugin/plugintype.h"
#include "policy/acl.h"
#include "policy/ipaccess.h"
#include "policy/routelist.h"
#include "policy/userops.h"
#include "protocol/drivers.h"
#include "protocol/ebe/ebehelper.h"
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/kwsession.h"
#include "services/kwstore.h"
#include "services/merge_in.h"
#include "services/orphans.h"
#include "services/sat.h"
#include "services/services.h"
#include "web/httpclient.h"


namespace {

// Queued messages are saved to the message store at shutdown unless their spool files already
// keep them (PERSISTFILES) or NOFLUSH says not to; an XML import always saves what it queued.
int flush_wanted(void) {
  if (kivdrunmode == KIVD_MODE_IMPORTXML) return 1;
  return dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0) == 0 && persistfiles == 0 ? 1 : 0;
}

void free_path(char **path) {
  free(*path);
  *path = nullptr;
}

}  // namespace

void cleanup(void) {
  const int flush = flush_wanted();

  connector_gentlecloseall(1, nullptr);
  kwstore_shutdown();
  merge_in_shutdown();
  connector_shutdown();
  connectorstate_shutdown();
  dlr_shutdown();
  plugin_stop_all();

  daemon_install_queue_hooks();  // also after a start-up that ended before it installed them
  queues_flush(flush);
  // The connectors made their last charges: write them while the database pools still live.
  user_ops_shutdown();

  satpools_shutdown();
  kwsessions_shutdown();
  services_stop_all();
  qe_db_shutdown();
  orphans_cleanup();
  routelog_destroy();

  connectors_clear();
  plugin_shutdown();
  dns_destroy();
  pools_shutdown();
  connectors_free();
  ipaccess_cleanup();  // no accept runs any more

  zrtthread_shutdown();
  ebehelper_shutdown();
  settings_free();
  qe_seqno_shutdown();
  cmr_destroy();

  acl_set_general_lists(nullptr, nullptr);
  acl_destroy(blacklist);
  acl_destroy(whitelist);
  blacklist = nullptr;
  whitelist = nullptr;
  routelist_shutdown();
  dirinfo_clear();

  shm_destroy();  // every store is closed: a waiting --stop sender may return now

  ucp_cleanup();
  http_cleanup();
  merge_in_cleanup();
  cleanup2();
  libevent_global_shutdown();
}

void cleanup2(void) {
  dynconf3_destroy();
  db_destroy();  // the profiles were built from the configuration and go with it
  ozm_options_shutdown();
  satpools_free();
  periodic_clear();
  free_path(&kivdir);
  logserver_free();
  free_path(&spooldir);
  xmlCleanupParser();
  wsp_shutdown();
  set_proc_cleanup();
}
