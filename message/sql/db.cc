// Database profiles: the driver registry, one profile per DB section with its pool of
// connections, reload of the reloadable fields, and lending of connections.
//
// Module state: the profiles, the registrars and the table prefix. `profiles_lock` guards the two
// lists (profiles are only added until db_destroy, so a profile pointer stays valid); the
// reloadable fields of a profile are guarded by the profile's own lock.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/url.h"
#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/db_int.h"


dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

namespace {

db_hooks_t hooks = {};  // set at start-up, read afterwards

std::mutex profiles_lock;
std::vector<dbprofile_t *> profiles;
std::vector<db_registrar_entry_t *> registrars;
std::string table_prefix;

// Item destructor for a profile's address list, which owns its url_t entries.
void free_url(void *item) { url_free(static_cast<url_t *>(item)); }

// The match ignores case, and the entry registered first wins. An empty type matches nothing. The
// entry may be used after the lock is released, because entries are freed only in db_destroy.
db_registrar_entry_t *find_registrar(const vbuf_t *dbtype) {
  std::lock_guard<std::mutex> guard(profiles_lock);
  for (db_registrar_entry_t *entry : registrars)
    if (vbuf_length(dbtype) > 0 && strcasecmp(vbuf_tostring(&entry->dbtype), vbuf_tostring(dbtype)) == 0)
      return entry;
  return nullptr;
}

void append_number(vbuf_t *v, long n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%ld", n);
  vbuf_append(v, buf);
}

void copy_vbuf(vbuf_t *dest, const vbuf_t *src) {
  vbuf_init(dest);
  if (vbuf_length(src) > 0) vbuf_appendbuf(dest, src);
}

// The TLS keys of a DB section: TLS off, TLS_VERIFY on and TLS_CAFILE empty (the system's
// trust store) unless set.
// REQUIRES: the profile's lock is held.
void set_tls_fields(dbprofile_t *profile, const conf_section_t *section) {
  // Only values above 0 switch an option on, so a negative number counts as off.
  profile->tls = dynconf3_section_get_long_value(section, CONF_DB_TLS, 0) > 0;
  profile->tls_verify = dynconf3_section_get_long_value(section, CONF_DB_TLS_VERIFY, 1) > 0;
  // Reset before the read, so that a reload whose section no longer names a file does not keep the
  // old one.
  vbuf_init(&profile->tls_cafile);
  dynconf3_section_get_vbuf(section, CONF_DB_TLS_CAFILE, &profile->tls_cafile);
}

// REQUIRES: the profile's lock is held.
void set_reloadable_fields(dbprofile_t *profile, const conf_section_t *section) {
  // The list is rebuilt from the section each time; without the clear, every reload would add the
  // same addresses again.
  pbuf_clear(&profile->addresses);
  dynconf3_section_get_vbuf(section, CONF_DB_HOST, &profile->host);
  dynconf3_section_get_vbuf(section, CONF_DB_DBNAME, &profile->dbname);
  dynconf3_section_get_vbuf(section, CONF_DB_USERNAME, &profile->username);
  dynconf3_section_get_vbuf(section, CONF_DB_PASSWORD, &profile->password);
  dynconf3_section_get_vbuf(section, CONF_DB_SOCKET, &profile->socket);
  dynconf3_section_get_vbuf(section, CONF_DB_CREDIT_SERVICE, &profile->credit_service_name);
  // Starting from 0 lets a reload switch a flag off as well as on.
  profile->flags = 0;
  if (dynconf3_section_get_long_value(section, CONF_DB_CACHE_USER_READS, 0) > 0)
    profile->flags |= DBPROFILE_CACHE_USER_READS;
  if (dynconf3_section_get_long_value(section, CONF_DB_BATCH_USER_UPDATES, 0) > 0)
    profile->flags |= DBPROFILE_BATCH_USER_UPDATES;
  vbuf_init(&profile->port);
  // The port is kept as text because it is joined to the host below: HOST db1 without a PORT gives
  // "db1:3306".
  append_number(&profile->port, dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306));
  set_tls_fields(profile, section);

