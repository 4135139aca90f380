// DBCONFIG export: the time of the latest change of the cfg_ tables, their rows as .cfg texts,
// and the export directory written whole: a temporary directory ".export-<pid>-<n>" whose files
// and the directory itself are synced to disk before it is renamed into place, and "dbconfig" is
// synced after the rename, so an export seen after a crash or power loss is complete. Temporary
// directories left by a process that died meanwhile are removed by the next export.
//
// The texts are built in memory first; an export directory of the same change time with the same
// content means nothing changed. Rows that would put unsafe text into a .cfg line are refused and
// logged. No state of its own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/dynconf3.h"
#include "config/dynconf3_int.h"
#include "message/db.h"
#include "message/sql/dbconfig.h"
#include "message/sql/dbconfig_int.h"

namespace {

// The header declares this as a public function; the name is spelled out here so that log lines
// from every helper below carry the operation's name, not the helper's.
const char *const kOp = "dynconf_load_from_db";

using Files = std::map<std::string, std::string>;  // file name -> content

// A table whose column "updated" takes part in the change time, and the lowest schema number at
// which it is queried.
struct ChangeTable {
  // Name without the prefix; table() adds the prefix, while the failure message shows the name as
  // it stands here.
  const char *table;
  // 0 sets no practical lower bound. With schema 47, an entry of 48 is passed over; querying it
  // anyway would turn a missing table into a failure of the whole export.
  int min_schema;
};

// One table that cannot be queried ends the export, so an entry added here needs the right schema
// number beside it.
const ChangeTable kChangeTables[] = {
    {"cfg_connectors", 0}, {"cfg_connectoroptions", 0}, {"cfg_plugins", 0},
    {"cfg_satpools", 0},   {"cfg_general", 0},          {"cfg_connectorgroups", 48},
    {"cfg_throttles", 48},
};

// Puts the configured prefix before a table name. The result goes into the SQL unquoted, so
// callers pass constant names.
std::string table(const char *name) { return std::string(db_tableprefix()) + name; }

// Copies the column by its length, not up to the first NUL, so a NUL inside a value stays visible
// to the later checks. The copy also outlives the row, which the writers need for a section name
// used across several rows.
std::string field(const dbrow_t *row, int n) {
  const vbuf_t *v = dbrow_field(row, n);
  return std::string(vbuf_notnull(v), vbuf_length(v));
}

// A note as comment lines: "# " at its start and after every line feed followed by more text.
void append_note(std::string &out, const std::string &note) {
  // Without this an empty note would still leave a lone "# " line.
  if (note.empty()) return;
  out += "# ";
  for (size_t i = 0; i < note.size(); i++) {
    char c = note[i];
    // CR and NUL are dropped rather than refused: a note is only a comment, so losing them changes
    // no setting. The text a, CR, LF, b becomes the two lines "# a" and "# b".
    if (c == '\r' || c == 0) continue;
    out += c;
    // Each continuation line must get its own mark, or the rest of a note would be parsed as
    // configuration. A line feed at the very end gets none, so no empty comment line follows.
    if (c == '\n' && i + 1 < note.size()) out += "# ";
  }
  // Ends the comment line, because the caller appends a keyword or section header directly after
  // it.
  if (out.back() != '\n') out += '\n';
}

// An empty value yields the bare keyword without "=", so EXAMPLE with "" gives the line "EXAMPLE"
// and with "5" gives "EXAMPLE=5". The caller has to check both parts first; nothing is escaped
// here.
void append_option(std::string &out, const std::string &keyword, const std::string &value) {
  out += keyword;
  if (!value.empty()) out += "=" + value;
  out += '\n';
}

// Names land unquoted in a section header, so callers drop the row or section when this returns
// false. The name is printed only if it passes the value check, which keeps a line break out of
// the log.
bool check_name(const char *what, const std::string &name) {
  if (dbconfig_safe_name(name)) return true;
  xlog(XLOG_ERROR, "%s: refusing %s name `%s' from the database: not a safe name\n", kOp, what,
       dbconfig_safe_value(name) ? name.c_str() : "(holds a line break)");
  return false;
}

// A line break in a value would start a new line of its own in the .cfg text. The log names the
// keyword and section but leaves out the value.
bool check_value(const char *section, const std::string &keyword, const std::string &value) {
  if (dbconfig_safe_value(value)) return true;
  xlog(XLOG_ERROR, "%s: refusing the value of `%s' in `%s' from the database: it holds a line break\n",
       kOp, keyword.c_str(), section);
  return false;
}

// The keyword must have a safe form and also be registered for this kind of section; the form is
// tested first, so the registry is not asked about malformed text. The section argument serves the
// message only.
bool check_keyword(conf_section_no_t section_no, const std::string &section,
                   const std::string &keyword) {
  if (dbconfig_safe_name(keyword) && dc3_get_name(section_no, keyword) != CONF_NO_NAME) return true;
  xlog(XLOG_ERROR, "%s: refusing unknown keyword `%s' in `%s' from the database\n", kOp,
       dbconfig_safe_value(keyword) ? keyword.c_str() : "(holds a line break)", section.c_str());
  return false;
}

// Run a query of the export; null (logged by the SQL layer) when it gives no result set.
dbresult_t *query(DBH *dbh, const std::string &sql) { return dbh_fetch_sql(dbh, sql.c_str(), 3); }

// The join gives one row per enabled option, with the connector's columns repeated, so a section
// is opened when the id changes and closed at the next change. A connector without an enabled
// option yields no row and therefore no section.
int write_connectors(DBH *dbh, Files &files) {
  dbresult_t *r = query(dbh,
      "SELECT c.id, c.name, c.note, o.keyname, o.value, o.note FROM " + table("cfg_connectors") +
      " c JOIN " + table("cfg_connectoroptions") + " o ON o.connectorid = c.id"
      " WHERE c.id IS NOT NULL AND c.name IS NOT NULL AND c.disabled = 0"
      " AND o.keyname IS NOT NULL AND o.disabled = 0"
      " ORDER BY c.connector_order, c.name, o.keyorder, o.keyname");
  // A failed query is reported as -1 so that the caller gives up the export, instead of writing
  // one that lacks this file.
  if (!r) return -1;
  std::string out;
  bool any = false, open = false, skip = false;
  long prev = -1;
  std::string name;
  while (dbrow_t *row = dbresult_fetchrow(r)) {
    long id = dbrow_int64(row, 0, 0);
    if (id != prev) {
      if (open) out += ">\n\n";
      open = false;
      // Set before the name check, so the remaining rows of a refused connector do not look like a
      // new one and fall to the skip test below.
      prev = id;
      name = field(row, 1);
      skip = !check_name("connector", name);
      if (skip) continue;
      xlog(XLOG_DEBUG, "%s: load data for connector `%s'\n", kOp, name.c_str());
      append_note(out, field(row, 2));
      out += "CONNECTOR " + name + " <\n";
      open = any = true;
    }
    // Drops the options of a refused connector; without it they would be appended outside their
    // own section.
    if (skip) continue;
    std::string keyword = field(row, 3), value = field(row, 4);
    if (!check_keyword(CONF_SECTION_CONNECTOR, name, keyword) || !check_value(name.c_str(), keyword, value))
      continue;
    // Comes after the checks, so a refused option leaves no stray note behind.
    append_note(out, field(row, 5));
    append_option(out, keyword, value);
  }
  // The loop closes a section when the next one begins, which leaves the last one to be closed
  // here.
  if (open) out += ">\n\n";
  dbresult_free(r);
  // The file is created only when a section was opened, so a table without usable rows gives no
  // file at all rather than an empty one.
  if (any) files["connectors.cfg"] = out;
  return 0;
}

// General options stand outside any section, so the rows become plain option lines with no header
// or closing mark.
int write_general(DBH *dbh, Files &files) {
  dbresult_t *r = query(dbh, "SELECT keyname, value FROM " + table("cfg_general") +
                                 " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname");
  if (!r) return -1;
  std::string out;
  bool any = false;
  while (dbrow_t *row = dbresult_fetchrow(r)) {
    std::string keyword = field(row, 0), value = field(row, 1);
    if (!check_keyword(CONF_SECTION_GENERAL, "general", keyword) ||
        !check_value("general", keyword, value))
      continue;
    append_option(out, keyword, value);
    any = true;
  }
  dbresult_free(r);
  if (any) files["general.cfg"] = out;
  return 0;
}

// One row is one complete section. Its texts are all checked before the first append, so a refused
// plug-in leaves nothing half written.
int write_plugins(DBH *dbh, Files &files) {
  dbresult_t *r = query(dbh, "SELECT name, instances, `offset`, library, config, note, dbprofile FROM " +
                                 table("cfg_plugins") + " WHERE name IS NOT NULL AND disabled = 0");
  if (!r) return -1;
  std::string out;
  bool any = false;
  while (dbrow_t *row = dbresult_fetchrow(r)) {
    std::string name = field(row, 0);
    if (!check_name("plug-in", name)) continue;
    const struct { const char *keyword; int col; } texts[] = {
        {"LIBRARY", 3}, {"CONFIG", 4}, {"DBPROFILE", 6}};
    bool ok = true;
    // Once ok is false the remaining texts are not checked, so a row with several bad values logs
    // the first one.
    for (const auto &t : texts) ok = ok && check_value(name.c_str(), t.keyword, field(row, t.col));
    if (!ok) continue;
    append_note(out, field(row, 5));
    out += "PLUGIN " + name + " <\n";
    // Zero is left out, here and for OFFSET: a row with 2 instances and offset 0 gives INSTANCES=2
    // and no OFFSET line.
    if (int n = dbrow_int(row, 1, 0)) out += "INSTANCES=" + std::to_string(n) + "\n";
    if (int n = dbrow_int(row, 2, 0)) out += "OFFSET=" + std::to_string(n) + "\n";
    for (const auto &t : texts)
      if (!field(row, t.col).empty()) out += std::string(t.keyword) + "=" + field(row, t.col) + "\n";
    out += ">\n\n";
    any = true;
  }
  dbresult_free(r);
  if (any) files["plugins.cfg"] = out;
  return 0;
}

// Flags become bare keywords when their column is above 0 and are left out otherwise; numbers and
// texts are written as assignments when they are neither 0 nor empty.
int write_satpools(DBH *dbh, Files &files) {
  // The column is selected from schema 44 on; asking an older table for it would make the whole
  // query fail. It is appended last, so the other column numbers stay the same either way.
  bool softfail = dbconfig_schema() >= 44;
  dbresult_t *r = query(dbh, std::string("SELECT name, threaded, quoted_reply, ignore_destaddr, `random`, "
                                         "expire, addressrange, note") +
                                 (softfail ? ", softfail" : "") + " FROM " + table("cfg_satpools") +
                                 " WHERE name IS NOT NULL AND disabled = 0");
  if (!r) return -1;
  std::string out;
  bool any = false;
  const struct { const char *keyword; int col; } flags[] = {
      {"THREADED", 1}, {"QUOTEDREPLY", 2}, {"IGNORE_DESTADDR", 3}, {"RANDOM", 4}};
  while (dbrow_t *row = dbresult_fetchrow(r)) {
    std::string name = field(row, 0);
    if (!check_name("SAT pool", name) || !check_value(name.c_str(), "ADDRESSRANGE", field(row, 6)))
      continue;
    append_note(out, field(row, 7));
    out += "SATPOOL " + name + " <\n";
    for (const auto &f : flags)
      if (dbrow_int(row, f.col, 0) > 0) out += std::string(f.keyword) + "\n";
    if (int n = dbrow_int(row, 5, 0)) out += "EXPIRE=" + std::to_string(n) + "\n";
    if (!field(row, 6).empty()) out += "ADDRESSRANGE=" + field(row, 6) + "\n";
    // Column 8 exists only when softfail was selected, so the flag has to be tested before the
    // column is read.
    if (softfail && dbrow_int(row, 8, 0) > 0) out += "SOFTFAIL\n";
    out += ">\n\n";
    any = true;
  }
  dbresult_free(r);
  if (any) files["satpools.cfg"] = out;
  return 0;
}

// Follows the same open, skip and close scheme as the connector writer, with one row per group
// member. A group whose members are all refused still appears as a section holding its TYPE.
int write_groups(DBH *dbh, Files &files) {
  // Returning 0 without a file lets the export go on for schemas below 48, where these tables are
  // not queried.
  if (dbconfig_schema() < 48) return 0;
  dbresult_t *r = query(dbh, "SELECT g.id, g.name, g.group_type, e.connector_name, e.weight FROM " +
                                 table("cfg_connectorgroups") + " g JOIN " +
                                 table("cfg_connectorgroup_entries") +
                                 " e ON e.group_id = g.id WHERE g.disabled = 0 ORDER BY g.id, e.order_no");
  if (!r) return -1;
  std::string out;
  bool any = false, open = false, skip = false;
  long prev = -1;
  while (dbrow_t *row = dbresult_fetchrow(r)) {
    long id = dbrow_int64(row, 0, 1);
    if (id != prev) {
      if (open) out += ">\n\n";
      open = false;
      prev = id;
      std::string name = field(row, 1);
      skip = !check_name("connector group", name);
      if (skip) continue;
      out += "CONNECTORGROUP " + name + " <\n";
      // Type 1 is written as LB, and any other number as FAILOVER.
      out += std::string("TYPE=") + (dbrow_int(row, 2, 0) == 1 ? "LB" : "FAILOVER") + "\n";
      open = any = true;
    }
    if (skip) continue;
    std::string member = field(row, 3);
    if (!check_name("connector", member)) continue;
    // Member and weight share one value: member "smtp1" with weight 2 gives CONNECTOR=smtp1:2.
    out += "CONNECTOR=" + member + ":" + std::to_string(dbrow_int(row, 4, 1)) + "\n";
  }
  if (open) out += ">\n\n";
  dbresult_free(r);
  if (any) files["connectorgroups.cfg"] = out;
  return 0;
}

// The LIMIT line is written for every accepted row, unlike the text settings, which appear only
// when they are not empty.
int write_throttles(DBH *dbh, Files &files) {
  if (dbconfig_schema() < 48) return 0;
  dbresult_t *r = query(dbh, "SELECT name, `limit`, timespan, `keys`, `mode`, reroute_target, reason FROM " +
                                 table("cfg_throttles") + " WHERE disabled = 0 ORDER BY name");
  if (!r) return -1;
  std::string out;
  bool any = false;
  // MODE stands here twice because columns 4 and 5 are joined into a single MODE line; each is
  // checked by itself under that keyword.
  const struct { const char *keyword; int col; } texts[] = {
      {"TIMESPAN", 2}, {"KEYS", 3}, {"MODE", 4}, {"MODE", 5}, {"REASON", 6}};
  while (dbrow_t *row = dbresult_fetchrow(r)) {
    std::string name = field(row, 0);
    if (!check_name("throttle", name)) continue;
    bool ok = true;
    for (const auto &t : texts) ok = ok && check_value(name.c_str(), t.keyword, field(row, t.col));
    if (!ok) continue;
    out += "THROTTLE " + name + " <\n";
    out += "LIMIT=" + std::to_string(dbrow_int(row, 1, 1)) + "\n";
    // Empty texts are left out, so the throttle's own defaults apply.
    if (!field(row, 2).empty()) out += "TIMESPAN=" + field(row, 2) + "\n";
    if (!field(row, 3).empty()) out += "KEYS=" + field(row, 3) + "\n";
    if (!field(row, 4).empty()) {
      out += "MODE=";
      out += field(row, 4);
      // The target follows the mode after a colon: mode "a" and target "b" give MODE=a:b, and an
      // empty target gives MODE=a. A target without a mode is not written.
      if (!field(row, 5).empty()) {
        out += ':';
        out += field(row, 5);
      }
      out += '\n';
    }
    if (!field(row, 6).empty()) out += "REASON=" + field(row, 6) + "\n";
    out += ">\n\n";
    any = true;
  }
  dbresult_free(r);
  if (any) files["throttles.cfg"] = out;
  return 0;
}

// The latest change over the tables: the time (0 for none), or -1 with the failing table named.
long last_change(DBH *dbh, std::string *failed) {
  long latest = 0;
  for (const ChangeTable &t : kChangeTables) {
    // The skipped table adds nothing to the maximum, so older schemas get their change time from
    // the remaining tables.
    if (dbconfig_schema() < t.min_schema) continue;
    dbresult_t *r = query(dbh, "SELECT UNIX_TIMESTAMP(MAX(updated)) FROM " + table(t.table));
    if (!r || r->err != 0) {
      // A result object alone does not prove success; its error field is examined too before a row
      // is read.
      dbresult_free(r);
      *failed = t.table;
      return -1;
    }
    long when = static_cast<long>(dbrow_int64(dbresult_get_row(r, 0), 0, 0));
    dbresult_free(r);
    xlog(XLOG_DEBUG2, "%s: table `%s' last updated at %ld\n", kOp, t.table, when);
    if (when > latest) latest = when;
  }
  return latest;
}

// The .cfg files of a directory, or false when it cannot be listed.
bool read_dir(const std::string &dir, Files &files) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const auto &entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Regular files are read whatever their extension. An extra file in an export directory
    // therefore makes it differ from the generated set.
    files[entry.path().filename().string()] = ss.str();
  }
  return true;
}

