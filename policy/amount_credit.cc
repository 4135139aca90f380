// The credit check before a message is accepted: an SQL expression of the account's credit mode,
// evaluated by the re-read of the account, with a same-second answer from the account itself on
// connectors with CACHE_USER_READS, and the lock-out test of flood control.
//
// The account's lock guards `credit_check_at` and `credit_check_result`; it is held only to read
// or store them, the re-read (SQL) runs without it. The check of a message about to be accepted
// reserves in the same step (policy/amount_reserve.cc).
#include <stdio.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "policy/access.h"
#include "policy/amount.h"
#include "policy/amount_int.h"
#include "policy/charging.h"

#define KIV_WEAK __attribute__((weak))

namespace {

// The connector's user database profile; null without one (or for a file connector).
dbprofile_t *connector_userdb(connectorchild_t *cc) {
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  accessuserholder_t *auh = c != nullptr ? c->auh : nullptr;
  if (auh == nullptr) return nullptr;
  mutex_lock(&auh->lock);
  dbprofile_t *profile = auh->dbprofile;
  mutex_unlock(&auh->lock);
  return profile;
}

void append_int(vbuf_t *sql, int n) {
  char buf[16];
  snprintf(buf, sizeof buf, "%d", n);
  vbuf_append(sql, buf);
}

// End the session once the current exchange is answered (the framework's unbind handling).
void mark_unbind(connectorchild_t *cc) {
  mutex_lock(&cc->threadlock);
  if (cc->unbindreceived == 0) cc->unbindreceived = -1;
  mutex_unlock(&cc->threadlock);
}

// The column, less the unwritten amount when there is one.
void append_column(vbuf_t *sql, const char *column, const amount_t *unwritten) {
  vbuf_append(sql, column);
  if (unwritten == nullptr || (unwritten->i == 0 && unwritten->d == 0)) return;
  amount_t magnitude = *unwritten;
  const bool negative = amount_cmp(&magnitude, 0, 0) < 0;
  if (negative) amount_neg(&magnitude);
  vbuf_append(sql, negative ? " + " : " - ");
  vbuf_append(sql, charging_amount_text(magnitude).c_str());
}

}  // namespace

std::string charging_amount_text(const amount_t &amount) {
  amount_t a = amount;
  const bool negative = amount_cmp(&a, 0, 0) < 0;
  if (negative) amount_neg(&a);
  std::string text;
  if (negative) text.push_back('-');
  text += std::to_string(a.i);
  if (a.d != 0) {
    char fraction[16];
    snprintf(fraction, sizeof fraction, "%09d", a.d);
    std::string digits(fraction);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

void charging_append_need(vbuf_t *sql, int flags, int npdus, const vbuf_t *charge) {
  if ((flags & ACCESSUSER_FLAG_CREDITS) || vbuf_length(charge) == 0) {
    append_int(sql, npdus);
  } else if (npdus == 1) {
    vbuf_appendbuf(sql, charge);
  } else {
    append_int(sql, npdus);
    vbuf_append(sql, " * ");
    vbuf_appendbuf(sql, charge);
  }
}

void charging_append_condition(vbuf_t *sql, int flags, int npdus, const vbuf_t *charge,
                               const amount_t *unwritten) {
  if (flags & ACCESSUSER_FLAG_CREDITS) {
    vbuf_append(sql, "allowpostpaid or ");
    append_column(sql, "creditssend", unwritten);
    vbuf_append(sql, " >= ");
  } else if (flags & ACCESSUSER_FLAG_BALANCE) {
    vbuf_append(sql, "(allowpostpaid and (charge_balance_postpaid_limit is null or ");
    append_column(sql, "charge_balance", unwritten);
    vbuf_append(sql, " > charge_balance_postpaid_limit)) or ");
    append_column(sql, "charge_balance", unwritten);
    vbuf_append(sql, " >= ");
  } else {
    return;
  }
  charging_append_need(sql, flags, npdus, charge);
}

void accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *colname,
                                      vbuf_t *sql) {
  if (sql == nullptr) return;
  if (colname != nullptr && *colname != 0) {
    vbuf_append(sql, colname);
    vbuf_append(sql, " >= 1");
    return;
  }
  if (au == nullptr) return;
  // The mode bits are fixed when the account is read, but a re-read rewrites other bits of the
  // word under the account's lock.
  mutex_t *lock = const_cast<mutex_t *>(&au->lock);
  mutex_lock(lock);
  const int flags = au->flags;
  mutex_unlock(lock);
  vbuf_t charge;
  vbuf_init0(&charge);
  access_default_charge(&charge);
  charging_append_condition(sql, flags, npdus, &charge, nullptr);
  if (flags & ACCESSUSER_FLAG_BALANCE && !(flags & ACCESSUSER_FLAG_CREDITS))
    vbuf_append(sql, " AS cansend");
  vbuf_freeptr(&charge);
}

int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const vbuf_t *expression) {
  constexpr const char *kFunc = "access_check_for_au";
  if (cc == nullptr || au == nullptr) return 0;
  const time_t now = get_timing_secs(nullptr);
  const bool cached = (connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD2) &
                       CONNECTOR_FLAG3_CACHE_USER_READS) != 0;
  mutex_lock(&au->lock);
  if (cached && au->credit_check_at == now) {
    const int result = au->credit_check_result;
    const int userid = au->userid;
    mutex_unlock(&au->lock);
    cc_log(cc, XLOG_DEBUG2, "%s: %s returning cached credit result %d for user %d (`%s')\n", kFunc,
           connector_ccname(cc), result, userid, vbuf_notnull(expression));
    return result;
  }
  mutex_unlock(&au->lock);

  int result = accessuser_reload(cc, au, vbuf_length(expression) > 0 ? expression : nullptr, now);

  const time_t wallnow = xgetsecs2(kFunc);
  mutex_lock(&au->lock);
  au->credit_check_at = now;
  au->credit_check_result = result;
  const bool locked = result == 0 && wallnow < au->lockeduntil;
  const int userid = au->userid;
  mutex_unlock(&au->lock);
  if (locked) {
    mark_unbind(cc);
    result = 10;
  }
  if (result == 0)
    cc_log(cc, XLOG_DEBUG2, "%s: %s returning credit result %d for user %d (`%s')\n", kFunc,
           connector_ccname(cc), result, userid, vbuf_notnull(expression));
  else
    cc_log(cc, XLOG_DEBUG2, "%s: %s access_check_locked returned %d\n", kFunc,
           connector_ccname(cc), result);
  return result;
}

int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *colname) {
  int flags = 0;
  if (au != nullptr) {
    mutex_lock(&au->lock);
    flags = au->flags;
    mutex_unlock(&au->lock);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n",
         "access_checkcredit_for_au", connector_ccname(cc), npdus, flags);
  if (au == nullptr || connector_userdb(cc) == nullptr) return 0;
  vbuf_t expression;
  vbuf_init0(&expression);
  accessuser_build_creditcheck_sql(au, npdus, colname, &expression);
  const int result = access_check_for_au(cc, au, &expression);
  vbuf_freeptr(&expression);
  return result;
}

// Weak, so a test program of the connector framework scripts the answer by defining it. Without
// a column it is the check of a message about to be accepted, which reserves.
KIV_WEAK int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *colname) {
  if (cc == nullptr) return 0;
  mutex_lock(&cc->userlock);
  accessuser_t *au = cc->au;
  mutex_unlock(&cc->userlock);
  if (colname == nullptr) return access_checkcredit_reserve(cc, au, npdus);
  return access_checkcredit_for_au(cc, au, npdus, colname);
}
