// Credits and charging of database users: the charging settings, the credit check before a
// message is accepted, the reservation when it is accepted, the correction when an outgoing
// connector has finished with it, and the reading of a user's balance.
//
// A credits-mode account (ACCESSUSER_FLAG_CREDITS) pays in `creditssend` with its fraction
// `creditssenddec`; a balance-mode account (ACCESSUSER_FLAG_BALANCE) in `charge_balance`. Only
// validated amount texts (amount_parse_exact) and counts enter the SQL arithmetic: the CHARGE
// option, the results of charge lists and DEFAULT_CHARGE are each checked before use, and a text
// that fails is skipped for the next source. The changes go through the queue of
// policy/userops.h; a credits-mode correction is written at once.
//
// The check of a message about to be accepted and its reservation are one step: a conditional
// UPDATE read by the rows it changed, or, with BATCH_USER_UPDATES, a check that counts what waits
// in memory for the user and queues the reservation under the user's reservation lock. The
// session holds the reservation until the message is charged (access_charge takes it) or refused
// (access_charge_giveback, or at the session's end).
//
// Locks: the session's user lock, then the account's lock, each held only to copy fields; no SQL
// runs under a lock of this module. The settings have a lock of their own, taken alone.
#ifndef KIV_POLICY_CHARGING_H
#define KIV_POLICY_CHARGING_H

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/accesstype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct dynconf3_s dynconf3_t;
typedef struct filterlist_s filterlist_t;
typedef struct qe_s QE;

// ---- settings ----

// Read DISABLE_CREDITS and DEFAULT_CHARGE (at start-up and every refresh). DEFAULT_CHARGE is
// "0.0001" when absent; an empty value means 1 per message; a value that is not an amount is
// logged as an ERROR and counts as absent.
void access_charging_configure(const dynconf3_t *conf);
// Above 0: no reservation and no correction (credit checks still run).
int access_credits_disabled(void);
// A copy of DEFAULT_CHARGE into out: an amount text, or empty for "1 per message".
void access_default_charge(vbuf_t *out);

// ---- credit checks ----

// Append the credit expression for npdus PDUs: "colname >= 1" when a column is given, else the
// account's credits-mode or balance-mode test; nothing without an account or mode.
void accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *colname,
                                      vbuf_t *sql);
// Run the expression through the re-read of the account (a repeat within the same second is
// answered from the account when the connector has CACHE_USER_READS): 0, 16 (no credit) or 10
// (expired, vanished, unknown profile, or locked: the session is then ended).
int access_check_for_au(connectorchild_t *cc, accessuser_t *au, const vbuf_t *expression);
// The credit check of that account for npdus PDUs; 0 without an account, account set or profile.
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *colname);
// The credit check of a message of npdus PDUs with the reservation of npdus messages in the same
// step; on 0 the session holds them. 16 when the reservation finds no credit, 10 when its
// statement fails; the check alone where nothing is charged (no mode, DISABLE_CREDITS).
int access_checkcredit_reserve(connectorchild_t *cc, accessuser_t *au, int npdus);
// The conditional reservation statement: "UPDATE kivuser SET col = col - need WHERE userid=N AND
// (the credit condition)", the column read less `unwritten` (may be null) in the condition.
void accessuser_build_reserve_sql(const userinfo_t *info, int npdus, const amount_t *unwritten,
                                  vbuf_t *sql);
// Run it, counting what waits in memory for the user: 1 reserved, 0 no credit, -1 the statement
// failed.
int accessuser_reserve(const dbprofile_t *profile, const userinfo_t *info, int npdus);

// ---- charging ----

// Queue the reservation of one accepted message: one credit, or DEFAULT_CHARGE of the balance;
// written at once unless batched.
void accessuser_subtract_default(const dbprofile_t *profile, const userinfo_t *info, int batched);
// Queue one HLR lookup against `creditslookup` (databases of schema 45 on).
void accessuser_charge_lookup(const dbprofile_t *profile, const userinfo_t *info, int batched);
// Correct a finished message: give back what was reserved (nreserved credits, or the balance
// text `reserved`, "1" when empty) and take npdus times the charge per PDU (the message's CHARGE
// when it is an amount, else the first result of the charge list, else DEFAULT_CHARGE, else 1).
void accessuser_adjust(connectorchild_t *cc, const dbprofile_t *profile, QE *qe,
                       const filterlist_t *charges, const userinfo_t *info, int npdus,
                       int nreserved, const slice_t reserved, int batched);
// The assignments of a credits-mode correction for r = charge x npdus - nreserved; nothing when r
// is 0. Whole credits of the fraction carry into `creditssend` in the same assignments.
void accessuser_build_adjust_credits_sql(int npdus, const vbuf_t *charge, int nreserved,
                                         vbuf_t *sql);
// The addition (the reservation) and subtraction (npdus x charge, none for 0 PDUs) texts of a
// balance-mode correction.
void accessuser_build_adjust_charge_sql(int npdus, const vbuf_t *charge, const slice_t reserved,
                                        vbuf_t *adds, vbuf_t *subs);

// ---- balance ----

// The text of the user's column (colname, default `charge_balance`) into balance: the user of
// that name when one is given, else the session's account (without a column name only a
// balance-mode account). Empty when the session's connector has no user database profile.
void access_get_charge_balance(connectorchild_t *cc, vbuf_t *balance, const char *colname,
                               const vbuf_t *username);
// The query behind it on that profile.
void kivuser_get_balance(connectorchild_t *cc, const dbprofile_t *profile, vbuf_t *balance,
                         const char *colname, const vbuf_t *username);

#endif  // KIV_POLICY_CHARGING_H
