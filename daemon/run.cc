// The run sequence: the stores and services come up in a fixed order, each on the backend its
// configuration key names, the connectors are created, and then either one maintenance mode runs
// and returns, or the normal start-up completes and the main loop runs.
//
// Every step may use what the steps before it opened. The connector threads start in the first
// refresh and wait on the start lock, which is released only after the start-up byte went to a
// waiting parent, so no message moves before the stores, queues and DNS are ready.
//
// run owns the configuration it is given: it is discarded on every return before it became
// current (and after a maintenance mode), and becomes the current configuration in the normal
// start-up. Whatever was opened is closed by the shutdown sequence that main runs afterwards.
// Main thread only.
#include <libxml/parser.h>

#include <initializer_list>

#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/log/repeat.h"
#include "base/log/version.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/forcedstate.h"
#include "connector/group/group.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "daemon/control.h"
#include "daemon/daemon.h"
#include "daemon/options.h"
#include "daemon/queuehooks.h"
#include "daemon/refresh.h"
#include "daemon/run.h"
#include "daemon/schema.h"
#include "daemon/spool.h"
#include "daemon/spooltree.h"
#include "daemon/startup.h"
#include "daemon/xmlspool.h"
#include "message/backend.h"
#include "message/db.h"
#include "message/sql/dbconfig.h"
#include "message/store/qe-db.h"
#include "message/store/qeinfo_db.h"
#include "message/store/queuefile.h"
#include "message/store/scts.h"
#include "message/store/seqno.h"
#include "mms/wsp.h"
#include "plugin/plugintype.h"
#include "policy/acl.h"
#include "policy/routelist.h"
#include "policy/userops.h"
#include "protocol/ebe/ebehelper.h"
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/dlr_files.h"
#include "services/kwsession.h"
#include "services/kwstore.h"
#include "services/merge_in.h"
#include "services/orphans.h"
#include "services/sat.h"
#include "services/services.h"

mutex_t *startlock = nullptr;
int use_kivuser_credits = 0;

namespace {

bool mode_is(std::initializer_list<int> modes) {
  for (int m : modes)
    if (kivdrunmode == m) return true;
  return false;
}

constexpr int kNormal = KIVD_MODE_NORMAL;
constexpr int kVerify = KIVD_MODE_VERIFY;
constexpr int kImport = KIVD_MODE_IMPORTXML;
constexpr int kExport = KIVD_MODE_EXPORTXML;

// The configuration while the sequence runs: discarded with every return until it is current.
class Sequence {
 public:
  explicit Sequence(dynconf3_t *conf) : conf_(conf) {}
  Sequence(const Sequence &) = delete;
  Sequence &operator=(const Sequence &) = delete;

  dynconf3_t *conf() const { return conf_; }
  void make_current() {
    dynconf3_use(conf_);
    current_ = true;
  }
  // The end of the sequence: the start lock released, the configuration given up.
  int end(int result) {
    if (startlock != nullptr) mutex_unlock(startlock);
    if (!current_) dynconf3_discard(conf_);
    conf_ = nullptr;
    current_ = false;
    return result;
  }
  // A step failed; its report (when it has one) goes to the start-up report first.
  int fail() { return end(1); }
  int fail(const char *report) {
    pipelog(1, XLOG_CRITICAL, "%s", report);
    return end(1);
  }