  if (vbuf_length(&profile->host) > 0) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_appendbuf(&text, &profile->host);
    vbuf_appendbyte(&text, ':');
    vbuf_appendbuf(&text, &profile->port);
    // HOST goes in ahead of the ADDRESS entries. Text that does not parse as a URL adds no
    // address, but the host field stays set.
    if (url_t *url = url_create_from_vbuf(&text)) pbuf_append(&profile->addresses, url);
    vbuf_freeptr(&text);
  }
  // Remembers where the ADDRESS entries start, which also shows whether any were added. When the
  // code below goes on to use it, HOST was empty and the index is 0.
  int before = pbuf_size(&profile->addresses);
  dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, &profile->addresses);
  if (vbuf_length(&profile->host) > 0 || pbuf_size(&profile->addresses) == before) return;

  // Without HOST the first address names the server, and maybe the account and the database.
  const url_t *first = static_cast<const url_t *>(pbuf_getat(&profile->addresses, before));
  // An address may hold a group of alternatives; the first of them then supplies the fields.
  if (first && pbuf_size(&first->alternatives) > 0)
    first = static_cast<const url_t *>(pbuf_getat(&first->alternatives, 0));
  if (!first) return;
  copy_vbuf(&profile->host, &first->host);
  // Parts missing from the address leave the values read from the section in place, so an address
  // without a port keeps PORT or its default.
  if (vbuf_length(&first->port) > 0) copy_vbuf(&profile->port, &first->port);
  if (vbuf_length(&first->username) > 0) copy_vbuf(&profile->username, &first->username);
  if (vbuf_length(&first->password) > 0) copy_vbuf(&profile->password, &first->password);
  slice_t path = slice_from_vbuf(&first->path);
  // The path names the database without its slash: "/sms" gives "sms", while "/" alone becomes
  // empty and leaves DBNAME as it was.
  if (path.len > 0 && path.ptr[0] == '/') path = cut_head(path, 1);
  if (path.len > 0) vbuf_set_slice(&profile->dbname, path);
}

// Leaves the handle in state BOUND or ERROR and returns nothing, so the state is the only sign of
// failure. A profile without func_init counts as failed.
void dbh_init(DBH *dbh) {
  dbprofile_t *profile = dbh->profile;
  if (profile->func_init == nullptr || profile->func_init(dbh) != 0) {
    xlog(XLOG_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", "dbh_init",
         db_profile_name(profile), vbuf_notnull(&profile->dbtype));
    dbh->state = DB_STATE_ERROR;
    return;
  }
  dbh->state = DB_STATE_BOUND;
  int charset = profile->charset;
  // An unexpected charset is only logged; the handle stays bound.
  if (charset != 0 && charset != 3 && charset != 32)
    xlog(XLOG_DEBUG, "%s: Database profile %s has strange charset %d\n", "dbh_init",
         db_profile_name(profile), charset);
}

// Pool creator: a connection is handed out even when it could not be opened (state ERROR), so
// that the next statement retries the open.
resource_t dbh_create(void *arg) {
  dbprofile_t *profile = static_cast<dbprofile_t *>(arg);
  DBH *dbh = static_cast<DBH *>(calloc(1, sizeof(DBH)));
  if (!dbh) return nullptr;
  dbh->profile = profile;
  // With the slot already counted, the first connection sees size 1 and becomes instance 0, the
  // third sees 3 and becomes 2. A size of 0 is held at instance 0.
  int size = pool_size(profile->dbhs);
  dbh->instance = size > 0 ? size - 1 : 0;  // the pool counts the slot being created
  // The lock is made before dbh_init, so the driver receives a handle whose lock already exists.
  mutex_init(&dbh->lock);
  dbh_init(dbh);
  return dbh;
}

