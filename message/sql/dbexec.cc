// Running statements through a profile's driver, and the profile's database log.
//
// Every statement goes to "db.<profile>" as "(<profile>,<instance>) <sql>" at DEBUG, followed by a
// summary of its result; password literals are masked while password hiding is on, the values of
// the columns "password" and "md5password" are always written as "*", and so is the "value" of a
// row whose "keyname" names a password keyword while hiding is on. The texts are built only
// when the line will be written. No state; the connection belongs to the calling thread.
#include <strings.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/log/profiling.h"
#include "config/confmask.h"
#include "message/db.h"
#include "message/sql/db_int.h"

namespace {

constexpr int kDbLogFlags = XLOG_FAC_DB | XLOG_DEBUG;

bool is_secret_column(const vbuf_t *name) {
  const char *text = vbuf_notnull(name);
  // Every column whose name holds "password" (password, md5password, crypt_password ...).
  return strcasestr(text, "password") != nullptr;
}

// The column "value" of a row whose column "keyname" names a password keyword (the rows of the
// configuration tables), while password hiding is on.
bool is_secret_pair(const dbresult_t *result, const dbrow_t *row, int c) {
  const vbuf_t *name = static_cast<const vbuf_t *>(pbuf_getat(&result->colnames, c));
  if (strcasecmp(vbuf_notnull(name), "value") != 0 || !conf_hide_passwords()) return false;
  for (int k = 0; k < result->nfields; k++) {
    const vbuf_t *other = static_cast<const vbuf_t *>(pbuf_getat(&result->colnames, k));
    if (strcasecmp(vbuf_notnull(other), "keyname") == 0)
      return conf_is_password_keyword(slice_from_vbuf(dbrow_field(row, k))) != 0;
  }
  return false;
}

void append_escaped(vbuf_t *out, const vbuf_t *value) {
  const char *p = vbuf_notnull(value);
  for (uint32_t i = 0; i < vbuf_length(value); i++) {
    if (p[i] == '"') vbuf_appendbyte(out, '\\');
    vbuf_appendbyte(out, p[i]);
  }
}

void append_number(vbuf_t *out, long long n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%lld", n);
  vbuf_append(out, buf);
}

// The summary of a result in the shape the database log has always had.
void result_summary(const dbresult_t *result, vbuf_t *out) {
  int nrows = pbuf_size(&result->rows);
  bool multiline = nrows > 0 || result->lastid != 0;
  const char *sep = multiline ? "\n" : " ";
  vbuf_append(out, "result: {");
  if (multiline) vbuf_append(out, "\n");
  vbuf_append(out, " \"returncode\": \"");
  append_number(out, result->err);
  vbuf_append(out, "\"");
  if (result->lastid != 0) {
    vbuf_append(out, sep);
    vbuf_append(out, " \"insertid\": \"");
    append_number(out, result->lastid);
    vbuf_append(out, "\"");
  }
  if (nrows > 0) {
    vbuf_append(out, ",\n \"nrows\": \"");
    append_number(out, nrows);
    vbuf_append(out, "\",\n \"rows\": [");
    for (int r = 0; r < nrows; r++) {
      const dbrow_t *row = dbresult_get_row(result, r);
      if (r > 0) vbuf_append(out, ",");
      vbuf_append(out, "\n  {");
      for (int c = 0; c < result->nfields; c++) {
        const vbuf_t *name = static_cast<const vbuf_t *>(pbuf_getat(&result->colnames, c));
        if (c > 0) vbuf_append(out, ",");
        vbuf_append(out, "\n   \"");
        vbuf_append(out, vbuf_notnull(name));
        vbuf_append(out, "\": \"");
        if (is_secret_column(name) || is_secret_pair(result, row, c))
          vbuf_append(out, "*");
        else
          append_escaped(out, dbrow_field(row, c));
        vbuf_append(out, "\"");
      }
      vbuf_append(out, "\n  }");
    }
    vbuf_append(out, "\n ]");
  }
  vbuf_append(out, sep);
  vbuf_append(out, "}");
}

bool is_ascii(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    if (*p >= 0x80) return false;
  return true;
}

int read_charset(dbprofile_t *profile) {
  dbprofile_lock(profile);
  int charset = profile->charset;
  dbprofile_unlock(profile);
  return charset;
}

// A connection in state ERROR is opened again first; false when that fails.
bool reopen_if_needed(DBH *dbh) {
  if (dbh->state != DB_STATE_ERROR) return true;
  dbprofile_t *profile = dbh->profile;
  if (!profile->func_init || profile->func_init(dbh) != 0) {
    xlog(XLOG_ERROR, "db_exec: Could not reopen database.\n");
    return false;
  }
  dbh->state = DB_STATE_BOUND;
  return true;
}

}  // namespace

