// Merging of incoming concatenated parts: the parts of a message taken on a merging connector are
// kept (in the LevelDB store "merge") until the message is whole, and a worker thread hands the
// joined messages on.
#ifndef KIV_SERVICES_MERGE_IN_H
#define KIV_SERVICES_MERGE_IN_H

#include "base/vbuftype.h"
#include "message/queuetype.h"

typedef struct connectorthread_s connectorthread_t;

// Stop the merge worker (shutdown, before the connector threads end); then, once the stores are
// closed, free what remains.
void merge_in_shutdown(void);
void merge_in_cleanup(void);

// Open the store "merge", load the parts kept there and start the merge worker (end of start-up).
void merge_in_init(void);

// Take an incoming concatenated part received on a merging connector: 1 when taken (its id, a
// UUID text, in idbuf; the QE is then the merger's), 0 when the caller routes it as usual.
int merge_in_add(connectorthread_t *ct, QE *qe, vbuf_t *idbuf);

#endif  // KIV_SERVICES_MERGE_IN_H
