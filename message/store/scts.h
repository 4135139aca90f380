// scts: service-centre time stamps that never repeat for one destination address.
//
// A UCP submit response carries the time stamp of the accepted message, and the peer identifies a
// message by its destination and that time stamp; so for each address the store hands out a whole
// second strictly later than the one it gave last, and forgets an address once its last time
// stamp is more than two seconds old. In memory only: the backend choice exists for symmetry with
// the other stores (Tokyo Cabinet and LevelDB both select the in-memory store).
//
// The module lock guards the address map and the trim list together.
#ifndef KIV_MESSAGE_SCTS_H
#define KIV_MESSAGE_SCTS_H

#include <time.h>

#include "message/backend.h"

// BACKEND_TC and BACKEND_LEVELDB select the in-memory store; other values are refused (logged).
void scts_db_setbackend(int backend);
// Creates the map, the list and the lock (once); 0.
int scts_db_init(void);
void scts_db_shutdown(void);
// The time stamp (seconds) for a message to address accepted at now.
time_t scts_db_for(const char *address, time_t now);
// Drops the addresses whose last time stamp is at least two seconds old (the current time).
void scts_db_trim(void);
// The same against a given time (for callers with their own clock, and tests).
void scts_db_trim_at(time_t now);
// Addresses remembered.
int scts_db_size(void);

int scts_tc_init(void);
void scts_tc_shutdown(void);
time_t scts_tc_for(const char *address, time_t now);
void scts_tc_trim(void);

#endif  // KIV_MESSAGE_SCTS_H