 private:
  dynconf3_t *conf_;
  bool current_ = false;
};

// Steps 2 to 17: the fork helper, plug-ins, database threads and the stores that the connectors
// use. 0, or 1 after the sequence ended.
int open_stores(Sequence &seq) {
  dynconf3_t *conf = seq.conf();

  if (mode_is({kNormal}) && ebehelper_init() != 0)
    return seq.fail("Can't start the EBE helper\n");
  if (plugin_createall(conf) == -1)
    return seq.fail("kivd: Not able to load plugin libraries, exiting.\n");
  dbprofile_t *profile = nullptr;
  const int seqno_backend =
      backend_from_key(conf, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, &profile, nullptr);
  if (seqno_backend == 0) return seq.fail();
  if (db_createall(conf) == -1)
    return seq.fail("kivd: Not able to create database threads, exiting.\n");
  if (!mode_is({KIVD_MODE_UPGRADESQL, kVerify})) {
    if (qe_seqno_init(conf, seqno_backend) != 0)
      return seq.fail("Can't open the seqno database.\n");
    if (plugins_start(conf) != 0)
      return seq.fail("kivd: Not able to start plugin libraries, exiting.\n");
  }

  vbuf_t name;
  vbuf_init0(&name);
  dynconf3_get_vbuf(conf, CONF_DBPROFILE, &name);
  globalprofile = db_findprofile(vbuf_length(&name), name.ptr);
  vbuf_freeptr(&name);

  if (mode_is({KIVD_MODE_UPGRADEDB, KIVD_MODE_UPGRADESQL})) {
    int any = 0;
    kiv_upgradeschema(kivdrunmode == KIVD_MODE_UPGRADEDB, &any);
    return seq.fail();
  }
  if (kiv_versioncheck() == -1) return seq.fail();
  if (mode_is({KIVD_MODE_INITDBCONFIG})) {
    dynconf_init_dbconfig(conf);
    return seq.fail();
  }

  use_kivuser_credits = dynconf3_get_long_value(conf, CONF_USE_KIVUSER_CREDIT, 0) != 0;
  if (use_kivuser_credits && get_nodeid(conf) == 0) {
    use_kivuser_credits = 0;
    return seq.fail("kivd: USE_KIVUSER_CREDIT requires NODEID to be non-zero.\n");
  }

  const bool verify = mode_is({kVerify});
  if (!verify && kiv_backend_set(conf, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr,
                                 kwsession_db_setbackend) != 0)
    return seq.fail();
  if (routelist_init(!verify) != 0) return seq.fail("Can't open the kwsession database.\n");
  if (!verify) {
    if (kiv_backend_set(conf, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr, sat_db_setbackend) != 0)
      return seq.fail();
    if (satpool_createall(conf, 1) == -1)
      return seq.fail("kivd: Not able to create satpools, exiting.\n");
  }
  if (kiv_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, dlr_db_setbackend) != 0)
    return seq.fail();
  // The store's limits (DLRSSIZE, PERSISTDLRS) already hold for what the start loads.
  if (!verify) dlr_refresh(conf);
  if (!verify && dlr_init() != 0) return seq.fail("Can't open the DLR database.\n");
  if (kiv_backend_set(conf, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, scts_db_setbackend) != 0)
    return seq.fail();
  if (!verify && scts_db_init() != 0) return seq.fail();
  if (failure_init(conf) != 0) return seq.fail();
  return 0;
}

// Steps 18 to 26: the start lock, the connectors (not started) and the stores that come after
// them. 0, or 1 after the sequence ended.
int create_connectors(Sequence &seq) {
  dynconf3_t *conf = seq.conf();
  const bool verify = mode_is({kVerify});

  startlock = mutex_create();
  mutex_lock(startlock);
  connector_set_startlock(startlock);
  orphans_init();
  if (mode_is({kNormal, kExport}) && dlr_import(1) != 0)
    return seq.fail("Could not load DLR records\n");
  if (!verify) {
    dbprofile_t *profile = nullptr;
    const int backend =
        backend_from_key(conf, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, &profile, nullptr);
    if (backend == 0) return seq.fail();
    if (connectorstate_init(backend) != 0)
      return seq.fail("Selected backend not supported for ConnectorState\n");
  }

  if (update_connectors(conf, 0, verify ? 1 : 0, verify ? 0 : 1) != 0) {
    if (mode_is({kNormal}))
      return seq.fail(
          "Could not create one or more connectors.\nServer not started.\n"
          "Check your configuration for errors, \"kivd -verify\".\n"
          "Could it be that kivd is already running?\n");
    return seq.fail();
  }
  // A general address list that does not load would open what it should close.
  if (mode_is({kNormal}) && acl_verify_general(conf) != 0)
    return seq.fail("Could not load the general address lists (BLACKLIST, WHITELIST).\n"
                    "Server not started.\n");
  // The stores name their messages' connectors, and loaded messages find their queues.
  connector_install_hooks();
  daemon_install_queue_hooks();
  if (mode_is({kVerify, kImport})) routelist_refresh(conf);

  // The import opens the message store itself, on the backend BACKEND_QE names.
  if (mode_is({kNormal, kExport})) {
    if (services_create_all(conf) != 0) return seq.fail();
    if (kiv_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                        qe_db_setbackend) != 0)
      return seq.fail();
    const int rc = qe_db_init();
    if (rc != 0) {
      pipelog(1, XLOG_CRITICAL, "Could not initialize message store, qe_db_init returned %d\n", rc);
      return seq.fail();
    }
  }
  if (kiv_backend_set(conf, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr,
                      qeinfo_db_setbackend) != 0)
    return seq.fail();
  if (!verify && routelog_init(conf) != 0) return seq.fail("Can't open the qeinfo database.\n");
  if (kiv_backend_set(conf, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, kwstore_db_setbackend) != 0)
    return seq.fail();
  if (!verify) kwstore_init();
  return 0;
}