// Syncs a directory (its entries); false on failure.
bool sync_dir(const std::string &dir) {
  // O_DIRECTORY makes the open fail on anything that is not a directory. Syncing the directory
  // covers the names in it, which syncing the files alone does not guarantee.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
}

// Writes content to path (mode 0640) and syncs it; false on failure.
bool write_file(const std::string &path, const std::string &content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  // The mode given to open is reduced by the process umask; with 077 the file would end up as
  // 0600. Setting it explicitly makes the result independent of that.
  bool ok = fchmod(fd, 0640) == 0;
  // write may take only part of the data, so the loop goes on from the offset reached. An
  // interrupted call is repeated, and a result of 0 counts as failure, which keeps the loop from
  // spinning.
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += (size_t)n;
  }
  if (ok) ok = fsync(fd) == 0;
  // close can change errno, so the value of the earlier failure is kept for the caller's message.
  // An error from close is taken over only when everything before it succeeded.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok;
}

// The directory must not exist yet, since a failing mkdir ends the attempt. Each file is synced as
// it is written and the directory last. On failure the partial directory stays, and the caller
// removes it.
bool write_dir(const std::string &dir, const Files &files) {
  if (mkdir(dir.c_str(), DBCONFIG_DIR_MODE) != 0) {
    xlog(XLOG_ERROR, "%s: could not create directory `%s', errno %d\n", kOp, dir.c_str(), errno);
    return false;
  }
  for (const auto &[name, content] : files) {
    std::string path = dir + "/" + name;
    xlog(XLOG_DEBUG, "%s: create config file from DB in `%s'\n", kOp, path.c_str());
    if (!write_file(path, content)) {
      xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", kOp, path.c_str(), errno);
      return false;
    }
  }
  if (!sync_dir(dir)) {
    xlog(XLOG_ERROR, "%s: could not sync directory `%s', errno %d\n", kOp, dir.c_str(), errno);
    return false;
  }
  return true;
}