// The driver closes its side first, while the handle and its profile still exist. The profile must
// therefore outlive its connections.
void dbh_free(resource_t resource) {
  DBH *dbh = static_cast<DBH *>(resource);
  if (!dbh) return;
  if (dbh->profile && dbh->profile->func_close) dbh->profile->func_close(dbh);
  mutex_destroy(&dbh->lock);
  free(dbh);
}

// The allocation is zeroed, so only defaults other than zero are set here. The list of text fields
// has a twin in dbprofile_free; a new text field belongs in both, or its buffer leaks.
dbprofile_t *profile_alloc() {
  dbprofile_t *profile = static_cast<dbprofile_t *>(calloc(1, sizeof(dbprofile_t)));
  if (!profile) return nullptr;
  vbuf_t *texts[] = {&profile->dbtype,   &profile->name,     &profile->host,
                     &profile->dbname,   &profile->username, &profile->password,
                     &profile->socket,   &profile->pluginname, &profile->port,
                     &profile->credit_service_name, &profile->tls_cafile};
  for (vbuf_t *v : texts) vbuf_init0(v);
  mutex_init(&profile->lock);
  pbuf_init(&profile->addresses, 0, 0, free_url);
  profile->tls_verify = 1;
  return profile;
}

struct create_ctx {
  int result = 0;
  int created = 0;
};

// Builds a profile in a fixed order: fields, pool, driver, and only then the shared list. A
// section with INSTANCES of 0 or less is skipped and counts as success; a missing or unknown type,
// a failed pool or an absent driver gives -1.
int db_createone(const conf_section_t *section, slice_t name) {
  const char *op = "db_createone";
  std::string pname(name.ptr ? name.ptr : "", name.len);
  xlog(XLOG_DEBUG2, "%s: profile `%s'\n", op, pname.c_str());
  long instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
  if (instances <= 0) {
    xlog(XLOG_DEBUG, "%s: No instances for %s, skipping...\n", op, pname.c_str());
    return 0;
  }
  vbuf_t dbtype, plugin;
  vbuf_init0(&dbtype);
  vbuf_init0(&plugin);
  dynconf3_section_get_vbuf(section, CONF_DB_TYPE, &dbtype);
  dynconf3_section_get_vbuf(section, CONF_DB_PLUGIN, &plugin);
  int rc = 0;
  db_registrar_entry_t *entry = nullptr;
  if (vbuf_length(&dbtype) == 0 && vbuf_length(&plugin) == 0) {
    xlog(XLOG_ERROR, "%s: Missing database type for profile %s\n", op, pname.c_str());
    rc = -1;
  } else if ((entry = find_registrar(&dbtype)) == nullptr) {
    xlog(XLOG_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", op,
         vbuf_notnull(&dbtype), pname.c_str());
    rc = -1;
  }
  dbprofile_t *profile = rc == 0 ? profile_alloc() : nullptr;
  if (rc == 0 && profile) {
    profile->instances = static_cast<int>(instances);
    profile->pool_maxsize = profile->instances;
    vbuf_set_slice(&profile->name, name);
    copy_vbuf(&profile->dbtype, &dbtype);
    copy_vbuf(&profile->pluginname, &plugin);
    // No other thread can know this profile yet; the lock is taken because set_reloadable_fields
    // requires it.
    mutex_lock(&profile->lock);
    set_reloadable_fields(profile, section);
    mutex_unlock(&profile->lock);
    // The profile is passed to dbh_create as its argument, and the pool carries the profile's
    // name, by which dbprofile_free later removes it.
    profile->dbhs = pool_create(name, profile->instances, dbh_create, profile, dbh_free);
    if (!profile->dbhs) {
      xlog(XLOG_ERROR, "%s: no connection pool for profile `%s'\n", op, pname.c_str());
      dbprofile_free(profile);
      profile = nullptr;
      rc = -1;
    } else {
      // A named plugin takes the place of the registrar found by type. Whichever runs has to fill
      // in the profile's driver functions.
      if (vbuf_length(&plugin) > 0) {
        if (hooks.plugin_register) hooks.plugin_register(profile);
      } else
        entry->registrar(profile);
    }
    // func_exec serves as proof that a driver was installed. It is still null if, for example, a
    // plugin is named but no plugin hook was set, and the profile is then dropped together with
    // its pool.
    if (profile && !profile->func_exec) {
      xlog(XLOG_ERROR, "%s: no database driver for profile `%s'\n", op, pname.c_str());
      dbprofile_free(profile);
      profile = nullptr;
      rc = -1;
    } else if (profile) {
      // The type comes from the registrar entry even when a plugin supplied the functions.
      profile->type = static_cast<db_type_t>(entry->type);
      std::lock_guard<std::mutex> guard(profiles_lock);
      // Adding the profile last means that db_findprofile cannot return one that is half built.
      profiles.push_back(profile);
    }
  }
  vbuf_freeptr(&dbtype);
  vbuf_freeptr(&plugin);
  return rc;
}

