// The delivery-report store's backend calls: save a record's copy, remove it. Called with the
// record held busy and the store lock released; they read the record and never change its flags.
#ifndef KIV_SERVICES_DLR_DB_H
#define KIV_SERVICES_DLR_DB_H

#include "services/dlrtype.h"

// Store a copy of the record: 0 saved, -1 failed (logged; the record stays dirty).
int dlr_db_save(dlr_t *dlr);
// Remove the record's stored copy (only when it has one: DLR_FLAG_STORED).
void dlr_db_remove(dlr_t *dlr);

#endif  // KIV_SERVICES_DLR_DB_H
