// --initdbconfig: the CONNECTOR, PLUGIN and SATPOOL sections of server.cfg copied into the cfg_
// tables. A connector's id is found or created and its options are replaced (delete, then one
// multi-row insert) inside one transaction, so a failure leaves the old options in place.
// Plug-in and SAT pool rows are updated when their name exists, else inserted. A value that
// cannot be written as a literal (a backslash or NUL without the driver's own quoting) refuses
// its section: no statement holding it, or changing that section's rows, is sent. No state.
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/url.h"
#include "config/confmask.h"
#include "config/dynconf3.h"
#include "message/db.h"
#include "message/sql/dbconfig.h"
#include "message/sql/dbconfig_int.h"

namespace {

const char *const kOp = "dynconf_init_dbconfig";

struct Import {
  DBH *dbh;
  std::string prefix;  // KIVDIR + "/", removed from stored paths
  int connectors = 0, plugins = 0, satpools = 0;
};

std::string table(const char *name) { return std::string(db_tableprefix()) + name; }

// The text as an SQL literal; none when the quoting refuses it (it has logged why).
std::optional<std::string> quoted(DBH *dbh, const std::string &text) {
  vbuf_t v;
  vbuf_init0(&v);
  int rc = db_appendstring2(dbh, &v, text.data(), static_cast<int>(text.size()));
  std::optional<std::string> out;
  if (rc == 0) out.emplace(vbuf_notnull(&v), vbuf_length(&v));
  vbuf_freeptr(&v);
  return out;
}

void refused(const char *what, const std::string &name) {
  xlog(XLOG_ERROR, "%s: %s `%s' holds a value that cannot be written to the database; its rows "
       "were left as they were\n", kOp, what, name.c_str());
}

std::string strip_prefix(const std::string &path, const std::string &prefix) {
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

// The id of the row whose name is that literal, -1 when there is none, -2 when the query failed.
long find_id(DBH *dbh, const char *tbl, const std::string &name_literal) {
  std::string sql = "SELECT id FROM " + table(tbl) + " WHERE name=" + name_literal;
  dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), 3);
  if (!r) return -2;
  long id = r->nrows > 0 ? static_cast<long>(dbrow_int64(dbresult_get_row(r, 0), 0, -1)) : -1;
  dbresult_free(r);
  return id;
}

bool run(DBH *dbh, const std::string &sql) { return dbh_run_sql(dbh, sql.c_str()) == 0; }

// A value as the log may show it: an address without its user information (password hiding
// on), any other text with the secrets that the configuration masks hidden.
std::string shown(const std::string &text, bool address) {
  slice_t value{static_cast<uint32_t>(text.size()), text.data()};
  vbuf_t out;
  vbuf_init0(&out);
  if (address && conf_hide_passwords())
    url_mask_userinfo(value, &out);
  else
    conf_mask_secrets(value, &out);
  std::string result(vbuf_notnull(&out), vbuf_length(&out));
  vbuf_freeptr(&out);
  return result;
}

// The rows of one section, gathered before the connector's id is known.
struct OptionRows {
  Import *import;
  int keyorder = 0;
  std::vector<std::string> tails;  // ", keyorder, keyname, value, NOW())" of each row
  bool refused = false;            // a value could not be quoted: no row may be written
};

