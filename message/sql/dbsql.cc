// Portable SQL building: values as literals through the driver's quoting (or the generic form),
// driver-specific words, new-row keys and prefixed table names.
//
// The generic quoting is standard SQL: a "'" is doubled. Whether a backslash escapes the next
// byte depends on the server's mode, which only a driver knows, and a NUL byte cannot be written
// in a literal at all: without a driver's own quoting a text holding either is refused (-1,
// nothing appended), so that the statement is never sent. No state of its own.
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "base/log.h"
#include "message/db.h"
#include "message/sql/db_int.h"

namespace {

// The words every driver understands unless it says otherwise.
const char *const kGenericWords[] = {nullptr, "DESCRIBE", "DATETIME", "VARCHAR"};

bool option_absent(const ozm_option_t *option) {
  return option == nullptr || ozm_option_isdeleted(option) || option->valuetype == OZM_TYPE_NONE;
}

void append_quoted_time(vbuf_t *text, time_t t) {
  struct tm tm;
  char buf[32];
  localtime_r(&t, &tm);
  size_t n = strftime(buf, sizeof buf, "'%Y-%m-%d %H:%M:%S'", &tm);
  vbuf_append2(text, buf, static_cast<int>(n));
}

}  // namespace

// Shared with the drivers: the non-string literal forms.
int db_append_number_or_time(vbuf_t *text, const ozm_option_t *option, ozm_type_t type) {
  char buf[32];
  switch (type) {
    case OZM_TYPE_INT:
      snprintf(buf, sizeof buf, "%d", ozm_option_getint(option, 0));
      vbuf_append(text, buf);
      return 0;
    case OZM_TYPE_INT64:
      snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ozm_option_getint64(option, 0)));
      vbuf_append(text, buf);
      return 0;
    case OZM_TYPE_TIME:
      append_quoted_time(text, ozm_option_gettime(option, 0));
      return 0;
    default:
      return 0;  // other types append nothing
  }
}

int db_append_quoted_option(vbuf_t *text, const ozm_option_t *option, ozm_type_t type) {
  if (!text) return -1;
  if (type != OZM_TYPE_STRING) return db_append_number_or_time(text, option, type);
  slice_t value = ozm_option_get_slice(option);
  for (const char bad : {'\0', '\\'}) {
    if (value.len > 0 && memchr(value.ptr, bad, value.len) != nullptr) {
      xlog(XLOG_ERROR, "%s: a text holding a %s cannot be written as an SQL literal without the "
           "database driver's quoting\n", "db_append_quoted_option",
           bad == '\0' ? "NUL byte" : "backslash");
      return -1;
    }
  }
  vbuf_appendbyte(text, '\'');
  for (uint32_t i = 0; i < value.len; i++) {
    if (value.ptr[i] == '\'') vbuf_appendbyte(text, '\'');
    vbuf_appendbyte(text, value.ptr[i]);
  }
  vbuf_appendbyte(text, '\'');
  return 0;
}

int db_appendquoted(DBH *dbh, vbuf_t *text, const ozm_option_t *option, ozm_type_t type) {
  if (!text) return -1;
  if (option_absent(option)) {
    vbuf_append(text, type == OZM_TYPE_STRING ? "NULL" : "0");
    return 0;
  }
  if (dbh && dbh->profile && dbh->profile->func_appendquoted)
    return dbh->profile->func_appendquoted(dbh, text, option, type);
  return db_append_quoted_option(text, option, type);
}

int db_appendstring2(DBH *dbh, vbuf_t *text, const char *str, int len) {
  if (!str || !text) return 0;
  if (len < 0) len = static_cast<int>(strlen(str));
  ozm_option_t option;
  ozm_option_init_string(&option, 0, str, len);
  int rc = db_appendquoted(dbh, text, &option, OZM_TYPE_STRING);
  ozm_option_clear(&option);
  return rc;
}

int db_appendstring(DBH *dbh, vbuf_t *text, const char *str) {
  return db_appendstring2(dbh, text, str, -1);
}

int db_append_vbuf(DBH *dbh, vbuf_t *text, const vbuf_t *value) {
  if (!value) return 0;
  return db_appendstring2(dbh, text, vbuf_notnull(value), static_cast<int>(value->len));
}

int db_append_slice(DBH *dbh, vbuf_t *text, slice_t value) {
  if (!value.ptr) return 0;
  return db_appendstring2(dbh, text, value.ptr, static_cast<int>(value.len));
}

void db_appendsql(DBH *dbh, vbuf_t *text, int word) {
  if (!text) return;
  if (dbh && dbh->profile && dbh->profile->func_appendsql &&
      dbh->profile->func_appendsql(dbh, text, word) == 1)
    return;
  if (word > 0 && word < static_cast<int>(sizeof kGenericWords / sizeof kGenericWords[0]))
    vbuf_append(text, kGenericWords[word]);
}

void db_appendid(DBH *dbh, vbuf_t *text, const char *table) {
  if (dbh && dbh->profile && dbh->profile->func_appendid)
    dbh->profile->func_appendid(dbh, text, table);
}

void db_appendtablename(vbuf_t *text, const char *name) {
  if (!text) return;
  vbuf_append(text, db_tableprefix());
  vbuf_append(text, name);
}
