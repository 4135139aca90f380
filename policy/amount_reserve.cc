// The credit check of a message about to be accepted, with its reservation in the same step.
//
// Written at once: the re-read of the account (expiry, lock-out, the same-second answer) and then
// one conditional UPDATE that subtracts the reservation only where the credit condition still
// holds, its answer the number of rows it changed; two sessions of one user can no longer both
// pass on the last credit. Batched: the reservation waits in the queue, so the check reads the
// column less what waits there and queues its reservation under the user's reservation lock; a
// same-second answer that let a message through is not used again for a reservation, as the
// reservation that followed it is not in the table. Either way the session then holds the
// reservation (policy/amount_hold.cc).
//
// Locks: the user's reservation lock (batched only, SQL runs under it), then the account's lock,
// held only to copy or store fields.
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/db.h"
#include "policy/access.h"
#include "policy/amount.h"
#include "policy/amount_int.h"
#include "policy/charging.h"
#include "policy/userops.h"

namespace {

constexpr const char *kFunc = "access_checkcredit_reserve";

dbprofile_t *connector_userdb(const connectorchild_t *cc) {
  accessuserholder_t *auh = cc->connector != nullptr ? cc->connector->auh : nullptr;
  if (auh == nullptr) return nullptr;
  mutex_lock(&auh->lock);
  dbprofile_t *profile = auh->dbprofile;
  mutex_unlock(&auh->lock);
  return profile;
}

user_column_t column_of(int flags) {
  return (flags & ACCESSUSER_FLAG_CREDITS) ? COL_CREDITSSEND : COL_CHARGE_BALANCE;
}

// What one message reserves: one credit, or DEFAULT_CHARGE ("1" when empty).
std::string each_of(int flags, const vbuf_t *charge) {
  if ((flags & ACCESSUSER_FLAG_CREDITS) || vbuf_length(charge) == 0) return "1";
  return std::string(vbuf_notnull(charge), vbuf_length(charge));
}

// A same-second answer that let a message through is not reused (batched reservations).
void forget_cached_pass(accessuser_t *au) {
  mutex_lock(&au->lock);
  if (au->credit_check_result == 0) au->credit_check_at = -1;
  mutex_unlock(&au->lock);
}

// The reservation found no credit: the rest of this second answers so too.
void remember_refusal(accessuser_t *au) {
  mutex_lock(&au->lock);
  au->credit_check_at = get_timing_secs(nullptr);
  au->credit_check_result = 16;
  mutex_unlock(&au->lock);
}

int reserve_batched(connectorchild_t *cc, accessuser_t *au, const ChargingHold &hold, int npdus,
                    const vbuf_t *charge) {
  user_ops_lock_user(hold.profile, hold.userid);
  forget_cached_pass(au);
  const amount_t unwritten = user_ops_unwritten(hold.profile, hold.userid, hold.col);
  vbuf_t expression;
  vbuf_init0(&expression);
  charging_append_condition(&expression, hold.flags, npdus, charge, &unwritten);
  if (hold.flags & ACCESSUSER_FLAG_BALANCE) vbuf_append(&expression, " AS cansend");
  const int rc = access_check_for_au(cc, au, &expression);
  vbuf_freeptr(&expression);
  if (rc == 0) {
    vbuf_t need;
    vbuf_init0(&need);
    vbuf_append(&need, " + ");
    charging_append_need(&need, hold.flags, npdus, charge);
    userinfo_t info;
    userinfo_init(&info);
    info.userid = hold.userid;
    info.flags = hold.flags;
    vbuf_set_slice(&info.username,
                   slice_t{static_cast<uint32_t>(hold.username.size()), hold.username.data()});
    user_add_op(hold.profile, &info, hold.col, slice_t{0, nullptr}, slice_from_vbuf(&need));
    userinfo_destroy(&info);
    vbuf_freeptr(&need);
    charging_hold_add(cc, hold, npdus);
    forget_cached_pass(au);
  }
  user_ops_unlock_user(hold.profile, hold.userid);
  return rc;
}

int reserve_now(connectorchild_t *cc, accessuser_t *au, const ChargingHold &hold, int npdus) {
  const int rc = access_checkcredit_for_au(cc, au, npdus, nullptr);
  if (rc != 0) return rc;
  userinfo_t info;
  userinfo_init(&info);
  info.userid = hold.userid;
  info.flags = hold.flags;
  const int reserved = accessuser_reserve(hold.profile, &info, npdus);
  userinfo_destroy(&info);
  if (reserved == 1) {
    charging_hold_add(cc, hold, npdus);
    return 0;
  }
  if (reserved < 0) {
    cc_log(cc, XLOG_WARNING, "%s: %s reservation for user `%s' not written, message refused\n",
           kFunc, connector_ccname(cc), hold.username.c_str());
    return 10;
  }
  remember_refusal(au);
  cc_log(cc, XLOG_INFO,
         "%s: %s no credit left for %d pdus of user `%s' at the reservation, so the message is "
         "rejected\n",
         kFunc, connector_ccname(cc), npdus, hold.username.c_str());
  return 16;
}

}  // namespace