// A failing section turns the overall result to -1 for good, but the remaining sections are still
// created.
void create_section(slice_t name, conf_section_t *section, void *arg) {
  create_ctx *ctx = static_cast<create_ctx *>(arg);
  if (db_createone(section, name) != 0) ctx->result = -1;
}

// Only sets a bit under the connection's lock. The connection is not closed here, so a reload does
// not cut it off in the middle of its work.
void flag_reconnect(void *item, void *) {
  DBH *dbh = static_cast<DBH *>(item);
  mutex_lock(&dbh->lock);
  dbh->flags |= DBH_FLAG_RECONNECT;
  mutex_unlock(&dbh->lock);
}

// Updates an existing profile in place, so pointers held elsewhere stay valid. TYPE and PLUGIN are
// not read again; changing them has no effect on a profile that already exists.
void reload_section(slice_t name, conf_section_t *section, void *) {
  const char *op = "db_reload_one";
  std::string pname(name.ptr ? name.ptr : "", name.len);
  xlog(XLOG_DEBUG, "%s: enter for profile `%s'\n", op, pname.c_str());
  dbprofile_t *profile = db_findprofile(static_cast<int>(name.len), name.ptr);
  xlog(XLOG_DEBUG2, "%s: current profile `%s' at %p\n", op, pname.c_str(),
       static_cast<void *>(profile));
  long instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
  if (!profile) {
    // A section that is new since start-up, or was skipped then, is created now. A failure here
    // does not stop the reload of the other sections.
    if (instances > 0) db_createone(section, name);
    return;
  }
  // A profile stays once created (its users hold it); INSTANCES 0 leaves its pool as it is.
  if (instances <= 0)
    xlog(XLOG_WARNING, "%s: profile %s keeps its %d connections until the next start\n", op,
         pname.c_str(), profile->instances);
  mutex_lock(&profile->lock);
  // With INSTANCES at 0 the old count stays, so the size comparison below finds no difference and
  // the pool is not resized.
  if (instances > 0) profile->instances = static_cast<int>(instances);
  set_reloadable_fields(profile, section);
  mutex_unlock(&profile->lock);
  xlog(XLOG_DEBUG2, "%s: profile %s now has %d instances\n", op, pname.c_str(),
       profile->instances);
  // The pool follows the new size, so the profile never reports one size and uses another.
  if (profile->instances != profile->pool_maxsize) {
    // Going from 4 to 10 instances resizes the pool once; pool_maxsize then records 10, and a
    // later reload with the same number skips this.
    pool_resize(profile->dbhs, profile->instances);
    profile->pool_maxsize = profile->instances;
  }
  // Done on every reload, since old and new settings are not compared: open connections may still
  // be using the previous host or account.
  dbprofile_foreach_instance(profile, flag_reconnect, nullptr);
}

}  // namespace

// Gives an empty string for a null profile, so it can go straight into a log call. Otherwise the
// text belongs to the profile and lives as long as it does.
const char *db_profile_name(const dbprofile_t *profile) {
  return profile ? vbuf_notnull(&profile->name) : "";
}

void db_init(void) {}

