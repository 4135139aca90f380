// Reading a user's balance (or another credit column) for the protocols that report it. The
// user is found by name (quoted by the database layer) or by the session's account id.
#include <stdio.h>

#include "connector/connector.h"
#include "message/db.h"
#include "policy/charging.h"

namespace {

constexpr const char *kDefaultColumn = "charge_balance";

}  // namespace

// An empty balance is the one sign of failure: no profile, no usable account, no database handle,
// a failed query and an unknown user all end that way.
void kivuser_get_balance(connectorchild_t *cc, const dbprofile_t *profile, vbuf_t *balance,
                         const char *colname, const vbuf_t *username) {
  if (balance == nullptr) return;
  vbuf_init(balance);
  if (profile == nullptr) return;
  const bool by_name = vbuf_length(username) > 0;
  int userid = 0;
  if (!by_name) {
    if (cc == nullptr) return;
    // The session's user lock is taken before the account's lock, the same order as in
    // copy_session_account; the id is copied out so that neither lock is held during the query.
    mutex_lock(&cc->userlock);
    accessuser_t *au = cc->au;
    bool usable = false;
    if (au != nullptr) {
      mutex_lock(&au->lock);
      // Without a column name the account needs the balance flag; a named column is read whatever
      // the flags are.
      usable = (colname != nullptr && *colname != 0) || (au->flags & ACCESSUSER_FLAG_BALANCE);
      userid = au->userid;
      mutex_unlock(&au->lock);
    }
    mutex_unlock(&cc->userlock);
    if (!usable) return;
  }
  DBH *dbh = dbh_fetch(const_cast<dbprofile_t *>(profile));
  if (dbh == nullptr) return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT ");
  vbuf_append(&sql, colname != nullptr && *colname != 0 ? colname : kDefaultColumn);
  vbuf_append(&sql, " from ");
  db_appendtablename(&sql, "kivuser");
  bool ok = true;
  if (by_name) {
    vbuf_append(&sql, " WHERE username = ");
    ok = db_append_vbuf(dbh, &sql, username) == 0;
  } else {
    // The longest int, "-2147483648", takes 12 bytes with its terminator.
    char id[16];
    snprintf(id, sizeof id, "%d", userid);
    vbuf_append(&sql, " WHERE userid = ");
    vbuf_append(&sql, id);
  }
  dbresult_t *result = ok ? dbh_fetch_sql(dbh, vbuf_tostring(&sql), 3) : nullptr;
  // The result is read and freed below, after the handle has been released, so the handle must not
  // keep a pointer to it.
  dbh->dbresult = nullptr;
  dbh_release(dbh);
  if (result != nullptr) {
    const dbrow_t *row = dbresult_get_row(result, 0);
    if (row != nullptr) vbuf_appendbuf(balance, dbrow_field(row, 0));
    dbresult_free(result);
  }
  vbuf_freeptr(&sql);
}

void access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname,
                               const vbuf_t *username) {
  if (balance == nullptr) return;
  vbuf_init(balance);
  accessuserholder_t *auh = cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
  if (auh == nullptr) return;
  // The lock covers only the copying of the pointer; a null profile is left to
  // kivuser_get_balance, which then returns the balance empty.
  mutex_lock(&auh->lock);
  dbprofile_t *profile = auh->dbprofile;
  mutex_unlock(&auh->lock);
  kivuser_get_balance(cc, profile, balance, colname, username);
}
