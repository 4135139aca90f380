// Store backends: the numbers by which the configuration selects where a store keeps its records.
//
// The daemon turns the BACKEND_<store> keys (else BACKEND) into one of these numbers and passes it
// to each store's set-up function (qe_db_setbackend, qeinfo_db_setbackend, scts_db_setbackend,
// qe_seqno_init). A store ignores a number it does not support.
#ifndef KIV_MESSAGE_BACKEND_H
#define KIV_MESSAGE_BACKEND_H

#define BACKEND_TC 3       // Tokyo Cabinet files in the spool directory
#define BACKEND_LEVELDB 4  // LevelDB databases in <spooldir>/leveldb
#define BACKEND_SERVICE 5  // an external queue service holds the messages (message store only)

// The connector framework's connector; the stores only pass it on and ask for its name.
typedef struct connector_s connector_t;

#endif  // KIV_MESSAGE_BACKEND_H