// One value of a connector section as a row of cfg_connectoroptions.
void add_option_row(const conf_value_t *value, const conf_value_info_t *info) {
  OptionRows *rows = static_cast<OptionRows *>(info->arg);
  const char *keyname = dynconf3_get_keyname(info->name);
  if (!keyname || !info->entry) return;
  bool secret = conf_is_password_keyword(slice_from_str(keyname));
  conf_type_t type = info->entry->type;
  xlog(XLOG_DEBUG2, "%s: section has option %d (`%s') of type %d\n", kOp, info->name, keyname, type);
  std::string text(vbuf_notnull(&value->string_value), vbuf_length(&value->string_value));
  std::string literal;
  char buf[64];
  switch (type) {
    case CONF_TYPE_ADDRESS:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
      xlog(XLOG_DEBUG2, "%s: store string `%s'\n", kOp,
           secret ? "" : shown(text, type == CONF_TYPE_ADDRESS).c_str());
      literal = quoted(rows->import->dbh, text).value_or(std::string());
      break;
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_EXECUTABLE_FILE:
    case CONF_TYPE_FILE_NAME:
      text = strip_prefix(text, rows->import->prefix);
      xlog(XLOG_DEBUG2, "%s: store trimmed path `%s'\n", kOp, text.c_str());
      literal = quoted(rows->import->dbh, text).value_or(std::string());
      break;
    case CONF_TYPE_FLOAT:
      xlog(XLOG_DEBUG2, "%s: store float %lf\n", kOp, value->float_value);
      snprintf(buf, sizeof buf, "%.6f", value->float_value);
      literal = buf;
      break;
    default:
      xlog(XLOG_DEBUG2, "%s: store integer %ld\n", kOp, static_cast<long>(value->long_value));
      literal = std::to_string(static_cast<long long>(value->long_value));
      break;
  }
  std::optional<std::string> key = quoted(rows->import->dbh, keyname);
  if (literal.empty() || !key) {  // a quoted literal is never empty
    rows->refused = true;
    return;
  }
  // Appended piece by piece: GCC 12 misreads "literal" + std::string chains (-Wrestrict).
  std::string &v = rows->tails.emplace_back();
  v += ", ";
  v += std::to_string(++rows->keyorder);
  v += ", ";
  v += *key;
  v += ", ";
  v += literal;
  v += ", NOW())";
}

void import_connector(slice_t name_slice, conf_section_t *section, void *arg) {
  Import *import = static_cast<Import *>(arg);
  DBH *dbh = import->dbh;
  std::string name(name_slice.ptr ? name_slice.ptr : "", name_slice.len);
  std::optional<std::string> name_literal = quoted(dbh, name);
  OptionRows rows{import, 0, {}, false};
  if (name_literal) dynconf3_section_foreach_value(section, add_option_row, &rows);
  if (!name_literal || rows.refused) {
    refused("connector", name);
    return;
  }
  if (!run(dbh, "START TRANSACTION")) return;
  long id = find_id(dbh, "cfg_connectors", *name_literal);
  if (id == -1) {
    std::string sql = "INSERT INTO " + table("cfg_connectors") +
                      " (name, connector_order, updated) SELECT " + *name_literal +
                      ", COALESCE(MAX(connector_order), 0) + 1, NOW() FROM " + table("cfg_connectors");
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), 3);
    id = r && r->lastid > 0 ? static_cast<long>(r->lastid) : -1;
    dbresult_free(r);
  }
  if (id < 0) {
    xlog(XLOG_WARNING, "%s: can't get id for connector `%s'\n", kOp, name.c_str());
    run(dbh, "ROLLBACK");
    return;
  }
  std::string values;  // "(id, ...), (id, ...)"
  for (const std::string &tail : rows.tails) {
    if (!values.empty()) values += ", ";
    values += '(';
    values += std::to_string(id);
    values += tail;
  }
  bool ok = run(dbh, "DELETE FROM " + table("cfg_connectoroptions") +
                         " WHERE connectorid=" + std::to_string(id));
  if (ok && !values.empty())
    ok = run(dbh, "INSERT INTO " + table("cfg_connectoroptions") +
                      " (connectorid, keyorder, keyname, value, updated) VALUES " + values);
  if (ok && run(dbh, "COMMIT")) {
    import->connectors++;
    return;
  }
  xlog(XLOG_ERROR, "%s: the options of connector `%s' were left as they were\n", kOp, name.c_str());
  run(dbh, "ROLLBACK");
}

// One column of a plug-in or SAT pool row; no literal when its text was refused.
struct Column {
  const char *column;
  std::optional<std::string> literal;
};

