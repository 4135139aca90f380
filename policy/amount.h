// Fixed-point money and credit amounts: an integer part and a fraction in units of 10^-9, both
// carrying the sign of the whole amount (1.5 is {1, 500000000}, -0.5 is {0, -500000000}).
//
// Plain values without locking. Every function accepts a null amount (nothing happens, or the
// neutral result given below).
#ifndef KIV_POLICY_AMOUNT_H
#define KIV_POLICY_AMOUNT_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

#define AMOUNT_FRACTION_UNIT 1000000000  // units of the fraction in one whole

// The account record (policy/accesstype.h) carries an amount too and declares the same type.
#ifndef KIV_AMOUNT_T_DEFINED
#define KIV_AMOUNT_T_DEFINED
typedef struct amount_s {
  int i;  // the integer part
  int d;  // the fraction in units of 10^-9, |d| <= 999999999, same sign as the amount
} amount_t;
#endif

// Parse optional blanks, an optional sign, a decimal integer and an optional "." with up to nine
// fraction digits; what follows is ignored and no text is zero. 0, or -1 (amount zero) for a null
// amount or an integer part outside the 32-bit range, or -1 with the integer part kept and the
// fraction zero for more than nine fraction digits.
int amount_parseptr(amount_t *amount, const char *text);
// amount_parseptr on the vbuf's text (none reads as no text).
int amount_parse(amount_t *amount, const vbuf_t *text);
// 0 when the whole text is an amount: an optional "-", decimal digits, optionally "." and one to
// nine digits, the integer part within 32 bits; the amount (may be null) is then set. Else -1.
// Only texts that pass this may be written into SQL arithmetic.
int amount_parse_exact(amount_t *amount, slice_t text);

// Negate both parts.
void amount_neg(amount_t *amount);
// sum += amount, exact; nothing when either is null. An integer part beyond 32 bits saturates.
void amount_add(amount_t *sum, const amount_t *amount);
// result = amount x factor, exact (zero for a null amount or factor 0); nothing without a result.
// An integer part beyond 32 bits saturates.
void amount_multiply(const amount_t *amount, int factor, amount_t *result);
// -1, 0 or 1 comparing the amount with {i, d}, integer parts first; 0 for a null amount.
int amount_cmp(const amount_t *amount, int i, int d);

#endif  // KIV_POLICY_AMOUNT_H
