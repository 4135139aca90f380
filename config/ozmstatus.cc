// The message status name table.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/text/numparse.h"
#include "config/ozmstatus.h"

namespace {

// Indexed by status number, so the order must follow ozm_status_e. Slot 0 only keeps the numbering
// aligned.
const char *const status_names[] = {"UNKNOWN",  "DELIVERED", "INPROCESS", "FAILED",
                                    "DELETED",  "EXPIRED",   "REJECTED",  "CANCELED",
                                    "QUEUED",   "ORPHANED",  "RELAYED",   "UNKNOWN"};

}  // namespace

const char *ozm_getstatusstr(int status) {
  if (status < (int)OZM_STATUS_FIRST || status > (int)OZM_STATUS_LAST) return "UNKNOWN";
  return status_names[status];
}

int ozm_getstatus(const char *text) {
  if (!text) return OZM_STATUS_UNKNOWN;
  // Tested before the digit check, which an empty text would pass since both lengths are 0.
  if (!*text) return 0;
  if (strspn(text, "0123456789") == strlen(text)) {
    int64_t v = 0;
    num_parse(text, strlen(text), 10, 0, INT_MAX, &v, nullptr);  // beyond INT_MAX: INT_MAX
    return (int)v;
  }
  // Starting at 1 skips slot 0, so "UNKNOWN" gives 11 and not 0.
  for (int s = OZM_STATUS_FIRST; s <= (int)OZM_STATUS_LAST; s++)
    if (strcasecmp(text, status_names[s]) == 0) return s;
  return 0;
}
