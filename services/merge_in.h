// Merging of incoming concatenated parts: the parts of a message taken on a merging connector are
// kept (in the LevelDB store "merge") until the message is whole, and a worker thread hands the
// joined messages on.
#ifndef KIV_SERVICES_MERGE_IN_H
#define KIV_SERVICES_MERGE_IN_H

// Stop the merge worker (shutdown, before the connector threads end); then, once the stores are
// closed, free what remains.
void merge_in_shutdown(void);
void merge_in_cleanup(void);

// Open the store "merge", load the parts kept there and start the merge worker (end of start-up).
void merge_in_init(void);

#endif  // KIV_SERVICES_MERGE_IN_H