// Step 27: the maintenance modes end here. Their result is the exit status: an import or export
// that failed is 1.
int maintenance(Sequence &seq) {
  int result = 0;
  switch (kivdrunmode) {
    case kImport:
      result = persist_importxml(seq.conf()) == 0 ? 0 : 1;
      break;
    case kExport:
      result = load_sat_and_kwsession() == 0 && export_spool() == 0 ? 0 : 1;
      break;
    case kVerify:
      connector_verifyall();
      if (acl_verify_general(seq.conf()) != 0) result = 1;  // logged by the loader
      // Every routing file was read by now (create_connectors); a bad line fails the check.
      if (routelist_problems() > 0) {
        xlog(XLOG_ERROR, "The routing files have %d bad line%s (logged above)\n",
             routelist_problems(), routelist_problems() == 1 ? "" : "s");
        result = 1;
      }
      break;
    default:
      break;
  }
  return seq.end(result);
}

// Step 28: the normal start-up completes, the main loop runs until a stop.
int normal(Sequence &seq) {
  dynconf3_t *conf = seq.conf();
  user_ops_init(conf);
  // Over "starting" only: a stop that arrived meanwhile stays and ends the main loop at once.
  kivd_status_cas(shmptr, KIVD_STATUS_STARTING, KIVD_STATUS_RUNNING);
  char version[256];
  const slice_t v = version_get(version, KIVD_RELEASE);
  const slice_t os = version_getos();
  xlog(XLOG_CRITICAL, "kivd will start (version %.*s, %.*s)\n", static_cast<int>(v.len), v.ptr,
       static_cast<int>(os.len), os.ptr);
  setup_signals();
  xmlInitParser();
  wsp_init();
  server_refresh(conf, 1, 0, nullptr);  // the connector threads start and wait on the lock
  seq.make_current();
  routelog_load();
  dirinfo_init();
  queues_load();
  const int rc = qe_db_loadall();
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", "run", rc);
    return seq.fail();
  }
  if (load_sat_and_kwsession() != 0) return seq.fail();
  dlr_set_spool_unlink(dirinfo_unlink);
  persist_load();
  // The old delivery-report files the walk noted go into the store now that it is loaded.
  dlr_import_files(1);
  dns_init(conf);
  connector_totalqueuesize_init();
  count_threads();
  pipe_report_success();
  log_enable_flushlogs();
  merge_in_init();
  seq.end(0);
  xlog(XLOG_CRITICAL, "kivd started\n");
  kivd_mainloop();
  xlog(XLOG_CRITICAL, "kivd will shut down\n");
  return 0;
}

}  // namespace

int run(dynconf3_t *conf) {
  if (conf == nullptr) return 1;
  Sequence seq(conf);
  periodic_init();
  if (open_stores(seq) != 0) return 1;
  if (create_connectors(seq) != 0) return 1;
  if (!mode_is({kNormal})) return maintenance(seq);
  return normal(seq);
}
