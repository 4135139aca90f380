// The fork helper: a child process that starts the external programs of the EBE connectors, so
// that the daemon itself never forks while its threads run.
#ifndef KIV_PROTOCOL_EBE_EBEHELPER_H
#define KIV_PROTOCOL_EBE_EBEHELPER_H

// Stop the helper and its watcher thread (shutdown, after the connectors and pools are gone);
// nothing when it was never started.
void ebehelper_shutdown(void);

// Start the helper process and its watcher thread (start-up, before the plug-ins and database
// threads start); 0, or -1 when it could not be started.
int ebehelper_init(void);

#endif  // KIV_PROTOCOL_EBE_EBEHELPER_H
