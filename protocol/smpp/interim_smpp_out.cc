// INTERIM stand-in for the receipt text an outgoing SMPP receipt carries, until the receipt
// module provides the connector's DLR_TEXT_FORMAT layouts: always the common layout
// "id:ID sub:001 dlvrd:00N submit date:YYMMDDhhmm done date:YYMMDDhhmm stat:STAT err:000 text:",
// with ID the entry's MESSAGEIDIN, the dates from SUBMITTS and DONETS (local time, empty when
// absent) and STAT the short name of the entry's STATUS. Weak, so the real one replaces it.
#include <stdio.h>
#include <time.h>

#include "connector/connector.h"
#include "message/ozmkeys.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_out.h"

namespace {

void append_date(vbuf_t *out, time_t t) {
  if (t <= 0) return;
  struct tm tm = {};
  localtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min);
  vbuf_append(out, buf);
}

}  // namespace

__attribute__((weak)) void smpp_out_receipt_text(connectorchild_t * /*cc*/, const QE *qe,
                                                 vbuf_t *out) {
  if (qe == nullptr || out == nullptr) return;
  static const char *const kStat[] = {"UNKNOWN", "ENROUTE", "DELIVRD", "EXPIRED", "DELETED",
                                      "UNDELIV", "ACCEPTD", "UNKNOWN", "REJECTD"};
  const int state = smpp_message_state(qe_option_getint(qe, OZM_KEY_STATUS, 11));
  const char *stat = state >= 0 && state <= 8 ? kStat[state] : "UNKNOWN";
  vbuf_append(out, "id:");
  vbuf_append_slice(out, qe_option_get_slice(qe, OZM_KEY_MESSAGEIDIN));
  vbuf_append(out, state == 2 ? " sub:001 dlvrd:001 submit date:" : " sub:001 dlvrd:000 submit date:");
  append_date(out, qe_option_gettime(qe, OZM_KEY_SUBMITTS, 0));
  vbuf_append(out, " done date:");
  append_date(out, qe_option_gettime(qe, OZM_KEY_DONETS, 0));
  vbuf_append(out, " stat:");
  vbuf_append(out, stat);
  vbuf_append(out, " err:000 text:");
}