// Empties the lists under the lock but frees their contents after releasing it, because closing
// connections runs driver and pool code, and std::mutex must not be locked twice by one thread.
// Profile pointers held elsewhere are invalid afterwards.
void db_destroy(void) {
  std::vector<dbprofile_t *> old;
  std::vector<db_registrar_entry_t *> oldreg;
  {
    std::lock_guard<std::mutex> guard(profiles_lock);
    old.swap(profiles);
    oldreg.swap(registrars);
    table_prefix.clear();
  }
  // Profiles go before registrars, since closing their connections still needs the drivers.
  for (dbprofile_t *profile : old) dbprofile_free(profile);
  for (db_registrar_entry_t *entry : oldreg) {
    // A null profile tells the registrar that the module is shutting down, so every registrar must
    // accept null.
    if (entry->registrar) entry->registrar(nullptr);
    vbuf_freeptr(&entry->dbtype);
    free(entry);
  }
}

// Register drivers before db_createall, which looks up each section's type as it goes. The type
// name is copied into the entry, and the list owns the entry until db_destroy.
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar) {
  if (!dbtype || !registrar) return;
  db_registrar_entry_t *entry =
      static_cast<db_registrar_entry_t *>(calloc(1, sizeof(db_registrar_entry_t)));
  if (!entry) return;
  entry->type = type;
  vbuf_init0(&entry->dbtype);
  vbuf_append(&entry->dbtype, dbtype);
  entry->registrar = registrar;
  std::lock_guard<std::mutex> guard(profiles_lock);
  registrars.push_back(entry);
}

int db_createall(const dynconf3_t *dc3) {
  vbuf_t prefix;
  vbuf_init0(&prefix);
  dynconf3_get_vbuf(dc3, CONF_TABLE_PREFIX, &prefix);
  {
    // The lock is held for the assignment alone. It has to be free again before the sections are
    // walked, because db_createone takes it itself.
    std::lock_guard<std::mutex> guard(profiles_lock);
    table_prefix.assign(vbuf_notnull(&prefix), vbuf_length(&prefix));
  }
  vbuf_freeptr(&prefix);
  create_ctx ctx;
  dynconf3_foreach_section(dc3, CONF_SECTION_DB, create_section, &ctx);
  size_t n;
  {
    std::lock_guard<std::mutex> guard(profiles_lock);
    n = profiles.size();
  }
  xlog(XLOG_DEBUG2, "%s: registered %d database profiles\n", "db_createall", static_cast<int>(n));
  // Is -1 if any section failed, even though the other profiles were created and can be used.
  return ctx.result;
}

// Walks the sections of the new configuration, so a profile whose section has disappeared is not
// visited and keeps its settings. The table prefix is not read again.
void db_reloadall(const dynconf3_t *dc3) {
  dynconf3_foreach_section(dc3, CONF_SECTION_DB, reload_section, nullptr);
}

// An empty or null name finds nothing. The list lock is released on return; to read reloadable
// fields of the result, take dbprofile_lock.
dbprofile_t *db_findprofile(int len, const char *name) {
  if (!name || len <= 0) return nullptr;
  std::lock_guard<std::mutex> guard(profiles_lock);
  for (dbprofile_t *profile : profiles)
    if (vbuf_cmp(&profile->name, slice_t{static_cast<uint32_t>(len), name}) == 0) return profile;
  return nullptr;
}

void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg) {
  if (!func) return;
  std::vector<dbprofile_t *> copy;
  {
    std::lock_guard<std::mutex> guard(profiles_lock);
    // Working on a copy lets func call back into this module, for instance db_findprofile, without
    // deadlock. Profiles added during the walk are not visited.
    copy = profiles;
  }
  for (dbprofile_t *profile : copy) func(profile, arg);
}

// func gets each DBH as a plain pointer and has to take that handle's lock itself before changing
// it, as flag_reconnect does.
void dbprofile_foreach_instance(dbprofile_t *profile, void (*func)(void *dbh, void *arg),
                                void *arg) {
  if (!profile || !func) return;
  pool_signal(profile->dbhs, func, arg);
}

