// The run sequence and the shutdown sequence that main calls around it.
#ifndef KIV_DAEMON_RUN_H
#define KIV_DAEMON_RUN_H

typedef struct dynconf3_s dynconf3_t;

// Start-up in the current run mode, the main loop in the normal mode. Owns conf. 0 or 1.
int run(dynconf3_t *conf);
// Shutdown, in every mode, after run returned: stores closed, then the control segment removed;
// cleanup2 (its last step) frees the configuration registry and the logging.
void cleanup(void);
void cleanup2(void);

#endif  // KIV_DAEMON_RUN_H
