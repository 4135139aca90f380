// MySQL/MariaDB driver, statements: the retry policy, result sets as rows, and quoting.
//
// The actions per error number are a table. Whether a transaction is open is read from the
// server status of the connection before the statement is sent: after a failure the server has
// already rolled the transaction back, and only the caller can run it again as a whole.
#include <ctype.h>
#include <errmsg.h>
#include <mysql.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/thread/deadline.h"
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "message/db.h"
#include "message/sql/db_int.h"
#include "message/sql/mysql.h"

namespace {

constexpr int kMaxAttempts = 60;

enum class Action {
  kDeadlock,    // rolled back by the server: retry at once unless a transaction was open
  kNotSent,     // the connection was gone before the statement reached the server
  kMaybeRun,    // the connection broke while the statement ran: it may have committed
};

struct ErrorRule {
  unsigned errnum;
  Action action;
  unsigned pause_msecs;
  const char *text;  // log line (level in the rule), may be null
  int level;
};

const ErrorRule kErrorRules[] = {
    {1047, Action::kMaybeRun, 1000, "%s: got error 1047 (communication error) for sql `%s'\n",
     XLOG_WARNING},
    {1213, Action::kDeadlock, 0, nullptr, XLOG_DEBUG},
    {2006, Action::kNotSent, 100, nullptr, XLOG_INFO},
    {2013, Action::kMaybeRun, 100, nullptr, XLOG_INFO},
    {4031, Action::kMaybeRun, 100, nullptr, XLOG_INFO},
};

const ErrorRule *find_rule(unsigned errnum) {
  for (const ErrorRule &rule : kErrorRules)
    if (rule.errnum == errnum) return &rule;
  return nullptr;
}

bool in_transaction(const MYSQL *connection) {
  unsigned status = connection->server_status;
  return (status & SERVER_STATUS_IN_TRANS) != 0 || (status & SERVER_STATUS_AUTOCOMMIT) == 0;
}

// Statements that read or set only session state: running one twice changes no data.
bool is_repeatable(const char *sql) {
  static const char *const kWords[] = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "SET", "USE"};
  while (*sql && (isspace(static_cast<unsigned char>(*sql)) || *sql == '(')) sql++;
  size_t n = 0;
  while (isalpha(static_cast<unsigned char>(sql[n]))) n++;
  for (const char *word : kWords)
    if (n == strlen(word) && strncasecmp(sql, word, n) == 0) return true;
  return false;
}

void append_field(vbuf_t *dest, const char *value, unsigned long len, int from, int to) {
  bool ascii = true;
  for (unsigned long i = 0; i < len && ascii; i++) ascii = static_cast<unsigned char>(value[i]) < 0x80;
  if (ascii || from == to || from == 0)
    vbuf_append2(dest, value, static_cast<int>(len));
  else
    xstrcharset2(value, static_cast<int>(len), from, to, dest);
}

}  // namespace

int db_mysql_do_query(DBH *dbh, MYSQL *connection, const char *sql, int *err) {
  const char *op = "db_mysql_do_query";
  unsigned long len = strlen(sql);
  vbuf_t shown;
  vbuf_init0(&shown);
  int rc = -1;
  for (int attempt = 1; attempt <= kMaxAttempts; attempt++) {
    bool transaction = in_transaction(connection);
    int status = mysql_real_query(connection, sql, len);
    if (status == 0) {
      rc = 0;
      break;
    }
    unsigned errnum = mysql_errno(connection);
    *err = static_cast<int>(errnum);
    if (vbuf_length(&shown) == 0) db_mask_sql(sql, &shown);
    xlog(XLOG_ERROR, "%s: err=%d errno=%d: `%s', sql=`%s'\n", op, status, static_cast<int>(errnum),
         mysql_error(connection), vbuf_notnull(&shown));
    const ErrorRule *rule = find_rule(errnum);
    if (!rule) break;
    if (rule->text) xlog(rule->level, rule->text, op, vbuf_notnull(&shown));
    if (rule->action == Action::kDeadlock) {
      if (transaction) {
        xlog(XLOG_WARNING, "%s: deadlock inside a transaction; the server rolled it back\n", op);
        break;
      }
      xlog(XLOG_DEBUG, "%s: Got a deadlock, retrying operation.\n", op);
      continue;
    }
    // The connection is broken: close it; the next use (or the retry below) reopens it.
    db_mysql_close(dbh);
    bool repeat = !transaction && (rule->action == Action::kNotSent || is_repeatable(sql));
    if (!repeat) {
      xlog(XLOG_WARNING, "%s: the statement may have run%s; not running it again\n", op,
           transaction ? " inside a transaction" : "");
      break;
    }
    mutex_unlock(&dbh->lock);
    xpause(rule->pause_msecs);
    connection = db_mysql_ensured_connection(dbh);
    if (!connection) {
      mutex_lock(&dbh->lock);  // the caller releases it
      break;
    }
    xlog(XLOG_INFO, "%s: Database reopened.\n", op);
  }
  vbuf_freeptr(&shown);
  return rc;
}

