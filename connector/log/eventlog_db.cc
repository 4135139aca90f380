// The SQL row of a connector event: one INSERT into the table connectorlog (with the table prefix)
// on a pooled handle of the default database profile.
//
// A value is written only when connectorlog has a column for its option number and the number
// has a keyword; the column is the keyword in lower case, the value quoted by the database layer
// as the column's type says; a value it cannot quote is written as NULL. Each column is written
// once (the first value wins), so a message holding an option twice still gives a valid
// statement; for a PDU the row's pduseq is the PDU's part number, whatever the message holds. A
// password never reaches a row, whatever the password-hiding setting: password options have no
// column and the reason text is masked (connector_log_mask_secrets). Each row uses its own handle; errors are the database layer's to
// log.
//
// Installations differ in which of the table's columns they created, so the columns the database
// has are read once (the profile's describe word, the first field of each row being a column
// name) and only those are written. They are read again for another profile, after
// logdata_savedb_reset, and after a failed insert (at most once a minute), so a table altered
// while the daemon runs is picked up. While they cannot be read every column is written. The
// column set is guarded by `columns_lock`; the describe statement runs without it.
#include <strings.h>
#include <time.h>

#include <bitset>
#include <mutex>

#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/log/log.h"
#include "connector/log/logmask.h"
#include "connector/log/logdata.h"
#include "connector/send/qepdu.h"
#include "message/db.h"
#include "message/record/messagetype.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"

namespace {

typedef std::bitset<OZM_KEY_MAX_> keyset_t;

// The columns known for the default profile.
struct columns_s {
  std::mutex lock;  // guards the fields below
  dbprofile_t *profile = nullptr;
  bool known = false;
  keyset_t have;
  time_t retry_after = 0;  // after a failed insert: read again from then on
} columns;

constexpr time_t kRecheckSecs = 60;

// Every column of the table description.
keyset_t all_columns(const tableinfo_t *table) {
  keyset_t all;
  for (const ozm_colinfo_t *col = table->dbcols; col->key != 0; col++)
    if (col->key > 0 && col->key < OZM_KEY_MAX_) all[col->key] = true;
  return all;
}

// The columns the database has, by option number; false when they cannot be read.
bool describe_columns(DBH *dbh, const tableinfo_t *table, keyset_t *out) {
  vbuf_t sql;
  vbuf_init0(&sql);
  db_appendsql(dbh, &sql, DB_SQL_DESCRIBE);
  vbuf_appendbyte(&sql, ' ');
  db_appendtablename(&sql, "connectorlog");
  dbresult_t *result = dbh_fetch_sql(dbh, vbuf_notnull(&sql), 3);
  dbh->dbresult = nullptr;
  vbuf_freeptr(&sql);
  if (result == nullptr) return false;
  out->reset();
  for (int r = 0; r < result->nrows; r++) {
    const vbuf_t *name = dbrow_field(dbresult_get_row(result, r), 0);
    if (vbuf_length(name) == 0) continue;
    for (const ozm_colinfo_t *col = table->dbcols; col->key != 0; col++) {
      slice_t kw = ozm_getkeyword(col->key);
      if (kw.len == vbuf_length(name) && strncasecmp(kw.ptr, vbuf_notnull(name), kw.len) == 0 &&
          col->key < OZM_KEY_MAX_)
        (*out)[col->key] = true;
    }
  }
  bool any = result->nrows > 0;
  dbresult_free(result);
  return any;
}

// The columns to write for the handle's profile.
keyset_t columns_for(DBH *dbh, const tableinfo_t *table) {
  time_t now = time(nullptr);
  {
    std::lock_guard<std::mutex> hold(columns.lock);
    bool stale = columns.retry_after != 0 && now >= columns.retry_after;
    if (columns.known && columns.profile == dbh->profile && !stale) return columns.have;
  }
  keyset_t have;
  bool known = describe_columns(dbh, table, &have);
  if (!known) have = all_columns(table);
  std::lock_guard<std::mutex> hold(columns.lock);
  columns.profile = dbh->profile;
  columns.known = true;
  columns.have = have;
  columns.retry_after = 0;
  return have;
}

void insert_failed(dbprofile_t *profile) {
  std::lock_guard<std::mutex> hold(columns.lock);
  if (columns.profile == profile && columns.retry_after == 0)
    columns.retry_after = time(nullptr) + kRecheckSecs;
}

// The message's options that the row carries itself.
bool own_column(int key) {
  switch (key) {
    case OZM_KEY_SCTS:
    case OZM_KEY_REMOTEIP:
    case OZM_KEY_SMSCOP:
    case OZM_KEY_RETCODE:
    case OZM_KEY_CONNECTOR:
    case OZM_KEY_INSTANCE:
    case OZM_KEY_REASON:
      return true;
    default:
      return false;
  }
}

class row_t {
 public:
  row_t(DBH *dbh, const tableinfo_t *table, const keyset_t &have)
      : dbh_(dbh), table_(table), have_(have) {
    vbuf_initbuf(&cols_, colsbuf_, sizeof colsbuf_);
    vbuf_initbuf(&vals_, valsbuf_, sizeof valsbuf_);
  }
  ~row_t() {
    vbuf_freeptr(&cols_);
    vbuf_freeptr(&vals_);
  }
  row_t(const row_t &) = delete;
  row_t &operator=(const row_t &) = delete;

