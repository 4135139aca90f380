// INTERIM: least behaviour of the queue functions not built yet, so that everything links while
// the queue work lands piece by piece. Whoever builds a function deletes its line here in the same
// change. Nothing is queued, selected, retried or found.
#include "connector/queue.h"
#include "message/qeops.h"