// Take this around reads of reloadable fields such as host or password; a reload rewrites them in
// place under the same lock.
void dbprofile_lock(dbprofile_t *profile) {
  if (profile) mutex_lock(&profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile) {
  if (profile) mutex_unlock(&profile->lock);
}

// These values last until the next reload, which sets all three again from the section.
// Connections are not marked for reconnecting here. A null cafile leaves the name empty, and
// cafile must not point into the profile's own buffer, which is reset before the append.
void dbprofile_set_tls(dbprofile_t *profile, int use_tls, int verify_server_cert,
                       const char *cafile) {
  if (!profile) return;
  mutex_lock(&profile->lock);
  profile->tls = use_tls != 0;
  profile->tls_verify = verify_server_cert != 0;
  vbuf_init(&profile->tls_cafile);
  if (cafile) vbuf_append(&profile->tls_cafile, cafile);
  mutex_unlock(&profile->lock);
}

// The pool is removed first, while the name it is found by and the driver functions that close its
// connections are still there. The caller must have taken the profile off the shared list, or
// never have added it.
void dbprofile_free(void *item) {
  dbprofile_t *profile = static_cast<dbprofile_t *>(item);
  if (!profile) return;
  // By the profile's own name (the pool is named after it): at shutdown the pools may be gone.
  if (profile->dbhs) pools_remove(vbuf_notnull(&profile->name));
  vbuf_t *texts[] = {&profile->dbtype,   &profile->name,     &profile->host,
                     &profile->dbname,   &profile->username, &profile->password,
                     &profile->socket,   &profile->pluginname, &profile->port,
                     &profile->credit_service_name, &profile->tls_cafile};
  for (vbuf_t *v : texts) vbuf_freeptr(v);
  pbuf_destroy(&profile->addresses);
  mutex_destroy(&profile->lock);
  free(profile);
}

// A non-null result may still be in state ERROR, so it does not prove that the server was reached.
// Give the handle back with dbh_release or dbh_release_ptr.
DBH *dbh_fetch(dbprofile_t *profile) {
  if (!profile) return nullptr;
  return static_cast<DBH *>(pool_fetch(profile->dbhs));
}

void dbh_release(DBH *dbh) {
  if (!dbh) return;
  // Clears the result pointer, so the next borrower does not come across the previous one's
  // result. Nothing is freed here.
  dbh->dbresult = nullptr;
  pool_release(dbh->profile->dbhs, dbh);
}

// Also clears the caller's pointer, so that a second call does nothing instead of returning the
// same connection to the pool twice.
void dbh_release_ptr(DBH **dbhp) {
  if (!dbhp) return;
  dbh_release(*dbhp);
  *dbhp = nullptr;
}

// The pointer refers to the module's own string and is good only until db_createall or db_destroy
// changes it; copy the text to keep it longer.
const char *db_tableprefix(void) { return table_prefix.c_str(); }

// Set this before db_createall: a profile that names a plugin is refused while the hook is
// missing.
void db_set_plugin_register(void (*plugin_register)(dbprofile_t *profile)) {
  hooks.plugin_register = plugin_register;
}

void db_set_service_find(service_t *(*service_find)(slice_t name)) {
  hooks.service_find = service_find;
}

// Returns null if the profile names no credit service or no lookup hook is set.
service_t *db_get_credit_service(dbprofile_t *profile) {
  if (!profile) return nullptr;
  mutex_lock(&profile->lock);
  // The name is copied so that the lock can be released before the hook runs, while a reload may
  // already be changing the field.
  std::string name(vbuf_notnull(&profile->credit_service_name),
                   vbuf_length(&profile->credit_service_name));
  mutex_unlock(&profile->lock);
  if (name.empty()) return nullptr;
  if (!hooks.service_find) return nullptr;
  // The slice points into the local string, so the hook must not keep it after returning.
  return hooks.service_find(slice_t{static_cast<uint32_t>(name.size()), name.data()});
}