void db_mysql_getcolnames(dbresult_t *result, MYSQL_RES *res) {
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD *fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; i++)
    pbuf_append(&result->colnames, vbuf_createbuf2(fields[i].name, fields[i].name_length));
}

void db_mysql_free_result_ptr(MYSQL_RES **resp) {
  if (!resp || !*resp) return;
  mysql_free_result(*resp);
  *resp = nullptr;
}

int db_mysql_exec(DBH *dbh, const char *sql, int charset, int *err) {
  const char *op = "db_mysql_exec";
  if (!dbh) {
    xlog(XLOG_ERROR, "%s: No database handle\n", op);
    return -1;
  }
  int local_err = 0;
  if (!err) err = &local_err;
  dbh->dbresult = nullptr;
  MYSQL *connection = db_mysql_ensured_connection(dbh);
  if (!connection) {
    *err = CR_SERVER_GONE_ERROR;
    return -1;
  }
  if (db_mysql_do_query(dbh, connection, sql, err) != 0) {
    mutex_unlock(&dbh->lock);
    return -1;
  }
  connection = static_cast<MYSQL *>(dbh->dbh);  // a retry may have reopened it
  unsigned nfields = mysql_field_count(connection);
  dbresult_t *result = dbresult_create(static_cast<int>(nfields));
  dbh->dbresult = result;
  if (nfields == 0) {
    result->lastid = static_cast<int64_t>(mysql_insert_id(connection));
    result->affected = static_cast<int64_t>(mysql_affected_rows(connection));
    mutex_unlock(&dbh->lock);
    return 0;
  }
  MYSQL_RES *res = mysql_store_result(connection);
  if (!res) {
    xlog(XLOG_ERROR, "%s: Resultset error\n", op);
    *err = static_cast<int>(mysql_errno(connection));
    dbresult_free(result);
    dbh->dbresult = nullptr;
    mutex_unlock(&dbh->lock);
    return -1;
  }
  result->nrows = static_cast<int>(mysql_num_rows(res));
  db_mysql_getcolnames(result, res);
  dbprofile_lock(dbh->profile);
  int from = dbh->profile->charset;
  dbprofile_unlock(dbh->profile);
  int to = charset == 0 ? 3 : charset;
  while (MYSQL_ROW values = mysql_fetch_row(res)) {
    unsigned long *lengths = mysql_fetch_lengths(res);
    dbrow_t *row = dbrow_create(static_cast<int>(nfields));
    for (unsigned i = 0; i < nfields; i++) {
      if (!values[i] || lengths[i] == 0) continue;  // SQL NULL and empty text: an empty slot
      vbuf_t *field = vbuf_create(static_cast<int>(lengths[i]) + 1, 0);
      append_field(field, values[i], lengths[i], from, to);
      pbuf_putat(&row->fields, static_cast<int>(i), field);
    }
    pbuf_append(&result->rows, row);
  }
  xlog(XLOG_DEBUG, "%s: fetched %d rows\n", op, result->nrows);
  db_mysql_free_result_ptr(&res);
  // Further result sets (stored procedures) are read and dropped, so the connection stays usable.
  while (mysql_more_results(connection) && mysql_next_result(connection) == 0) {
    MYSQL_RES *more = mysql_store_result(connection);
    db_mysql_free_result_ptr(&more);
  }
  mutex_unlock(&dbh->lock);
  return 0;
}

int db_mysql_appendquoted(DBH *dbh, vbuf_t *text, const ozm_option_t *option, ozm_type_t type) {
  if (!text) return -1;
  if (type != OZM_TYPE_STRING) return db_append_number_or_time(text, option, type);
  slice_t value = ozm_option_get_slice(option);
  // The escape needs the connection's character set; the text is not converted here: the whole
  // statement is sent in the connection's character set by the SQL layer.
  MYSQL *connection = dbh ? db_mysql_ensured_connection(dbh) : nullptr;
  if (!connection) return -1;
  char *escaped = static_cast<char *>(malloc(2 * static_cast<size_t>(value.len) + 1));
  if (!escaped) {
    mutex_unlock(&dbh->lock);
    return -1;
  }
  unsigned long n = mysql_real_escape_string(connection, escaped, value.ptr ? value.ptr : "",
                                             value.len);
  mutex_unlock(&dbh->lock);
  vbuf_appendbyte(text, '\'');
  if (n != static_cast<unsigned long>(-1)) vbuf_append2(text, escaped, static_cast<int>(n));
  vbuf_appendbyte(text, '\'');
  free(escaped);
  return n == static_cast<unsigned long>(-1) ? -1 : 0;
}
