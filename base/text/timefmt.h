// Protocol date formats: the dates that the SMS protocols carry (UCP, CIMD2, SMPP, GSM) written
// from and parsed into epoch seconds, and the 14-digit time stamp of rotated log file names.
//
// Local times follow the process's time zone (TZ); no state of its own, safe from any thread.
#ifndef KIV_BASE_TIMEFMT_H
#define KIV_BASE_TIMEFMT_H

#include <time.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"

// Protocol numbers whose dates have a form of their own; any other number gives the default form
// "YYYY-MM-DD hh:mm:ss".
#define PROTOTIME_UCP 4
#define PROTOTIME_CIMD2 6
#define PROTOTIME_SMPP 8
#define PROTOTIME_GSM 10

#define PROTOTIME_RELATIVE 0x1     // secs is a duration (SMPP relative form)
#define PROTOTIME_UCP_SECONDS 0x2  // UCP with seconds (12 characters)

// Append secs in the protocol's form. tz (may be null) replaces the computed zone of the SMPP
// absolute form and the "00" zone of the GSM form when it is not empty.
void calc_prototime(vbuf_t *out, time_t secs, int protocol, const vbuf_t *tz, int flags);

// Parse a protocol date into epoch seconds; 0 when the text does not match. Dates without a zone
// are local time with the daylight-saving flag of now. The SMPP form of 16 characters is read in
// full: "YYMMDDhhmmsstnn+" / "-" is a time in a zone nn quarter hours from UTC, "...R" a time
// relative to now.
time_t calc_parsetime2(slice_t text, int protocol, time_t now);
// calc_parsetime2 with now = xgetsecs2.
time_t calc_parsetime(slice_t text, int protocol);

// Append the local time of t (of xgetsecs2 when t is 0) as YYYYMMDDhhmmss.
void gettimestamp(vbuf_t *out, time_t t);

#endif  // KIV_BASE_TIMEFMT_H
