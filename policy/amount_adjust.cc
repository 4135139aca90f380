// The texts of a charge correction: the assignments of a credits-mode correction and the
// addition and subtraction texts of a balance-mode one. Charges reaching here are validated
// amount texts; counts are written in decimal.
#include <stdio.h>

#include "policy/amount.h"
#include "policy/charging.h"

namespace {

void append_int(vbuf_t *sql, long long n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%lld", n);
  vbuf_append(sql, buf);
}

// "col = col" then the change -delta written with its own sign ("-2" takes, "+2" gives back).
void append_assignment(vbuf_t *sql, const char *col, int delta) {
  vbuf_append(sql, col);
  vbuf_append(sql, " = ");
  vbuf_append(sql, col);
  if (delta < 0) vbuf_append(sql, "+");
  append_int(sql, -static_cast<long long>(delta));
}

}  // namespace

void accessuser_build_adjust_credits_sql(int npdus, const vbuf_t *charge, int nreserved,
                                         vbuf_t *sql) {
  if (sql == nullptr) return;
  amount_t per_pdu{1, 0};
  if (vbuf_length(charge) > 0) amount_parse(&per_pdu, charge);
  amount_t r{0, 0};
  amount_multiply(&per_pdu, npdus, &r);
  const amount_t reserved{-nreserved, 0};
  amount_add(&r, &reserved);
  if (r.d == 0) {
    if (r.i != 0) append_assignment(sql, "creditssend", r.i);
    return;
  }
  // The fraction is carried: whole credits of creditssenddec - r.d move into creditssend. Both
  // assignments read the old creditssenddec (creditssend is assigned first).
  vbuf_append(sql, "creditssend = creditssend");
  if (r.i != 0) {
    if (r.i < 0) vbuf_append(sql, "+");
    append_int(sql, -static_cast<long long>(r.i));
  }
  vbuf_append(sql, " + (COALESCE(creditssenddec, 0)");
  if (r.d < 0) vbuf_append(sql, "+");
  append_int(sql, -static_cast<long long>(r.d));
  vbuf_append(sql, ") DIV 1000000000, ");
  vbuf_append(sql, "creditssenddec = MOD(COALESCE(creditssenddec, 0)");
  if (r.d < 0) vbuf_append(sql, "+");
  append_int(sql, -static_cast<long long>(r.d));
  vbuf_append(sql, ", 1000000000)");
}

void accessuser_build_adjust_charge_sql(int npdus, const vbuf_t *charge, const slice_t reserved,
                                        vbuf_t *adds, vbuf_t *subs) {
  if (subs != nullptr && npdus != 0) {
    vbuf_append(subs, " + ");
    if (npdus != 1) {
      append_int(subs, npdus);
      vbuf_append(subs, " * ");
    }
    if (vbuf_length(charge) > 0)
      vbuf_appendbuf(subs, charge);
    else
      vbuf_append(subs, "1");
  }
  if (adds != nullptr) {
    vbuf_append(adds, " + ");
    if (reserved.len > 0)
      vbuf_append_slice(adds, reserved);
    else
      vbuf_append(adds, "1");
  }
}
