// The expiry pass of the delivery-report store. The main loop calls dlr_checkexpire every
// EXPIRE_INTERVAL passes: it drops the records whose expiry report went out more than an hour ago,
// reports the records whose expiry time has come, trims the store to DLRSSIZE and ages the held
// receipts.
//
// Each step walks only the front of one ordered list under the store lock (dlr_list_take) and
// takes the records it acts on; reports and removals run with the lock dropped on those taken
// records. A busy record is left alone and seen again in a later pass.
#include "services/dlr_expire.h"

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlr.h"
#include "services/dlr_held.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

namespace {

// A record a pass may act on: nobody else holds it and it is not being removed.
bool idle(const dlr_t *dlr) { return dlr->busy == 0 && (dlr->flags & DLR_FLAG_FREEIT) == 0; }

bool checked(const dlr_t *dlr, const dlr_expire_arg_t *pass) {
  return pass->check == nullptr || pass->check(dlr, pass->check_arg) != 0;
}

struct Pass {
  dlr_expire_arg_t arg;
  int count = 0;
};

dlr_walk_t ancient_step(const dlr_t *dlr, int /*counted*/, int /*size*/, void *p) {
  const Pass *pass = static_cast<Pass *>(p);
  if (!dlr_isancient(dlr, &pass->arg)) return DLR_WALK_END;
  return idle(dlr) && checked(dlr, &pass->arg) ? DLR_WALK_TAKE : DLR_WALK_SKIP;
}

void remove_taken(dlr_t *dlr, void * /*arg*/) {
  dlr_change_flags(dlr, DLR_FLAG_FREEIT, 0);
  dlr_release(dlr);  // the last use: removed
}

// A due record is expired unless a report is being made on it already; one that sent an
// intermediate report (DLR_FLAG_SENT) is due like any other, its request decides the report.
dlr_walk_t due_step(const dlr_t *dlr, int /*counted*/, int /*size*/, void *p) {
  const Pass *pass = static_cast<Pass *>(p);
  if (dlr->expires > pass->arg.now) return DLR_WALK_END;
  if (!idle(dlr) || (dlr->flags & DLR_FLAG_EXPIRED) != 0 || !checked(dlr, &pass->arg))
    return DLR_WALK_SKIP;
  return DLR_WALK_TAKE_UNLIST;
}

void expire_taken(dlr_t *dlr, void *p) { dlr_doexpire(dlr, &static_cast<Pass *>(p)->count); }

struct Trim {
  int maxsize;
  int planned = 0;  // counted records taken for removal
};

dlr_walk_t trim_step(const dlr_t *dlr, int counted, int size, void *p) {
  Trim *trim = static_cast<Trim *>(p);
  if (size - trim->planned < trim->maxsize) return DLR_WALK_END;
  if (!idle(dlr)) return DLR_WALK_SKIP;
  if (counted) trim->planned++;
  return DLR_WALK_TAKE;
}

time_t pass_now(void) { return xgetsecs2("dlr_expire_lists"); }

}  // namespace

int dlr_isancient(const dlr_t *dlr, const dlr_expire_arg_t *pass) {
  if (dlr == nullptr || pass == nullptr) return 0;
  if (pass->now - dlr->expires > DLR_ANCIENT_SECS) return 1;
  return dlr->expired > 0 && pass->now - dlr->expired > DLR_ANCIENT_SECS;
}

void dlr_expire(dlr_t *dlr) {
  if (dlr == nullptr) return;
  if ((dlr->status & DLRVALUE_NO_EXPIRY_REPORT) != 0) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s expired, no expiry report requested\n", "dlr_expire",
         vbuf_notnull(&dlr->id));
    dlr_change_flags(dlr, DLR_FLAG_FREEIT, 0);
    dlr_release(dlr);
    return;
  }
  const time_t now = xgetsecs2("dlr_expire");
  connector_t *connector = connector_getbyname_vbuf(&dlr->connectorname, 0);
  if (connector == nullptr) {
    // No report can be made. The record stays in memory and in the store, still trimmed, and is
    // dropped by the ancient step; a start before then loads and expires it again.
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s expired, connector `%s' is gone: no report\n",
         "dlr_expire", vbuf_notnull(&dlr->id), vbuf_notnull(&dlr->connectorname));
    dlr->expired = now;
    dlr_mark_expired(dlr);
    dlr_release(dlr);
    return;
  }
  dlr_unlist(dlr, DLR_LIST_TRIM);
  const int flagged = (dlr_get_flags(dlr) & DLR_FLAG_EXPIRES_STATUS) >> 4;
  const dlr_settings_t settings = dlr_get_settings();
  const int status = flagged != 0 ? flagged : settings.expires_status;
  dlr_change_flags(dlr, DLR_FLAG_FINAL | DLR_FLAG_EXPIRED, 0);
  dlr->expired = now;
  dlr_mark_expired(dlr);
  xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s expired on `%s', status %d\n", "dlr_expire",
       vbuf_notnull(&dlr->id), connector_name(connector), status);

  dlrinfo_t info;
  dlrinfo_init(&info);
  info.status = static_cast<ozm_status_t>(status);
  if (settings.expires_error >= 0) info.bufferedstatus = settings.expires_error;
  connectorchild_t *cc = connector_getdummychild(connector);
  info.cc = cc;
  const slice_t none = {0, nullptr};
  dlr_send2(cc, dlr, none, none, &info, nullptr);  // ends the record's use
  dlrinfo_destroy(&info);
}

void dlr_doexpire(dlr_t *dlr, int *count) {
  dlr_expire(dlr);
  if (count != nullptr) (*count)++;
}

void dlr_trim(void) {
  const int maxsize = dlr_get_settings().maxsize;
  if (maxsize < 0) return;
  Trim trim{maxsize};
  const int n = dlr_list_take(DLR_LIST_TRIM, trim_step, remove_taken, &trim);
  if (n > 0)
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %d records removed (DLRSSIZE %d)\n", "dlr_trim", n,
         maxsize);
}

void dlr_expire_lists(void) {
  Pass ancient;
  ancient.arg = {pass_now(), nullptr, nullptr};
  ancient.count = dlr_list_take(DLR_LIST_EXPIRED, ancient_step, remove_taken, &ancient);
  if (ancient.count > 0)
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %d ancient records removed\n", "dlr_expire_lists",
         ancient.count);

  Pass due;
  due.arg = ancient.arg;
  dlr_list_take(DLR_LIST_EXPIRES, due_step, expire_taken, &due);
  if (due.count > 0)
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %d records expired\n", "dlr_expire_lists", due.count);

  dlr_trim();
}

void dlr_checkexpire(void) {
  const int trimmed = dlr_list_size(DLR_LIST_TRIM);
  const int expires = dlr_count();
  const int expired = dlr_list_size(DLR_LIST_EXPIRED);
  const bool any = trimmed > 0 || expires > 0 || expired > 0;
  xlog(XLOG_FAC_DLR | (any ? XLOG_DEBUG : XLOG_DEBUG2),
       "%s: trimlist %d list_expires %d list_expired %d\n", "dlr_checkexpire", trimmed, expires,
       expired);
  if (any) dlr_expire_lists();
  dlr_trim_unmatched();
}
