// The order of a connector's lists: queuecompare of the message model (priority, hold time,
// retry number, id) as a list compare function.
#include "connector/queue/queue.h"

int connector_queue_compare(void *item, const void *arg) { return queuecompare(item, arg); }
