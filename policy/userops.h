// The queue of credit changes of database users: each change adds to or subtracts from one
// numeric column of one user's `kivuser` row, as an addition text and a subtraction text (sums of
// terms, each " + " and an amount or " + " n " * " amount). Changes of one user and column are
// merged until the next flush, which writes each as one UPDATE of the user's row.
//
// Beside the texts the queue keeps, per user and column, the net amount not yet in the table
// (what it will subtract less what it will add), counted from the queuing of a change until its
// statement succeeded, so that a credit check can count what the column does not show yet.
//
// The queue and its lock are module state: changes are queued from any thread; a flush collects
// them under the lock and runs the statements outside it. A change whose statement fails goes back
// into the queue and is tried again by the next flush; only the last flush at shutdown gives up on
// what it cannot write (each lost change logged as an ERROR with its statement).
#ifndef KIV_POLICY_USEROPS_H
#define KIV_POLICY_USEROPS_H

#include <stdbool.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/accesstype.h"
#include "policy/amount.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_s dbprofile_t;

typedef enum user_column_e {
  COL_CREDITSLOOKUP = 0,
  COL_CREDITSSEND = 1,
  COL_CREDITSSENDDEC = 2,
  COL_CHARGE_BALANCE = 3,
  COL_COUNT = 4,
} user_column_t;

// The column's name in `kivuser`; null for a value out of range.
const char *user_column_name(user_column_t col);

// Queue one change of the user's column (adds and subs may be empty). When the column's pending
// texts pass 1024 bytes, everything queued is flushed at once. Nothing for a null profile or info.
void user_add_op(const dbprofile_t *profile, const userinfo_t *info, user_column_t col,
                 const slice_t adds, const slice_t subs);
// Write every queued change (the main loop calls it on every pass with 1, a change that is not
// batched with 0; the summing of per-node counters, which summarize would run, is not used).
void user_ops_flush(int summarize);
// The number of (user, column) changes waiting for a flush.
int user_ops_pending(void);
// The net amount of the user's column still in memory: queued or being written, subtractions
// positive. Zero when nothing waits.
amount_t user_ops_unwritten(const dbprofile_t *profile, int userid, user_column_t col);
// The reservations of one user in one database, one at a time: held around a credit check that
// counts the unwritten amount and the queuing of its reservation. SQL may run under it; it comes
// before every other lock of the module.
void user_ops_lock_user(const dbprofile_t *profile, int userid);
void user_ops_unlock_user(const dbprofile_t *profile, int userid);
// The value of a change text (terms " + " amount or " + " n " * " amount; empty is zero): 0, or
// -1 (sum zero) for a text of another form.
int user_ops_text_sum(slice_t text, amount_t *sum);

// The UPDATE of one queued change, appended to sql: "UPDATE kivuser SET col = col" adds
// [" - (" subs " )"] " WHERE userid=" userid; a change of creditssenddec also carries its whole
// credits into creditssend in the same statement. Nothing when both texts are empty.
void user_ops_build_update(int userid, user_column_t col, slice_t adds, slice_t subs,
                           vbuf_t *sql);
// One UPDATE of `kivuser` setting the assignments in the row of that userid: true when there was
// nothing to do or the statement succeeded.
bool access_update_user(const dbprofile_t *profile, int userid, const vbuf_t *assignments);

// Every refresh after the first: nothing to do without per-node counters.
void user_ops_reload(void);
// At shutdown, after the connectors stopped: write what is still queued (one last try), then
// free the queue.
void user_ops_shutdown(void);
// Start-up, before the connectors start: the queue is ready.
void user_ops_init(dynconf3_t *conf);

#endif  // KIV_POLICY_USEROPS_H
