// The store backends chosen from the configuration: every store's BACKEND_<store> key (else
// BACKEND, else the store's default) gives Tokyo Cabinet for "FILE" or "TC", LevelDB for
// "LEVELDB", and otherwise names a service (the message store only) or nothing usable. SQL
// profiles hold no store.
//
// What goes wrong is said through the start-up report, so that an operator starting the daemon in
// the background sees it. Start-up only (main thread).
#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "daemon/control.h"
#include "daemon/daemon.h"
#include "daemon/startup.h"
#include "message/backend.h"
#include "message/db.h"
#include "services/services.h"

namespace {

struct chosen_t {
  int backend;  // 0: nothing usable (reported)
  service_t *service;
  std::string name;  // the key's text
};

std::string key_text(const dynconf3_t *conf, conf_name_t key) {
  vbuf_t value;
  vbuf_init0(&value);
  dynconf3_get_vbuf(conf, key, &value);
  if (vbuf_length(&value) == 0) dynconf3_get_vbuf(conf, CONF_BACKEND, &value);
  std::string text = vbuf_length(&value) > 0 ? std::string(value.ptr, vbuf_length(&value)) : "";
  vbuf_freeptr(&value);
  return text;
}

// The database type of the profile, or of the DB section before the profiles exist.
bool find_profile(const dynconf3_t *conf, const std::string &name, dbprofile_t **profile,
                  std::string *dbtype) {
  dbprofile_t *p = db_findprofile(static_cast<int>(name.size()), name.c_str());
  if (p != nullptr) {
    *profile = p;
    *dbtype = vbuf_length(&p->dbtype) > 0 ? std::string(p->dbtype.ptr, vbuf_length(&p->dbtype))
                                          : "";
    return true;
  }
  const conf_section_t *section = dynconf3_find_section(conf, CONF_SECTION_DB, name.c_str());
  if (section == nullptr) return false;
  vbuf_t type;
  vbuf_init0(&type);
  dynconf3_section_get_vbuf(section, CONF_DB_TYPE, &type);
  *dbtype = vbuf_length(&type) > 0 ? std::string(type.ptr, vbuf_length(&type)) : "";
  vbuf_freeptr(&type);
  return true;
}

// A SERVICE section counts as a service also before (or without) the service created from it: a
// store that cannot hold one is told so whenever its backend is chosen, and the message store's
// use-service function judges a service that is configured but was not created (null).
bool find_service(const dynconf3_t *conf, const std::string &name, service_t **service) {
  *service = service_find(slice_t{static_cast<uint32_t>(name.size()), name.c_str()});
  return *service != nullptr ||
         dynconf3_find_section(conf, CONF_SECTION_SERVICE, name.c_str()) != nullptr;
}

chosen_t choose(const dynconf3_t *conf, conf_name_t key, int default_backend,
                dbprofile_t **profile, bool want_service) {
  chosen_t c = {0, nullptr, key_text(conf, key)};
  if (c.name.empty()) {
    c.backend = default_backend;
  } else if (c.name == "FILE" || c.name == "TC") {
    c.backend = BACKEND_TC;
  } else if (c.name == "LEVELDB") {
    c.backend = BACKEND_LEVELDB;
  } else {
    std::string dbtype;
    dbprofile_t *found = nullptr;
    if (profile != nullptr && find_profile(conf, c.name, &found, &dbtype)) {
      *profile = found;
      pipelog(1, XLOG_CRITICAL, "kivd: DB type %s as storage backend is not supported\n",
              dbtype.c_str());
    } else if (want_service && find_service(conf, c.name, &c.service)) {
      c.backend = BACKEND_SERVICE;
    } else {
      pipelog(1, XLOG_CRITICAL, "kivd: Can't find storage profile `%s'\n", c.name.c_str());
    }
  }
  return c;
}

}  // namespace

int backend_from_key(const dynconf3_t *conf, conf_name_t key, int default_backend,
                     dbprofile_t **profile, service_t **service) {
  if (profile != nullptr) *profile = nullptr;
  if (service != nullptr) *service = nullptr;
  chosen_t c = choose(conf, key, default_backend, profile, service != nullptr);
  if (service != nullptr) *service = c.service;
  return c.backend;
}

int kiv_backend_set(const dynconf3_t *conf, conf_name_t key, int default_backend,
                    int (*use_service)(service_t *service), void (*set_backend)(int backend)) {
  dbprofile_t *profile = nullptr;
  chosen_t c = choose(conf, key, default_backend, &profile, true);
  if (c.backend == 0) return -1;
  if (c.backend != BACKEND_SERVICE) {
    if (set_backend != nullptr) set_backend(c.backend);
    return 0;
  }
  if (use_service == nullptr) {
    pipelog(1, XLOG_CRITICAL, "kivd: BACKEND %d does not support services\n", static_cast<int>(key));
    return -1;
  }
  return use_service(c.service) == 0 ? 0 : -1;
}