// Removes the temporary directories of exports whose process is gone (killed in the middle).
void remove_stale_temps(const std::string &base) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return;
  // Paths are collected first and removed afterwards, so the directory is not changed while it is
  // being iterated.
  std::vector<std::string> stale;
  for (const auto &entry : it) {
    std::string name = entry.path().filename().string();
    int pid = 0;
    unsigned n = 0;
    char end = 0;
    // The trailing %c detects extra characters: ".export-12-3" converts two items and matches,
    // while ".export-12-3x" converts three and is left alone.
    if (sscanf(name.c_str(), ".export-%d-%u%c", &pid, &n, &end) != 2 || pid <= 0) continue;
    // Signal 0 sends nothing and only tests for the process. Success means it is running, and
    // errors other than ESRCH, such as EPERM, do not prove it gone; in these cases the directory
    // stays. This process's own directories are passed over as well.
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(entry.path().string());
  }
  for (const std::string &path : stale) {
    xlog(XLOG_WARNING, "%s: removing `%s' left by an export that did not finish\n", kOp,
         path.c_str());
    std::filesystem::remove_all(path, ec);
  }
}

// "dbconfig" exists, is ours and closed to others (a directory left too open by an older
// version is closed; one of another user is refused).
bool ensure_dbconfig_dir(const std::string &base) {
  // An existing entry is accepted at this point, whatever it is; the checks below decide whether
  // it can be used.
  if (mkdir(base.c_str(), DBCONFIG_DIR_MODE) != 0 && errno != EEXIST) {
    xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", kOp, base.c_str());
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link is never taken for a directory here and its
  // target's mode is not changed.
  if (lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    xlog(XLOG_WARNING, "%s: closing directory `%s' to group and others\n", kOp, base.c_str());
    chmod(base.c_str(), DBCONFIG_DIR_MODE);
  }
  // The final verdict is taken after the chmod, from the state then on disk, so a chmod that
  // failed does not count as success.
  return dbconfig_dir_is_safe(base, kOp);
}

// Uses local time, with zero-padded fields from the year down to the second. The 19 characters of
// a four-digit year fit the buffer; fractions of a second do not appear, hence the numbered names.
std::string time_name(long when) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
  return buf;
}

