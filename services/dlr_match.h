// Matching a received receipt to its record: by the SMSC's message id (leading zeros ignored) and
// the addresses, or by the gateway's own part id.
//
// A search runs under the delivery-report store's lock over one keyword array (or, when the
// connector ignores keywords, over all of them); the record it finds is taken (busy) and stays
// indexed. Busy records are not candidates: a receipt for a record in use counts as unmatched.
#ifndef KIV_SERVICES_DLR_MATCH_H
#define KIV_SERVICES_DLR_MATCH_H

#include "base/text/slice.h"
#include "services/dlrtype.h"

typedef struct qeid_s qeid_t;
typedef struct dlrfindarg_s dlrfindarg_t;

// A candidate test: 1 for an exact match (it ends the search), 0 otherwise (it may have made the
// candidate the search's best).
typedef int (*dlr_isnode_t)(dlr_t *dlr, dlrfindarg_t *fa);

// The state of one search.
struct dlrfindarg_s {
  slice_t keyword;          // the receipt's SMSC id without leading '0's; empty: keywords ignored
  slice_t destaddr;         // destination of the original message, from the receipt
  slice_t sourceaddr;       // source of the original message, from the receipt
  long keywordint;          // the keyword's value when all of it is a number 1 .. 2^63-2; else 0
  dlr_t *perfect;           // the exact match; ends the search
  dlr_t *best;              // the best partial address match so far
  int minmatchlengthdest;   // destination tail length to beat; DLRMINMATCHLENGTH - 1 at first
  int minmatchlengthsource; // source tail length to beat; DLRMINMATCHLENGTH - 1 at first
  dlr_isnode_t func;        // dlr_isnode or dlr_isnode_nokeyword
  dlrinfo_t *info;          // the receipt
  connectorchild_t *cc;     // the receiving instance (for its log settings)
};

// Search the record of a receipt under an SMSC id (keyword) as the instance's connector settings
// say (DLRIGNOREKEYWORD, DLRMINMATCHLENGTH); the record found is taken. Null when none matches.
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, int len, dlrinfo_t *info);
// The road of a receipt that matched no record: the failover connector (DLR_FAILOVER), else the
// after-report plug-ins and the receipt's message received as an ordinary one. 1 when it went to
// the failover connector, else 0. The receipt's attached message is consumed.
int dlr_receipt_unmatched(connectorchild_t *cc, slice_t source, slice_t dest, dlrinfo_t *info,
                          qeid_t *qeid);

// The search itself, on a prepared state: the exact match, else the best partial one, taken.
dlr_t *dlr_findbykeyword(dlrfindarg_t *fa);
// The search over the records of one keyword (leading '0's ignored), or over every keyword array
// when the keyword is empty.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *fa, const char *keyword, int len);
// One keyword array's step: each record offered to fa->func until one matches exactly; *found is
// the exact match, else the best so far. 1 when an exact match ended the step.
int dlr_findinbuf(dlr_t *const *records, size_t n, void *fa, dlr_t **found);
// The candidate tests with and without keyword (run under the store lock).
int dlr_isnode(dlr_t *dlr, dlrfindarg_t *fa);
int dlr_isnode_nokeyword(dlr_t *dlr, dlrfindarg_t *fa);
// How many characters of a and b are equal, counted from the end of both.
int dlr_matchend(slice_t a, slice_t b);

// The destination test of DLRMINMATCHLENGTH, the same for a search and for a held receipt
// reported once a record gets its SMSC id. With minmatchlength 0 or less every record passes, as
// DLR_DEST_EXACT (matched by the id alone). Otherwise both destinations must be given: equal ones
// give DLR_DEST_EXACT, else the length of their common tail when it is at least minmatchlength;
// -1 when the record fails. A higher result is a better match.
#define DLR_DEST_EXACT 0x7fffffff
int dlr_destmatch(slice_t record_dest, slice_t receipt_dest, int minmatchlength);

#endif  // KIV_SERVICES_DLR_MATCH_H
