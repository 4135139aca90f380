// connectorstate: the forced-closed state of connectors, kept across restarts.
//
// A connector that the operator forced closed stays closed until it is opened again, also after a
// restart. The store holds one record per forced-closed connector, keyed by the connector's name
// (bytes, no terminator), valued by the packed connectorstate_t; a connector that is not forced
// closed has no record. Records live in the Tokyo Cabinet hash "connectorstate" or, with the
// LevelDB backend, in the LevelDB database "connectorstate"; an older hash file is then still read
// and drained, and deleted by the first save that leaves it without records.
//
// Module state: the hash handle with its mutex (every hash access holds it) and the LevelDB handle
// (thread-safe by itself); either may be none. Opened once before the connectors are created,
// closed after the connector threads stopped.
#ifndef KIV_CONNECTOR_CONNECTORSTATE_H
#define KIV_CONNECTOR_CONNECTORSTATE_H

#include "message/record/recordtypes.h"

typedef struct connector_s connector_t;

// Bits of connectorstate_t.flags.
#define CONNECTORSTATE_FORCED_CLOSED 0x1

// Open the store for the backend (BACKEND_LEVELDB selects LevelDB, anything else Tokyo
// Cabinet; with LevelDB an existing hash file is opened too). 0, or -1 when the store of the
// backend cannot be opened.
int connectorstate_init(int backend);
// Close both stores; safe to call when nothing is open.
void connectorstate_shutdown(void);

// A stored forced-closed state sets the connector's forced-closed bit; nothing else changes.
void connectorstate_load(connector_t *connector);
// Store the connector's state (a connector that is not forced closed loses its record). 0, or -1
// when a write failed: the connector keeps its state in memory, and the caller must report that
// it will not survive a restart.
int connectorstate_save(connector_t *connector);

// The state of the connector's flags, and the flags a state implies (only ever sets the bit).
void connectorstate_from_connector(connectorstate_t *state, const connector_t *connector);
void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state);

#endif  // KIV_CONNECTOR_CONNECTORSTATE_H
