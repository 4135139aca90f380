// Internals shared by the credit check, the reservation and the charging of database users: the
// batching decision and the reservations a session holds between a message's credit check and
// its charge.
//
// A hold is one message's reservation, made by the credit check of a session and not yet taken
// by the message's charge: who paid it (database, user, column) and what it gives back. The
// holds of all sessions are module state under one lock (held only while holds are added or
// taken, never while SQL runs); a session's holds are fungible, as all are its user's.
#ifndef KIV_POLICY_AMOUNT_INT_H
#define KIV_POLICY_AMOUNT_INT_H

#include <string>

#include "policy/accesstype.h"
#include "policy/userops.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;

// Whether the changes of this user database and connector wait for the flush.
bool charging_batched(const dbprofile_t *profile, const connector_t *c);

// The credit condition of a mode (ACCESSUSER_FLAG_CREDITS or ACCESSUSER_FLAG_BALANCE) for npdus
// PDUs at the default charge `charge` (empty: 1 per message), appended to sql. With a non-zero
// `unwritten` the column is read less that amount. Nothing for neither mode.
void charging_append_condition(vbuf_t *sql, int flags, int npdus, const vbuf_t *charge,
                               const amount_t *unwritten);
// What npdus messages reserve at the default charge, as SQL arithmetic: npdus credits, or npdus
// times the charge ("1" when empty).
void charging_append_need(vbuf_t *sql, int flags, int npdus, const vbuf_t *charge);
// An amount as the shortest decimal text ("0.0003", "-2", "0").
std::string charging_amount_text(const amount_t &amount);

// What one hold gives back: " + " each on col of the user, written at once unless batched.
struct ChargingHold {
  const dbprofile_t *profile = nullptr;
  int userid = 0;
  int flags = 0;
  std::string username;
  user_column_t col = COL_CREDITSSEND;
  std::string each;  // the amount reserved per message, an amount text
  bool batched = false;
};

// Count n more holds of the session.
void charging_hold_add(const connectorchild_t *cc, const ChargingHold &hold, int n);
// Take one hold of the session for a message being charged: false when it holds none.
bool charging_hold_take(const connectorchild_t *cc);
// The number of holds of the session.
int charging_holds(const connectorchild_t *cc);

#endif  // KIV_POLICY_AMOUNT_INT_H
