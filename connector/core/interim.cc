// INTERIM stand-ins for the parts of the connector framework that later work builds: the queue
// order and merge records.
// They have the final interfaces and the least behaviour that lets the framework's objects be
// built and tested:
//   - queue entries that all compare equal (insertion order) and merge records freed whole.
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "connector/connector.h"
#include "connector/log/logdata.h"

// ---- queue order and merge records ----

#include "connector/core/connector_int.h"

// Until the queue module lands every entry compares equal, which keeps insertion order.

void connector_mergerecord_free(void *record) { free(record); }
