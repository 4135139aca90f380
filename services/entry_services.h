// What the daemon's entry calls of the services layer at start and exit: the concatenated-message
// routing memory and the service registry.
#ifndef KIV_SERVICES_ENTRY_SERVICES_H
#define KIV_SERVICES_ENTRY_SERVICES_H

// Prepare the concatenated-message routing memory (once, before any connector runs).
void cmr_init(void);
// Prepare the service registry; services_cleanup frees it at exit.
void services_init(void);
void services_cleanup(void);

#endif  // KIV_SERVICES_ENTRY_SERVICES_H
