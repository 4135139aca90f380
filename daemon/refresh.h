// The main loop's passes, the configuration refresh and reload, and the settings every refresh
// re-reads.
//
// The loop and the settings belong to the main thread; kivd_refresh may also run on an
// administration session's thread (the initiator) and is serialised by a mutex of its own.
#ifndef KIV_DAEMON_REFRESH_H
#define KIV_DAEMON_REFRESH_H

#include "base/vbuftype.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct pbuf_s pbuf_t;
typedef struct acl_s acl_t;

// Settings re-read by every refresh (the first one at start-up sets them).
extern vbuf_t servername;              // SERVERNAME, "KIV" when empty
extern acl_t *blacklist;               // BLACKLIST file
extern acl_t *whitelist;               // WHITELIST file
extern int maxtotalqueuesize;          // MAXTOTALQUEUESIZE, -1 no limit
extern int maxtotalqueuesize_soft;     // MAXTOTALQUEUESIZE_SOFT, -1 no limit
extern int disable_credits;            // DISABLE_CREDITS
extern vbuf_t default_charge;          // DEFAULT_CHARGE, "0.0001" when absent
extern int no_expire;                  // NOEXPIRE
extern int refresh_sleep;              // REFRESH_SLEEP

// One pass of the main loop: about a second's pause, the control byte, the expiry work. -1: stop.
int do_things(void);
// The main loop after start-up: re-route once, then passes until one returns -1.
void kivd_mainloop(void);
// The pause at the start of each pass (1000 ms); null restores the real sleep. For tests.
void mainloop_set_pause(void (*pause)(int ms));

// Build a new configuration and apply it: closeall 1 refresh (connectors closed and re-created),
// 0 reload (open connections kept). initiator: the administration session that asked, or null.
// 0 on success; on failure the current configuration stays.
int kivd_refresh(int closeall, connectorchild_t *initiator);
// Apply conf; first is 1 only at start-up.
int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator);
int server_refresh2(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator,
                    pbuf_t *children);

#endif  // KIV_DAEMON_REFRESH_H