// Together with the process id this gives each attempt in a process its own temporary name; being
// atomic, it also does so across threads.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// Works in three stages: find the change time, build the texts in memory while holding the
// connection, then compare with the disk and write. A return of 0 with an empty name means there
// is no new export to read.
int dynconf_load_from_db(vbuf_t *name) {
  vbuf_init(name);
  dbprofile_t *profile = dbconfig_globalprofile();
  if (!profile) {
    xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", kOp);
    return DBCONFIG_NO_DATABASE;
  }
  DBH *dbh = dbh_fetch(profile);
  if (!dbh) {
    xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", kOp);
    return DBCONFIG_NO_DATABASE;
  }
  std::string failed;
  long latest = last_change(dbh, &failed);
  if (latest < 0) {
    // Reported like a missing database, not as a failed export, so the caller can tell the two
    // cases apart.
    xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", kOp, failed.c_str());
    dbh_release(dbh);
    return DBCONFIG_NO_DATABASE;
  }
  // Without a change time there is no name for a directory, so this ends as a success with nothing
  // written.
  if (latest == 0) {
    xlog(XLOG_INFO, "%s: Found no entries with column 'updated' set\n", kOp);
    dbh_release(dbh);
    return 0;
  }
  Files files;
  // The order does not affect the result, since each writer fills its own file in a sorted map.
  // The first failure stops the rest.
  int (*const writers[])(DBH *, Files &) = {write_connectors, write_general, write_plugins,
                                            write_satpools,   write_groups,  write_throttles};
  int rc = 0;
  for (auto writer : writers)
    if ((rc = writer(dbh, files)) != 0) break;
  // Released on success and failure alike, before any disk work, so the connection is not held
  // during the syncs.
  dbh_release(dbh);
  if (rc != 0) return -1;

  std::string base = dbconfig_path();
  if (!ensure_dbconfig_dir(base)) return -1;
  // The newest export of this change time with the same content is the export we have; any other
  // content (a change within the same second, also one back to an earlier state) gets the next
  // numbered name ("<time>.1", ...).
  std::string stamp = time_name(latest);
  auto candidate = [&stamp](int n) { return n == 0 ? stamp : stamp + "." + std::to_string(n); };
  constexpr int kMaxSameSecond = 1000;
  // Counts up to the first free name. If the plain time and ".1" exist, next becomes 2, the
  // comparison below uses ".1", and a new export would be ".2".
  int next = 0;
  struct stat st;
  while (next < kMaxSameSecond && lstat((base + "/" + candidate(next)).c_str(), &st) == 0) next++;
  Files newest;
  // The maps compare file names and contents together. This test precedes the limit check, so even
  // with 1000 names taken an unchanged export still succeeds.
  if (next > 0 && read_dir(base + "/" + candidate(next - 1), newest) && newest == files) {
    xlog(XLOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n", kOp,
         base.c_str());
    return 0;
  }
  if (next >= kMaxSameSecond) {
    xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", kOp, base.c_str());
    return -1;
  }
  remove_stale_temps(base);
  std::string target = candidate(next);
  std::string temp = base + "/.export-" + std::to_string(getpid()) + "-" +
                     std::to_string(temp_counter++);
  std::error_code ec;
  // The rename is tried only after the directory was written completely. Source and target share
  // one parent, so it is a plain change of name and readers never see a partial export under the
  // final name.
  if (!write_dir(temp, files) || rename(temp.c_str(), (base + "/" + target).c_str()) != 0) {
    xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", kOp, base.c_str());
    std::filesystem::remove_all(temp, ec);
    return -1;
  }
  // Until "dbconfig" itself is synced the rename may not survive a power loss: an export that is
  // not known to be there is not used.
  if (!sync_dir(base)) {
    xlog(XLOG_ERROR, "%s: could not sync directory `%s', errno %d\n", kOp, base.c_str(), errno);
    // If the directory stayed, the next call would find equal content there, return an empty name
    // and so never hand this export to the caller.
    std::filesystem::remove_all(base + "/" + target, ec);
    return -1;
  }
  // The name is filled in at the last step, so on every earlier return it is still empty.
  vbuf_append(name, target.c_str());
  return 0;
}
