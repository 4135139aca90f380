// Internal declarations shared by the files of the connector objects.
#ifndef KIV_CONNECTOR_CONNECTOR_INT_H
#define KIV_CONNECTOR_CONNECTOR_INT_H

#include "connector/connector.h"

// Queue order of a connector's queue (the queue module's comparison); interim until it lands.
int connector_queue_compare(void *item, const void *arg);
// Frees one merge record of a connector's `parts`; interim until merging lands.
void connector_mergerecord_free(void *record);

// Free an instance's parked failures; REQUIRES: the instance is not shared any more.
void cc_failures_free(connectorchild_t *cc);

#endif  // KIV_CONNECTOR_CONNECTOR_INT_H
