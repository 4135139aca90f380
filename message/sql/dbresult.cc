// Query results of the SQL layer: rows of text fields with a fetch cursor.
//
// A result owns its rows and column names; a row owns its field texts. No locking: a result
// belongs to the thread that ran the statement.
#include <errno.h>
#include <stdlib.h>

#include "base/text/numparse.h"
#include "message/db.h"

namespace {

void free_vbuf(void *item) { vbuf_destroy(static_cast<vbuf_t *>(item)); }

// The field's text when it holds something, else null.
const char *field_text(const dbrow_t *row, int n) {
  const vbuf_t *field = dbrow_field(row, n);
  return vbuf_length(field) > 0 ? vbuf_tostring(field) : nullptr;
}

}  // namespace

dbresult_t *dbresult_create(int nfields) {
  dbresult_t *result = static_cast<dbresult_t *>(calloc(1, sizeof(dbresult_t)));
  if (!result) return nullptr;
  result->nfields = nfields;
  pbuf_init(&result->rows, 0, 0, dbrow_free);
  pbuf_init(&result->colnames, nfields, 0, free_vbuf);
  return result;
}

void dbresult_free(dbresult_t *result) {
  if (!result) return;
  pbuf_destroy(&result->rows);
  pbuf_destroy(&result->colnames);
  free(result);
}

void dbresult_free_ptr(dbresult_t **resultp) {
  if (!resultp) return;
  dbresult_free(*resultp);
  *resultp = nullptr;
}

dbrow_t *dbresult_fetchrow(dbresult_t *result) {
  if (!result || result->currow < 0 || result->currow >= pbuf_size(&result->rows)) return nullptr;
  return static_cast<dbrow_t *>(pbuf_getat(&result->rows, result->currow++));
}

dbrow_t *dbresult_get_row(const dbresult_t *result, int n) {
  if (!result) return nullptr;
  return static_cast<dbrow_t *>(pbuf_getat(&result->rows, n));
}

dbrow_t *dbrow_create(int nfields) {
  dbrow_t *row = static_cast<dbrow_t *>(calloc(1, sizeof(dbrow_t)));
  if (!row) return nullptr;
  pbuf_init(&row->fields, nfields, 0, free_vbuf);
  return row;
}

void dbrow_free(void *item) {
  dbrow_t *row = static_cast<dbrow_t *>(item);
  if (!row) return;
  pbuf_destroy(&row->fields);
  free(row);
}

vbuf_t *dbrow_field(const dbrow_t *row, int n) {
  if (!row) return nullptr;
  return static_cast<vbuf_t *>(pbuf_getat(&row->fields, n));
}

int dbrow_int(const dbrow_t *row, int n, int def) {
  int64_t v = dbrow_int64(row, n, def);
  return (v < INT32_MIN || v > INT32_MAX) ? def : static_cast<int>(v);
}

int64_t dbrow_int64(const dbrow_t *row, int n, int64_t def) {
  const char *text = field_text(row, n);
  if (!text) return def;
  int64_t v = 0;
  int rc = num_parse(text, strlen(text), 10, INT64_MIN, INT64_MAX, &v, nullptr);
  return rc == NUM_OK || rc == NUM_TRAILING ? v : def;
}

double dbrow_double(const dbrow_t *row, int n, double def) {
  if (!row) return def;
  const char *text = field_text(row, n);
  return text ? strtod(text, nullptr) : 0.0;
}