  // The column of the option's number, when the table has one and it was not written yet.
  void add(const ozm_option_t *opt) {
    int key = opt->key;
    if (key <= 0 || key >= OZM_KEY_MAX_ || done_[key] || !have_[key]) return;
    const ozm_colinfo_t *col = tableinfo_findcol(table_, key);
    if (col == nullptr) return;
    slice_t kw = ozm_getkeyword(key);
    if (kw.len == 0 || connector_option_is_secret(key)) return;
    done_[key] = true;
    if (vbuf_length(&cols_) > 0) {
      vbuf_append2(&cols_, ", ", 2);
      vbuf_append2(&vals_, ", ", 2);
    }
    for (uint32_t i = 0; i < kw.len; i++) {
      char ch = kw.ptr[i];
      vbuf_appendbyte(&cols_, ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    if (db_appendquoted(dbh_, &vals_, opt, col->valuetype) != 0) vbuf_append(&vals_, "NULL");
  }
  void add_int(int key, int value) {
    ozm_option_t opt;
    ozm_option_init_int(&opt, key, value);
    add(&opt);
    ozm_option_clear(&opt);
  }
  void add_time(int key, time_t value) {
    ozm_option_t opt;
    ozm_option_init_time(&opt, key, value);
    add(&opt);
    ozm_option_clear(&opt);
  }
  void add_text(int key, const char *text, int len) {
    if (text == nullptr || len <= 0) return;
    ozm_option_t opt;
    ozm_option_init_string(&opt, key, text, len);
    add(&opt);
    ozm_option_clear(&opt);
  }

  bool empty() const { return vbuf_length(&cols_) == 0; }
  const vbuf_t *cols() const { return &cols_; }
  const vbuf_t *vals() const { return &vals_; }

 private:
  DBH *dbh_;
  const tableinfo_t *table_;
  keyset_t have_;  // the columns the database has
  keyset_t done_;
  vbuf_t cols_, vals_;
  char colsbuf_[512];
  char valsbuf_[2048];
};

struct message_ctx {
  row_t *row;
  QE *qe;
  int logmessage;
  bool has_pdu;  // the row's PDUSEQ is the attached PDU's part number, not the message's
};

void add_message_option(ozm_option_t *opt, void *arg) {
  auto *ctx = static_cast<message_ctx *>(arg);
  int key = opt->key;
  if (own_column(key) || (key == OZM_KEY_PDUSEQ && ctx->has_pdu)) return;
  if (key == OZM_KEY_UDH) {
    const udh_t *udh = ctx->qe->udh;
    if (udh != nullptr && udh->sourceport >= 0) ctx->row->add_int(OZM_KEY_SOURCEPORT, udh->sourceport);
    if (udh != nullptr && udh->destport >= 0) ctx->row->add_int(OZM_KEY_DESTPORT, udh->destport);
    ctx->row->add(opt);
    return;
  }
  if (key == OZM_KEY_MESSAGE) {
    int len = (int)vbuf_length(&opt->vbuf);
    ctx->row->add_int(OZM_KEY_MESSAGELEN, len);
    if (ctx->logmessage > 0)
      ctx->row->add_text(OZM_KEY_MESSAGE, vbuf_notnull(&opt->vbuf),
                         len < ctx->logmessage ? len : ctx->logmessage);
    return;
  }
  ctx->row->add(opt);
}

}  // namespace

int logdata_savedb(connectorchild_t *cc, connector_event_t event, logdata_t *ld, time_t now) {
  if (cc == nullptr || cc->connector == nullptr || ld == nullptr) return -1;
  connector_t *c = cc->connector;
  const tableinfo_t *table = tableinfo_find("connectorlog");
  if (table == nullptr) return -1;
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr) return -1;

  row_t row(dbh, table, columns_for(dbh, table));
  row.add_int(OZM_KEY_INSTANCE, cc->instance);
  row.add_int(OZM_KEY_RETCODE, ld->errcode);
  row.add_int(OZM_KEY_SMSCOP, (int)event);
  row.add_time(OZM_KEY_SCTS, now);
  if (c->name != nullptr) row.add_text(OZM_KEY_CONNECTOR, c->name, (int)strlen(c->name));
  if (cc->remoteip != nullptr) row.add_text(OZM_KEY_REMOTEIP, cc->remoteip, (int)strlen(cc->remoteip));
  // The line's reason shows secrets when password hiding is off; the row never does.
  vbuf_t reason;
  vbuf_init0(&reason);
  connector_log_mask_secrets(slice_from_vbuf(&ld->notebuf), &reason);
  row.add_text(OZM_KEY_REASON, vbuf_notnull(&reason), (int)vbuf_length(&reason));
  vbuf_freeptr(&reason);
  QE *qe = ld->qe != nullptr ? ld->qe : (ld->qepdu != nullptr ? ld->qepdu->qe : nullptr);
  if (qe != nullptr) {
    message_ctx ctx = {&row, qe, c->logmessage, ld->qepdu != nullptr};
    qe_foreach_option(qe, add_message_option, &ctx);
  }
  if (ld->qepdu != nullptr) row.add_int(OZM_KEY_PDUSEQ, ld->qepdu->seqno);

  char buf[4096];
  vbuf_t sql;
  vbuf_initbuf(&sql, buf, sizeof buf);
  vbuf_append(&sql, "INSERT INTO ");
  db_appendtablename(&sql, "connectorlog");
  vbuf_append2(&sql, " (", 2);
  vbuf_appendbuf(&sql, row.cols());
  vbuf_append(&sql, ") VALUES (");
  vbuf_appendbuf(&sql, row.vals());
  vbuf_appendbyte(&sql, ')');
  int rc = row.empty() ? -1 : dbh_run_sql(dbh, vbuf_notnull(&sql));
  if (rc != 0) insert_failed(dbh->profile);
  vbuf_freeptr(&sql);
  dbh_release(dbh);
  return rc;
}

void logdata_savedb_reset(void) {
  std::lock_guard<std::mutex> hold(columns.lock);
  columns.profile = nullptr;
  columns.known = false;
  columns.retry_after = 0;
}
