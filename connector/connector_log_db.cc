// The SQL row of a connector event: one INSERT into the table connectorlog (with the table prefix)
// on a pooled handle of the default database profile.
//
// A value is written only when connectorlog has a column for its option number and the number
// has a keyword; the column is the keyword in lower case, the value quoted by the database layer
// as the column's type says. Each column is written once (the first value wins), so a message
// holding an option twice still gives a valid statement. A password never reaches a row. Each
// row uses its own handle; errors are the database layer's to log.
#include <bitset>

#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/logdata.h"
#include "connector/qepdu.h"
#include "message/db.h"
#include "message/messagetype.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/udh.h"

namespace {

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
  row_t(DBH *dbh, const tableinfo_t *table) : dbh_(dbh), table_(table) {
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
    if (key <= 0 || key >= OZM_KEY_MAX_ || done_[key]) return;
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
    if (db_appendquoted(dbh_, &vals_, opt, col->valuetype) != 0)
      vbuf_append(&vals_, col->valuetype == OZM_TYPE_STRING ? "NULL" : "0");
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
  std::bitset<OZM_KEY_MAX_> done_;
  vbuf_t cols_, vals_;
  char colsbuf_[512];
  char valsbuf_[2048];
};

struct message_ctx {
  row_t *row;
  QE *qe;
  int logmessage;
};

void add_message_option(ozm_option_t *opt, void *arg) {
  auto *ctx = static_cast<message_ctx *>(arg);
  int key = opt->key;
  if (own_column(key)) return;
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

  row_t row(dbh, table);
  row.add_int(OZM_KEY_INSTANCE, cc->instance);
  row.add_int(OZM_KEY_RETCODE, ld->errcode);
  row.add_int(OZM_KEY_SMSCOP, (int)event);
  row.add_time(OZM_KEY_SCTS, now);
  if (c->name != nullptr) row.add_text(OZM_KEY_CONNECTOR, c->name, (int)strlen(c->name));
  if (cc->remoteip != nullptr) row.add_text(OZM_KEY_REMOTEIP, cc->remoteip, (int)strlen(cc->remoteip));
  row.add_text(OZM_KEY_REASON, vbuf_notnull(&ld->notebuf), (int)vbuf_length(&ld->notebuf));
  QE *qe = ld->qe != nullptr ? ld->qe : (ld->qepdu != nullptr ? ld->qepdu->qe : nullptr);
  if (qe != nullptr) {
    message_ctx ctx = {&row, qe, c->logmessage};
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
  int rc = dbh_run_sql(dbh, vbuf_notnull(&sql));
  vbuf_freeptr(&sql);
  dbh_release(dbh);
  return rc;
}
