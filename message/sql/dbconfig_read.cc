// DBCONFIG reading and bookkeeping: parsing an export directory (or "lastok") in sorted file
// order, moving "lastok", removing "current", the kivsystem row, and the checks shared by the
// export (safe names and values, safe directories).
//
// The global profile and its schema version are the daemon's. No other state.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/dbconfig.h"
#include "message/sql/dbconfig_int.h"
#include "message/store/seqno.h"

namespace {

std::string text_of(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

bool has_cfg_suffix(const std::string &name) {
  return name.size() >= 5 && name.compare(name.size() - 4, 4, ".cfg") == 0;
}

// Parse every .cfg file of an open directory in sorted name order; 0 or the first failure.
int parse_dir(dynconf3_t *dc3, const std::string &path, DIR *dir) {
  const char *op = "dynconf_read_dbconfig";
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (has_cfg_suffix(name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  xlog(XLOG_INFO, "%s: Reading configuration files from `%s'\n", op, path.c_str());
  for (const std::string &name : names) {
    std::string file = path + "/" + name;
    int rc = dynconf3_parsefile(dc3, slice_from_str(file.c_str()), 1);
    if (rc != 0) {
      xlog(XLOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", op, rc, file.c_str());
      return rc;
    }
  }
  return 0;
}

DIR *open_safe(const std::string &path) {
  const char *op = "dynconf_read_dbconfig";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return nullptr;
  if (!dbconfig_dir_is_safe(path, op)) return nullptr;
  DIR *dir = opendir(path.c_str());
  xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", op, path.c_str(), static_cast<void *>(dir));
  return dir;
}

}  // namespace

std::string dbconfig_kivdir() {
  if (kivdir && *kivdir) return kivdir;
  const char *env = getenv("KIVDIR");
  return env && *env ? env : "/etc/kiv";
}

std::string dbconfig_path() { return dbconfig_kivdir() + "/dbconfig"; }

void dynconf_dbconfig_dir(vbuf_t *out) {
  vbuf_init(out);
  vbuf_append(out, dbconfig_path().c_str());
}

bool dbconfig_dir_is_safe(const std::string &path, const char *op) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    xlog(XLOG_ERROR, "%s: not reading `%s': it belongs to another user or others may write it\n",
         op, path.c_str());
    return false;
  }
  return true;
}

bool dbconfig_safe_name(const std::string &name) {
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name)
    if (!isalnum(c) && c != '_' && c != '-' && c != '.' && c != ':' && c != '@' && c != '+')
      return false;
  return true;
}

bool dbconfig_safe_value(const std::string &value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

dbprofile_t *dbconfig_globalprofile() { return globalprofile; }
int dbconfig_schema() { return globalprofile_schema; }

int dynconf_read_dbconfig(dynconf3_t *dc3, const vbuf_t *name) {
  const char *op = "dynconf_read_dbconfig";
  std::string base = dbconfig_path();
  std::string wanted = text_of(name);
  // The export directory must sit in a "dbconfig" that nobody else can change.
  bool base_ok = dbconfig_dir_is_safe(base, op);
  DIR *dir = nullptr;
  std::string path;
  if (base_ok && !wanted.empty() && wanted.find('/') == std::string::npos) {
    path = base + "/" + wanted;
    dir = open_safe(path);
  }
  if (!dir && base_ok) {
    path = base + "/lastok";
    dir = open_safe(path);
  }
  if (dir) return parse_dir(dc3, path, dir);
  if (!wanted.empty()) {
    xlog(XLOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", op,
         (base + "/lastok").c_str(), wanted.c_str());
    return -1;
  }
  xlog(XLOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", op,
       (base + "/lastok").c_str());
  return 0;
}

void dynconf_update_lastok(const vbuf_t *name) {
  const char *op = "dynconf_update_lastok";
  std::string target = text_of(name);
  std::string link = dbconfig_path() + "/lastok";
  // A new link renamed over the old one: there is always a lastok.
  std::string temp = link + ".new";
  unlink(temp.c_str());
  int rc = symlink(target.c_str(), temp.c_str());
  if (rc == 0 && rename(temp.c_str(), link.c_str()) != 0) {
    zrt_unlink(link.c_str());
    rc = rename(temp.c_str(), link.c_str());
  }
  if (rc == 0) {
    xlog(XLOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", op, target.c_str(), link.c_str());
  } else {
    unlink(temp.c_str());
    xlog(XLOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", op, target.c_str(),
         link.c_str());
  }
}

void dynconf_remove_current(void) {
  std::string link = dbconfig_path() + "/current";
  xlog(XLOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n",
       "dynconf_remove_current", link.c_str());
  unlink(link.c_str());
}

void dynconf3_update_dbconfig(const dynconf3_t *dc3, const vbuf_t *name) {
  const char *op = "dynconf3_update_dbconfig";
  dbprofile_t *profile = dbconfig_globalprofile();
  if (!profile) return;
  std::string key = "dbconfig_lastok";
  int node = get_nodeid(dc3);
  if (node > 0) {
    key += '_';
    key += std::to_string(node);
  }
  DBH *dbh = dbh_fetch(profile);
  if (!dbh) return;
  xlog(XLOG_DEBUG, "%s: Set kivsystem.%s to `%s'\n", op, key.c_str(), vbuf_notnull(name));
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT COUNT(*) FROM ");
  db_appendtablename(&sql, "kivsystem");
  vbuf_append(&sql, " WHERE keyname=");
  // A value the quoting refused is never sent.
  int rc = db_appendstring(dbh, &sql, key.c_str());
  dbresult_t *r = rc == 0 ? dbh_fetch_sql(dbh, vbuf_tostring(&sql), 3) : nullptr;
  bool exists = r && dbrow_int(dbresult_get_row(r, 0), 0, 0) > 0;
  dbresult_free(r);
  vbuf_init(&sql);
  if (exists) {
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "kivsystem");
    vbuf_append(&sql, " SET value=");
    rc |= db_append_vbuf(dbh, &sql, name);
    vbuf_append(&sql, " WHERE keyname=");
    rc |= db_appendstring(dbh, &sql, key.c_str());
  } else {
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "kivsystem");
    vbuf_append(&sql, " (keyname, value) VALUES (");
    rc |= db_appendstring(dbh, &sql, key.c_str());
    vbuf_append(&sql, ", ");
    rc |= db_append_vbuf(dbh, &sql, name);
    vbuf_append(&sql, ")");
  }
  if (rc == 0) dbh_run_sql(dbh, vbuf_tostring(&sql));
  vbuf_freeptr(&sql);
  dbh_release(dbh);
}