int db_exec(DBH *dbh, const char *sql, int charset, int *err) {
  const char *op = "db_exec";
  if (err) *err = 0;
  if (dbh) dbh->dbresult = nullptr;
  if (!dbh || !sql || !dbh->profile) {
    xlog(XLOG_ERROR, "db_exec: Invalid argument\n");
    return -1;
  }
  dbprofile_t *profile = dbh->profile;
  if (!profile->func_exec) {
    xlog(XLOG_ERROR, "db_exec: No implementation available\n");
    return -1;
  }
  profiling_t probe;
  profiling_init(&probe);
  profiling_start(&probe);
  if (!reopen_if_needed(dbh)) return -1;

  bool general = log_should_log(XLOG_DEBUG2);
  bool dblog = log_should_log(kDbLogFlags);
  vbuf_t shown;
  vbuf_init0(&shown);
  if (general || dblog || profiling_enabled) db_mask_sql(sql, &shown);
  if (general) xlog(XLOG_DEBUG2, "%s: Running via backend: %s\n", op, vbuf_notnull(&shown));
  if (dblog)
    xlog_cb3(nullptr, nullptr, &profile->name, nullptr, kDbLogFlags, "(%s,%d) %s\n",
             db_profile_name(profile), dbh->instance, vbuf_notnull(&shown));

  int local_err = 0;
  int rc = profile->func_exec(dbh, sql, charset, &local_err);
  if (err) *err = local_err;

  if (dblog && dbh->dbresult) {
    vbuf_t summary;
    vbuf_init0(&summary);
    result_summary(dbh->dbresult, &summary);
    xlog_cb3(nullptr, nullptr, &profile->name, nullptr, kDbLogFlags, "(%s,%d) %s\n",
             db_profile_name(profile), dbh->instance, vbuf_notnull(&summary));
    vbuf_freeptr(&summary);
  }
  if (profiling_enabled) profiling_complete(&probe, &shown);
  vbuf_freeptr(&shown);
  return rc;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const char *sql, int charset) {
  if (!dbh || !sql || !*sql || !dbh->profile) return nullptr;
  // The connection's character set is known once it is open.
  if (dbh->profile->func_exec && !reopen_if_needed(dbh)) return nullptr;
  // The statement is sent in the connection's character set: converted once here, so that values
  // are never converted a second time and UTF-8 text on a UTF-8 connection stays as it is.
  int from = charset == 0 ? 3 : charset;
  int to = read_charset(dbh->profile);
  vbuf_t converted;
  vbuf_init0(&converted);
  if (to != 0 && from != to && !is_ascii(sql)) {
    xstrcharset2(sql, static_cast<int>(strlen(sql)), from, to, &converted);
    sql = vbuf_notnull(&converted);
  }
  int err = 0;
  db_exec(dbh, sql, charset, &err);
  vbuf_freeptr(&converted);
  dbresult_t *result = dbh->dbresult;
  if (result) result->err = err;
  return result;
}

int dbh_run_sql(DBH *dbh, const char *sql) {
  dbresult_t *result = dbh_fetch_sql(dbh, sql, 3);
  if (dbh) dbh->dbresult = nullptr;
  if (!result) return -1;
  dbresult_free(result);
  return 0;
}

dbresult_t *db_fetch_sql2(dbprofile_t *profile, const char *sql, int charset) {
  DBH *dbh = dbh_fetch(profile);
  if (!dbh) return nullptr;
  dbresult_t *result = dbh_fetch_sql(dbh, sql, charset);
  dbh_release(dbh);
  return result;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const char *sql) {
  return db_fetch_sql2(profile, sql, 3);
}

int db_run_sql(dbprofile_t *profile, const char *sql) {
  dbresult_t *result = db_fetch_sql(profile, sql);
  if (!result) return -1;
  dbresult_free(result);
  return 0;
}
