// INTERIM run of the XML maintenance modes, until the run sequence opens and closes the stores in
// its own order: the configuration made current, the message store put on BACKEND_QE and opened;
// for the import the connectors created first (the imported messages are queued on them) and every
// queued message saved before the store closes. The delivery-report, SAT and keyword-session
// stores are not opened (their entry points are interim too).
#include "base/log.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/creation.h"
#include "daemon/daemon.h"
#include "daemon/xmlmode.h"
#include "daemon/xmlspool.h"
#include "message/backend.h"
#include "message/qe-db.h"

int xml_mode_run(dynconf3_t *conf, int import) {
  if (conf == nullptr) return 1;
  dynconf3_use(conf);
  int result = 0;
  if (import) {
    if (connector_createall(conf, 0, 0) != 0) {
      xlog(XLOG_ERROR, "Could not create one or more connectors.\n");
      connectors_free();
      return 1;
    }
    connector_install_hooks();
    result = persist_importxml(conf);
    if (qe_db_save_all() != 0) result = -1;
    connectors_free();
  } else {
    if (kiv_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, qe_db_setbackend) != 0)
      return 1;
    const int rc = qe_db_init();
    if (rc != 0) {
      xlog(XLOG_ERROR, "Could not initialize message store, qe_db_init returned %d\n", rc);
      return 1;
    }
    result = export_spool();
  }
  qe_db_shutdown();
  return result == 0 ? 0 : 1;
}
