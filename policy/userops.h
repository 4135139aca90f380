// Batched credit updates and per-node user counters: the changes of the users' credits are queued
// and written in batches, the counters of this node summed from the credits table.
#ifndef KIV_POLICY_USEROPS_H
#define KIV_POLICY_USEROPS_H

// Write the queued credit changes; with force set also those whose batch interval has not
// passed yet (the main loop calls it once a pass with 1).
void user_ops_flush(int force);
// Every refresh after the first: with USE_KIVUSER_CREDIT, mark every user's counters for summing.
void user_ops_reload(void);
// Free the queue (changes still queued are not written), the summing list and their locks.
void user_ops_shutdown(void);

typedef struct dynconf3_s dynconf3_t;
// Start-up, before the connectors start: create the queue and the summing list, start the
// replication between nodes.
void user_ops_init(dynconf3_t *conf);

#endif  // KIV_POLICY_USEROPS_H