void upsert(Import *import, const char *tbl, const std::string &name, const std::vector<Column> &cols) {
  DBH *dbh = import->dbh;
  const bool plugin = strcmp(tbl, "cfg_plugins") == 0;
  std::optional<std::string> name_literal = quoted(dbh, name);
  bool ok = name_literal.has_value();
  for (const Column &c : cols) ok = ok && c.literal.has_value();
  if (!ok) {
    refused(plugin ? "plug-in" : "SAT pool", name);
    return;
  }
  long id = find_id(dbh, tbl, *name_literal);
  if (id == -2) return;
  std::string sql;
  if (id >= 0) {
    sql = "UPDATE " + table(tbl) + " SET name=" + *name_literal + ", updated=NOW()";
    for (const Column &c : cols) sql += std::string(", `") + c.column + "`=" + *c.literal;
    sql += " WHERE id=" + std::to_string(id);
  } else {
    std::string names = "name, updated", values = *name_literal + ", NOW()";
    for (const Column &c : cols) {
      names += std::string(", `") + c.column + "`";
      values += ", " + *c.literal;
    }
    sql = "INSERT INTO " + table(tbl) + " (" + names + ") VALUES (" + values + ")";
  }
  if (!run(dbh, sql)) return;
  if (plugin)
    import->plugins++;
  else
    import->satpools++;
}

std::string section_text(const conf_section_t *section, conf_name_t key) {
  vbuf_t v;
  vbuf_init0(&v);
  dynconf3_section_get_vbuf(section, key, &v);
  std::string out(vbuf_notnull(&v), vbuf_length(&v));
  vbuf_freeptr(&v);
  return out;
}

void import_plugin(slice_t name_slice, conf_section_t *section, void *arg) {
  Import *import = static_cast<Import *>(arg);
  std::string name(name_slice.ptr ? name_slice.ptr : "", name_slice.len);
  std::vector<Column> cols = {
      {"instances", std::to_string(dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1))},
      {"offset", std::to_string(dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0))},
  };
  const struct { const char *column; std::string text; } texts[] = {
      {"library", strip_prefix(section_text(section, CONF_PLUGIN_LIBRARY), import->prefix)},
      {"config", section_text(section, CONF_PLUGIN_CONFIG)},
      {"dbprofile", section_text(section, CONF_PLUGIN_DBPROFILE)},
  };
  for (const auto &t : texts)
    if (!t.text.empty()) cols.push_back({t.column, quoted(import->dbh, t.text)});
  upsert(import, "cfg_plugins", name, cols);
}

void import_satpool(slice_t name_slice, conf_section_t *section, void *arg) {
  Import *import = static_cast<Import *>(arg);
  std::string name(name_slice.ptr ? name_slice.ptr : "", name_slice.len);
  const struct { const char *column; conf_name_t key; } numbers[] = {
      {"threaded", CONF_SAT_THREADED}, {"quoted_reply", CONF_SAT_QUOTEDREPLY},
      {"ignore_destaddr", CONF_SAT_IGNORE_DESTADDR}, {"random", CONF_SAT_RANDOM},
      {"expire", CONF_SAT_EXPIRE}};
  std::vector<Column> cols;
  for (const auto &n : numbers)
    cols.push_back({n.column, std::to_string(dynconf3_section_get_long_value(section, n.key, 0))});
  std::string range = section_text(section, CONF_SAT_ADDRESSRANGE);
  if (!range.empty()) cols.push_back({"addressrange", quoted(import->dbh, range)});
  upsert(import, "cfg_satpools", name, cols);
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

int dynconf_init_dbconfig(const dynconf3_t *dc3) {
  DBH *dbh = dbh_fetch(dbconfig_globalprofile());
  if (!dbh) {
    xlog(XLOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", kOp);
    return -1;
  }
  Import import{dbh, dbconfig_kivdir() + "/"};
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, import_connector, &import);
  dynconf3_foreach_section(dc3, CONF_SECTION_PLUGIN, import_plugin, &import);
  dynconf3_foreach_section(dc3, CONF_SECTION_SATPOOL, import_satpool, &import);
  dbh_release(dbh);
  int saved = logstdout;
  logstdout = 1;
  xlog(XLOG_INFO, "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n",
       import.connectors, plural(import.connectors), import.plugins, plural(import.plugins),
       import.satpools, plural(import.satpools));
  xlog(XLOG_INFO, "Not importing general options into the database.\n");
  logstdout = saved;
  return 0;
}
