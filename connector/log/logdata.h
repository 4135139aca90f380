// The record that describes one connector event for the event log: a result code, detail flags,
// an optional reason and the message or PDU concerned. A record belongs to one thread from its
// creation until connector_log consumes it.
#ifndef KIV_CONNECTOR_LOGDATA_H
#define KIV_CONNECTOR_LOGDATA_H

#include "base/vbuftype.h"
#include "message/option/ozmkeys.h"

typedef struct qe_s QE;
typedef struct qepdu_s qepdu_t;

typedef struct logdata_s {
  int errcode;         // result code of the event
  int flags;           // detail bits of the line
  const char *reason;  // explanatory text or null; not owned
  QE *qe;              // the message concerned; not owned
  qepdu_t *qepdu;      // the PDU concerned; not owned
  vbuf_t *udhbuf;      // owned, freed with the record
  vbuf_t notebuf;      // over notedata
  char notedata[1024];
} logdata_t;

logdata_t *logdata_create1(int flags, int errcode);
// As logdata_create1 with a reason; an empty text counts as none.
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
// Null ignored.
void logdata_free(logdata_t *logdata);

// ---- secrets ----

namespace logdata_detail {
// Whether a keyword holds PASSWORD or PASSWD (the keywords are upper case).
constexpr bool names_password(const char *kw) {
  for (const char *p = kw; *p != 0; p++) {
    const char *a = p, *b = "PASSW";
    while (*b != 0 && *a == *b) a++, b++;
    if (*b == 0 && ((a[0] == 'O' && a[1] == 'R' && a[2] == 'D') || a[0] == 'D')) return true;
  }
  return false;
}
struct secret_table {
  bool secret[OZM_KEY_MAX_] = {};
  constexpr secret_table() {
#define LOGDATA_SECRET_(num, name, flags) \
  if (names_password(#name)) secret[num] = true;
    OZM_KEYWORD_LIST(LOGDATA_SECRET_)
#undef LOGDATA_SECRET_
  }
};
inline constexpr secret_table kSecrets{};
static_assert(kSecrets.secret[OZM_KEY_PASSWORD], "PASSWORD is a secret");
}  // namespace logdata_detail

// True for an option number whose keyword names a password (PASSWORD and the like): its value is
// never written to a row and shows as "*" in a line while passwords are hidden. Decided at compile
// time from the keyword list, so the event log pays one table read per option.
static inline int connector_option_is_secret(int key) {
  return key > 0 && key < OZM_KEY_MAX_ && logdata_detail::kSecrets.secret[key];
}

#endif  // KIV_CONNECTOR_LOGDATA_H
