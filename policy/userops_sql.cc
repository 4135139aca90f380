// The statements that write credit changes into a user's `kivuser` row. The addition and
// subtraction texts are sums of validated amounts and counts (the callers check every amount text
// before it gets here); the user is identified by its numeric id.
#include <stdio.h>

#include <initializer_list>

#include "base/log.h"
#include "message/db.h"
#include "policy/userops.h"

namespace {

void append_userid(vbuf_t *sql, int userid) {
  char id[16];
  snprintf(id, sizeof id, "%d", userid);
  vbuf_append(sql, " WHERE userid=");
  vbuf_append(sql, id);
}

// The change as a term: adds [" - (" subs " )"].
void append_delta(vbuf_t *sql, slice_t adds, slice_t subs) {
  vbuf_append_slice(sql, adds);
  if (subs.len == 0) return;
  vbuf_append(sql, " - (");
  vbuf_append_slice(sql, subs);
  vbuf_append(sql, " )");
}

}  // namespace

void user_ops_build_update(int userid, user_column_t col, slice_t adds, slice_t subs,
                           vbuf_t *sql) {
  const char *name = user_column_name(col);
  if (sql == nullptr || name == nullptr || (adds.len == 0 && subs.len == 0)) return;
  vbuf_append(sql, "UPDATE ");
  db_appendtablename(sql, "kivuser");
  vbuf_append(sql, " SET ");
  if (col == COL_CREDITSSENDDEC) {
    // The fraction stays within one credit: whole credits move into creditssend in the same
    // statement (creditssend is assigned first, so both read the old fraction).
    for (const char *part : {"creditssend = creditssend + (COALESCE(creditssenddec, 0)",
                             ") DIV 1000000000, creditssenddec = MOD(COALESCE(creditssenddec, 0)"}) {
      vbuf_append(sql, part);
      append_delta(sql, adds, subs);
    }
    vbuf_append(sql, ", 1000000000)");
  } else {
    vbuf_append(sql, name);
    vbuf_append(sql, " = ");
    vbuf_append(sql, name);
    append_delta(sql, adds, subs);
  }
  append_userid(sql, userid);
}

bool access_update_user(const dbprofile_t *profile, int userid, const vbuf_t *assignments) {
  if (vbuf_length(assignments) == 0) return true;
  if (profile == nullptr) return false;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "UPDATE ");
  db_appendtablename(&sql, "kivuser");
  vbuf_append(&sql, " SET ");
  vbuf_appendbuf(&sql, assignments);
  append_userid(&sql, userid);
  const bool ok = db_run_sql(const_cast<dbprofile_t *>(profile), vbuf_tostring(&sql)) == 0;
  vbuf_freeptr(&sql);
  return ok;
}