void accessuser_build_reserve_sql(const userinfo_t *info, int npdus, const amount_t *unwritten,
                                  vbuf_t *sql) {
  if (info == nullptr || sql == nullptr ||
      !(info->flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_BALANCE)))
    return;
  vbuf_t charge;
  vbuf_init0(&charge);
  access_default_charge(&charge);
  const char *col = user_column_name(column_of(info->flags));
  vbuf_append(sql, "UPDATE ");
  db_appendtablename(sql, "kivuser");
  vbuf_append(sql, " SET ");
  vbuf_append(sql, col);
  vbuf_append(sql, " = ");
  vbuf_append(sql, col);
  vbuf_append(sql, " - ");
  charging_append_need(sql, info->flags, npdus, &charge);
  vbuf_append(sql, " WHERE userid=");
  vbuf_append(sql, std::to_string(info->userid).c_str());
  vbuf_append(sql, " AND (");
  charging_append_condition(sql, info->flags, npdus, &charge, unwritten);
  vbuf_append(sql, ")");
  vbuf_freeptr(&charge);
}

int accessuser_reserve(const dbprofile_t *profile, const userinfo_t *info, int npdus) {
  if (profile == nullptr || info == nullptr) return -1;
  const amount_t unwritten = user_ops_unwritten(profile, info->userid, column_of(info->flags));
  vbuf_t sql;
  vbuf_init0(&sql);
  accessuser_build_reserve_sql(info, npdus, &unwritten, &sql);
  if (vbuf_length(&sql) == 0) {
    vbuf_freeptr(&sql);
    return -1;
  }
  dbresult_t *result = db_fetch_sql(const_cast<dbprofile_t *>(profile), vbuf_tostring(&sql));
  vbuf_freeptr(&sql);
  if (result == nullptr) return -1;
  const int rc = result->err != 0 ? -1 : (result->affected > 0 ? 1 : 0);
  dbresult_free(result);
  return rc;
}

int access_checkcredit_reserve(connectorchild_t *cc, accessuser_t *au, int npdus) {
  if (cc == nullptr || au == nullptr) return 0;
  dbprofile_t *profile = connector_userdb(cc);
  ChargingHold hold;
  mutex_lock(&au->lock);
  hold.userid = au->userid;
  hold.flags = au->flags;
  hold.username.assign(vbuf_notnull(&au->username_buf), vbuf_length(&au->username_buf));
  mutex_unlock(&au->lock);
  const bool charged = (hold.flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_BALANCE)) != 0;
  if (profile == nullptr || !charged || access_credits_disabled() || npdus <= 0)
    return access_checkcredit_for_au(cc, au, npdus, nullptr);
  vbuf_t charge;
  vbuf_init0(&charge);
  access_default_charge(&charge);
  hold.profile = profile;
  hold.col = column_of(hold.flags);
  hold.each = each_of(hold.flags, &charge);
  hold.batched = charging_batched(profile, cc->connector);
  amount_t each{0, 0};
  amount_parse_exact(&each, slice_t{static_cast<uint32_t>(hold.each.size()), hold.each.data()});
  int rc;
  if (amount_cmp(&each, 0, 0) == 0) {
    // A charge of 0 reserves nothing (and an UPDATE that changes nothing counts no row).
    rc = access_checkcredit_for_au(cc, au, npdus, nullptr);
  } else if (hold.batched) {
    cc_log(cc, XLOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n",
           "access_checkcredit_for_au", connector_ccname(cc), npdus, hold.flags);
    rc = reserve_batched(cc, au, hold, npdus, &charge);
  } else {
    rc = reserve_now(cc, au, hold, npdus);
  }
  vbuf_freeptr(&charge);
  return rc;
}
