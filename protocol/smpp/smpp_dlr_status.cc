// The tables between system statuses and SMPP receipts: message_state values both ways, the
// 7-character receipt word written for a status, and the words read from receipt texts (the
// fixed-width layout knows fewer of them). Constant data, safe from any thread.
#include <string.h>

#include "config/ozmstatus.h"
#include "protocol/smpp/smpp_dlr.h"

namespace {

// Three lookups turn what an SMSC sent into a system status, and two more turn a status back into
// a message_state or a word for an outgoing receipt. The parsers in smpp_dlr_parse.cc call the
// word lookups first; smpp_handle_dlr then lets a positive message_state replace what the text
// gave. The two directions are not inverses, since several statuses share one SMPP value.
struct Word {
  const char *text;
  int status;
};

// UNKNOWN reads as a failure, just as message_state 7 does, and not as OZM_STATUS_UNKNOWN.
constexpr Word kNormalWords[] = {
    {"DELIVRD", OZM_STATUS_DELIVERED}, {"UNDELIV", OZM_STATUS_FAILED},
    {"FAILED", OZM_STATUS_FAILED},     {"UNKNOWN", OZM_STATUS_FAILED},
    {"EXPIRED", OZM_STATUS_EXPIRED},   {"DELETED", OZM_STATUS_DELETED},
    {"REJECTD", OZM_STATUS_REJECTED},  {"BUFFERD", OZM_STATUS_RELAYED},
    {"ACCEPTD", OZM_STATUS_RELAYED},   {"ENROUTE", OZM_STATUS_RELAYED},
};

// A word left out here gives 0, and the fixed-width parser then leaves info->status as it was.
constexpr Word kFixedWords[] = {
    {"DELIVRD", OZM_STATUS_DELIVERED}, {"UNDELIV", OZM_STATUS_FAILED},
    {"FAILED", OZM_STATUS_FAILED},     {"EXPIRED", OZM_STATUS_EXPIRED},
    {"DELETED", OZM_STATUS_DELETED},   {"REJECTD", OZM_STATUS_REJECTED},
    {"ENROUTE", OZM_STATUS_RELAYED},
};

template <size_t N>
int lookup(const Word (&table)[N], slice_t word) {
  // Only the exact word in upper case matches: the length is compared first, so "DELIV" or
  // "delivrd" gives 0, which callers take as unrecognized.
  if (word.ptr == nullptr) return 0;
  for (const Word &w : table)
    if (strlen(w.text) == word.len && memcmp(w.text, word.ptr, word.len) == 0) return w.status;
  return 0;
}

}  // namespace

int smpp_receipt_status(slice_t word) { return lookup(kNormalWords, word); }

int smpp_receipt_status_fixed(slice_t word) { return lookup(kFixedWords, word); }

int smpp_statustoozm(int message_state) {
  switch (message_state) {
    case 1: return OZM_STATUS_INPROCESS;   // ENROUTE
    case 2: return OZM_STATUS_DELIVERED;   // DELIVERED
    case 3: return OZM_STATUS_EXPIRED;     // EXPIRED
    case 4: return OZM_STATUS_DELETED;     // DELETED
    case 5: return OZM_STATUS_FAILED;      // UNDELIVERABLE
    case 6: return OZM_STATUS_RELAYED;     // ACCEPTED
    case 7: return OZM_STATUS_FAILED;      // UNKNOWN
    case 8: return OZM_STATUS_REJECTED;    // REJECTED
    default: return OZM_STATUS_UNKNOWN;
  }
}

// RELAYED goes out as 1, which smpp_statustoozm would read back as INPROCESS; CANCELED goes out as
// 4 and comes back as DELETED.
int smpp_statusfromozm(int status) {
  switch (status) {
    case OZM_STATUS_DELIVERED: return 2;
    case OZM_STATUS_INPROCESS:
    case OZM_STATUS_QUEUED:
    case OZM_STATUS_RELAYED: return 1;
    case OZM_STATUS_FAILED: return 5;
    case OZM_STATUS_DELETED:
    case OZM_STATUS_CANCELED: return 4;
    case OZM_STATUS_EXPIRED: return 3;
    case OZM_STATUS_REJECTED: return 8;
    default: return 7;
  }
}

// The results are string literals, so a caller may keep a slice of one without copying. QUEUED and
// INPROCESS get UNKNOWN here, although smpp_statusfromozm gives them 1.
const char *smpp_statustextfromozm(int status) {
  switch (status) {
    case OZM_STATUS_DELIVERED: return "DELIVRD";
    case OZM_STATUS_FAILED: return "UNDELIV";
    case OZM_STATUS_DELETED:
    case OZM_STATUS_CANCELED: return "DELETED";
    case OZM_STATUS_EXPIRED: return "EXPIRED";
    case OZM_STATUS_REJECTED: return "REJECTD";
    case OZM_STATUS_RELAYED: return "BUFFERD";
    default: return "UNKNOWN";
  }
}
