// Charging of database users around a message: the reservation when a message is accepted
// (access_charge), the correction when an outgoing session has finished with it
// (access_chargemore), and the changes each queues.
//
// The account is copied into a userinfo_t under the session's user lock and the account's lock;
// everything after works on the copy. A message whose credit check reserved takes that
// reservation (policy/amount_hold.cc) instead of reserving again. access_charge and
// access_chargemore are weak, so a test program of the connector framework counts the calls by
// defining them.
#include <string>

#include "base/log.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "message/db.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/access.h"
#include "policy/amount.h"
#include "policy/amount_int.h"
#include "policy/charging.h"
#include "policy/mapping.h"
#include "policy/userops.h"

#define KIV_WEAK __attribute__((weak))

namespace {

// The schema version from which `kivuser` has `creditslookup`.
constexpr int kSchemaCreditsLookup = 45;

// The user database of a connector: the profile (null when unknown) and whether it has one.
struct UserDb {
  bool configured = false;
  dbprofile_t *profile = nullptr;
  std::string name;
};

UserDb connector_userdb(const connector_t *c) {
  UserDb db;
  accessuserholder_t *auh = c != nullptr ? c->auh : nullptr;
  if (auh == nullptr) return db;
  mutex_lock(&auh->lock);
  db.configured = vbuf_length(&auh->dbname) > 0;
  db.profile = auh->dbprofile;
  db.name.assign(vbuf_notnull(&auh->dbname), vbuf_length(&auh->dbname));
  mutex_unlock(&auh->lock);
  return db;
}

// The session's account copied into info; false without one. Sessions counted on it in *sessions.
bool copy_session_account(connectorchild_t *cc, userinfo_t *info, int *sessions) {
  mutex_lock(&cc->userlock);
  accessuser_t *au = cc->au;
  if (au != nullptr) {
    mutex_lock(&au->lock);
    info->userid = au->userid;
    info->flags = au->flags;
    info->charges = au->charges;
    vbuf_init(&info->username);
    vbuf_appendbuf(&info->username, &au->username_buf);
    if (sessions != nullptr) *sessions = au->sessions;
    mutex_unlock(&au->lock);
  }
  mutex_unlock(&cc->userlock);
  return au != nullptr;
}

// The message's CHARGE option when its whole text is an amount.
bool message_charge(const QE *qe, vbuf_t *charge) {
  const slice_t text = qe_text_slice(&qe_more_ro(qe)->charge);
  if (amount_parse_exact(nullptr, text) != 0) return false;
  vbuf_set_slice(charge, text);
  return true;
}

// The charge per PDU of a message: its CHARGE option, the first result of the charge list,
// DEFAULT_CHARGE, or "1"; a charge-list result that is not an amount is passed over.
void charge_per_pdu(connectorchild_t *cc, QE *qe, const filterlist_t *charges, vbuf_t *charge) {
  vbuf_init(charge);
  if (message_charge(qe, charge)) return;
  if (charges != nullptr &&
      filterlist_match(const_cast<filterlist_t *>(charges), qe, charge) == 1) {
    if (amount_parse_exact(nullptr, slice_from_vbuf(charge)) == 0) return;
    xlog(XLOG_ERROR, "%s: %s charge list result `%s' for message `%s' is not an amount\n",
         "accessuser_adjust", connector_ccname(cc), vbuf_notnull(charge), qe_id_s(qe));
    vbuf_init(charge);
  }
  access_default_charge(charge);
  if (vbuf_length(charge) == 0) vbuf_set_slice(charge, slice_from_str("1"));
}

void queue_change(const dbprofile_t *profile, const userinfo_t *info, user_column_t col,
                  slice_t adds, slice_t subs, int batch) {
  user_add_op(profile, info, col, adds, subs);
  if (!batch) user_ops_flush(0);
}

// A credits-mode correction whose statement failed, queued as plain column changes so that the
// next flush writes it (the fraction's change carries its whole credits there too).
void requeue_credits(const dbprofile_t *profile, const userinfo_t *info, int npdus,
                     const vbuf_t *charge, int nreserved) {
  amount_t per_pdu{1, 0};
  amount_parse(&per_pdu, charge);
  amount_t r{0, 0};
  amount_multiply(&per_pdu, npdus, &r);
  const amount_t reserved{-nreserved, 0};
  amount_add(&r, &reserved);
  const struct {
    user_column_t col;
    int delta;
  } parts[] = {{COL_CREDITSSEND, r.i}, {COL_CREDITSSENDDEC, r.d}};
  for (const auto &p : parts) {
    if (p.delta == 0) continue;
    const std::string term = " + " + std::to_string(p.delta > 0 ? p.delta : -p.delta);
    const slice_t t{static_cast<uint32_t>(term.size()), term.data()};
    user_add_op(profile, info, p.col, p.delta < 0 ? t : slice_t{0, nullptr},
                p.delta > 0 ? t : slice_t{0, nullptr});
  }
}

bool never_corrected(int msgtype) {
  switch (msgtype) {
    case OZM_MSGTYPE_DLR:
    case OZM_MSGTYPE_QUERY:
    case OZM_MSGTYPE_DELETE:
    case OZM_MSGTYPE_QUERY_RESP:
    case OZM_MSGTYPE_DELETE_RESP:
    case OZM_MSGTYPE_MODIFY:
    case OZM_MSGTYPE_RAW:
    case OZM_MSGTYPE_TUNNEL_DLR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool charging_batched(const dbprofile_t *profile, const connector_t *c) {
  return (profile != nullptr && (profile->flags & DBPROFILE_BATCH_USER_UPDATES) != 0) ||
         (connector_getflags(c, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_BATCH_USER_UPDATES) != 0;
}

void accessuser_subtract_default(const dbprofile_t *profile, const userinfo_t *info, int batch) {
  if (profile == nullptr || info == nullptr) return;
  std::string subs;
  user_column_t col;
  if (info->flags & ACCESSUSER_FLAG_CREDITS) {
    col = COL_CREDITSSEND;
    subs = " + 1";
  } else if (info->flags & ACCESSUSER_FLAG_BALANCE) {
    vbuf_t charge;
    vbuf_init0(&charge);
    access_default_charge(&charge);
    col = COL_CHARGE_BALANCE;
    subs = std::string(" + ") + (vbuf_length(&charge) > 0 ? vbuf_tostring(&charge) : "1");
    vbuf_freeptr(&charge);
  } else {
    return;
  }
  queue_change(profile, info, col, slice_t{0, nullptr},
               slice_t{static_cast<uint32_t>(subs.size()), subs.data()}, batch);
}

void accessuser_charge_lookup(const dbprofile_t *profile, const userinfo_t *info, int batch) {
  if (profile == nullptr || info == nullptr || globalprofile_schema < kSchemaCreditsLookup) return;
  queue_change(profile, info, COL_CREDITSLOOKUP, slice_t{0, nullptr}, slice_from_str(" + 1"),
               batch);
}

void accessuser_adjust(connectorchild_t *cc, const dbprofile_t *profile, QE *qe,
                       const filterlist_t *charges, const userinfo_t *info, int npdus,
                       int nreserved, const slice_t reserved, int batch) {
  if (profile == nullptr || qe == nullptr || info == nullptr) return;
  vbuf_t charge;
  vbuf_init0(&charge);
  charge_per_pdu(cc, qe, charges, &charge);
  cc_log(cc, XLOG_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n",
         "accessuser_adjust", connector_ccname(cc), qe_id_s(qe), npdus, vbuf_notnull(&charge));
  if (info->flags & ACCESSUSER_FLAG_CREDITS) {
    vbuf_t sql;
    vbuf_init0(&sql);
    accessuser_build_adjust_credits_sql(npdus, &charge, nreserved, &sql);
    if (!access_update_user(profile, info->userid, &sql)) {
      xlog(XLOG_ERROR,
           "%s: %s credit correction of user `%s' for message `%s' not written, queued for "
           "the next flush\n",
           "accessuser_adjust", connector_ccname(cc), vbuf_notnull(&info->username),
           qe_id_s(qe));
      requeue_credits(profile, info, npdus, &charge, nreserved);
    }
    vbuf_freeptr(&sql);
  } else if (info->flags & ACCESSUSER_FLAG_BALANCE) {
    vbuf_t adds, subs;
    vbuf_init0(&adds);
    vbuf_init0(&subs);
    accessuser_build_adjust_charge_sql(npdus, &charge, reserved, &adds, &subs);
    queue_change(profile, info, COL_CHARGE_BALANCE, slice_from_vbuf(&adds), slice_from_vbuf(&subs),
                 batch);
    vbuf_freeptr(&adds);
    vbuf_freeptr(&subs);
  }
  vbuf_freeptr(&charge);
}

KIV_WEAK void access_charge(connectorchild_t *cc) {
  constexpr const char *kFunc = "access_charge";
  if (cc == nullptr) return;
  if (charging_hold_take(cc)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s message takes the reservation of its credit check\n", kFunc,
           connector_ccname(cc));
    return;
  }
  if (access_credits_disabled()) return;
  const UserDb db = connector_userdb(cc->connector);
  if (!db.configured) return;
  userinfo_t info;
  userinfo_init(&info);
  int sessions = 0;
  if (!copy_session_account(cc, &info, &sessions)) {
    userinfo_destroy(&info);
    return;
  }
  if (db.profile == nullptr) {
    cc_log(cc, XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", kFunc, connector_ccname(cc),
           db.name.c_str());
  } else if (info.flags != 0) {
    cc_log(cc, XLOG_DEBUG,
           "%s: %s subtracting charges from user `%s' with flags 0x%02x and %d sessions\n", kFunc,
           connector_ccname(cc), vbuf_notnull(&info.username), info.flags, sessions);
    accessuser_subtract_default(db.profile, &info, charging_batched(db.profile, cc->connector));
  }
  userinfo_destroy(&info);
}

KIV_WEAK void access_chargemore(connectorchild_t *cc, QE *qe) {
  constexpr const char *kFunc = "access_chargemore";
  if (qe == nullptr || access_credits_disabled()) return;
  const int msgtype = qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL);
  if (never_corrected(msgtype)) return;
  connector_t *out = cc != nullptr ? cc->connector : nullptr;

  userinfo_t info;
  userinfo_init(&info);
  dbprofile_t *profile = nullptr;
  vbuf_t reserved;
  vbuf_init0(&reserved);
  int nreserved = 0;

  // The submitting user, on the connector the message came in on.
  const slice_t username = qe_text_slice(&qe->username);
  connector_t *in = connector_find(qe_text_slice(&qe->connector));
  const UserDb indb = connector_userdb(in);
  if (indb.profile != nullptr && username.len > 0) {
    vbuf_t name;
    vbuf_init_slice(&name, username);
    if (accessuser_getau_info(in, &name, &info) == 0) {
      profile = indb.profile;
      cc_log(cc, XLOG_DEBUG2, "%s: %s updating charges for user `%s' after sending MT `%s'\n",
             kFunc, connector_ccname(cc), vbuf_notnull(&info.username), qe_id_s(qe));
      access_default_charge(&reserved);
      nreserved = 1;
    }
    vbuf_freeptr(&name);
  }
  // Else the user logged in on the outgoing session (a delivery to it) when the message names a
  // charge: nothing was reserved for it.
  if (profile == nullptr) {
    const UserDb outdb = connector_userdb(out);
    vbuf_t charge;
    vbuf_init0(&charge);
    if (cc != nullptr && outdb.profile != nullptr && message_charge(qe, &charge) &&
        copy_session_account(cc, &info, nullptr)) {
      profile = outdb.profile;
      vbuf_set_slice(&reserved, slice_from_str("0"));
    }
    vbuf_freeptr(&charge);
  }
  if (profile == nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s no extra charge for message `%s'\n", kFunc,
           connector_ccname(cc), qe_id_s(qe));
  } else if (msgtype == OZM_MSGTYPE_HLR_LOOKUP) {
    accessuser_charge_lookup(profile, &info, charging_batched(profile, out));
  } else {
    int npdus = qe_int_get(&qe->npdus, 0);
    cc_log(cc, XLOG_DEBUG2, "%s: %s message `%s' has %d pdus %d acked %d nacked\n", kFunc,
           connector_ccname(cc), qe_id_s(qe), npdus, qe->npdusacked, qe->npdusnaked);
    if (connector_getflags(out, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_NOCHARGEFAILED)
      npdus = qe->npdusacked;
    // Every received part merged into the message had its own reservation.
    const int nparts = pbuf_size(qe_more_ro(qe)->merged_parts);
    if (nparts > 1) {
      const std::string each = vbuf_length(&reserved) > 0 ? vbuf_tostring(&reserved) : "1";
      const std::string all = std::to_string(nparts) + " * " + each;
      vbuf_set_slice(&reserved, slice_t{static_cast<uint32_t>(all.size()), all.data()});
      if (npdus < nparts) npdus = nparts;
      nreserved *= nparts;
    }
    accessuser_adjust(cc, profile, qe, info.charges != nullptr ? info.charges
                                              : (out != nullptr ? out->charges : nullptr),
                      &info, npdus, nreserved, slice_from_vbuf(&reserved),
                      charging_batched(profile, out));
  }
  vbuf_freeptr(&reserved);
  userinfo_destroy(&info);
}
