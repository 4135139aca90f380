// The address tests of receipt matching: the common tail of two addresses and the destination
// test of DLRMINMATCHLENGTH, shared by the search (dlr_match.cc) and the held receipts
// (dlr_held_report.cc). Pure functions.
#include "services/dlr_match.h"

int dlr_matchend(slice_t a, slice_t b) {
  uint32_t n = 0;
  while (n < a.len && n < b.len && a.ptr[a.len - 1 - n] == b.ptr[b.len - 1 - n]) n++;
  return static_cast<int>(n);
}

int dlr_destmatch(slice_t record_dest, slice_t receipt_dest, int minmatchlength) {
  if (minmatchlength <= 0) return DLR_DEST_EXACT;  // matched by the id alone
  if (record_dest.len == 0 || receipt_dest.len == 0) return -1;
  if (slice_equal(record_dest, receipt_dest)) return DLR_DEST_EXACT;
  const int d = dlr_matchend(record_dest, receipt_dest);
  return d >= minmatchlength ? d : -1;
}
