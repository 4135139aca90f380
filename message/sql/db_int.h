// Internals shared by the files of the SQL layer and its drivers.
#ifndef KIV_MESSAGE_DB_INT_H
#define KIV_MESSAGE_DB_INT_H

#include "base/vbuftype.h"
#include "message/sql/dbtype.h"

// The literal of an INT, INT64 or TIME value (TIME as 'YYYY-MM-DD hh:mm:ss' local time); other
// types append nothing. Always 0.
int db_append_number_or_time(vbuf_t *text, const ozm_option_t *option, ozm_type_t type);

// The name of a profile for log lines ("" for none).
const char *db_profile_name(const dbprofile_t *profile);

#endif  // KIV_MESSAGE_DB_INT_H
