// INTERIM versions of the daemon's process-wide state and services that the libraries use: the
// message-counter start value, the store backend choice and the spool-tree file count. They let
// the lower layers build and be tested before the daemon exists; the daemon's own code
// replaces this file.
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "daemon/spooltree.h"
#include "message/backend.h"
#include "services/services.h"

// seqno_start: defined with the command line (daemon/options.cc).

// daemon_set_hide_passwords lives with the refresh settings (daemon/settings.cc).

int kiv_backend_set(const dynconf3_t *conf, conf_name_t key, int default_backend,
                    int (*use_service)(service_t *service), void (*set_backend)(int backend)) {
  vbuf_t value;
  vbuf_init0(&value);
  dynconf3_get_vbuf(conf, key, &value);
  if (vbuf_length(&value) == 0) dynconf3_get_vbuf(conf, CONF_BACKEND, &value);
  std::string text = vbuf_length(&value) > 0 ? vbuf_tostring(&value) : "";
  vbuf_freeptr(&value);

  int backend = default_backend;
  service_t *service = nullptr;
  if (text == "FILE" || text == "TC") {
    backend = BACKEND_TC;
  } else if (text == "LEVELDB") {
    backend = BACKEND_LEVELDB;
  } else if (!text.empty()) {
    if (dynconf3_find_section(conf, CONF_SECTION_DB, text.c_str()) != nullptr) {
      xlog(XLOG_ERROR, "kivd: DB type %s as storage backend is not supported\n", text.c_str());
      return -1;
    }
    service = service_find(slice_from_str(text.c_str()));
    if (service == nullptr) {
      xlog(XLOG_ERROR, "kivd: Can't find storage profile `%s'\n", text.c_str());
      return -1;
    }
    backend = BACKEND_SERVICE;
  }
  if (backend == 0) return -1;
  if (service != nullptr) {
    if (use_service == nullptr) {
      xlog(XLOG_ERROR, "kivd: BACKEND %d does not support services\n", static_cast<int>(key));
      return -1;
    }
    use_service(service);
    return 0;
  }
  if (set_backend != nullptr) set_backend(backend);
  return 0;
}

// dirinfo_addchild lives with the spool tree (daemon/spooltree.cc).
