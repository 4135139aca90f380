// The readers of the settings that every configuration refresh takes again (the globals are in
// daemon/refresh.h): each reads its group from one configuration object into the globals.
//
// Called on the thread of the refresh while the connector instances are paused; the globals are
// only read elsewhere.
#ifndef KIV_DAEMON_SETTINGS_H
#define KIV_DAEMON_SETTINGS_H

typedef struct dynconf3_s dynconf3_t;

// SERVERNAME, "KIV" when empty.
void settings_read_servername(const dynconf3_t *conf);
// MAXTOTALQUEUESIZE and MAXTOTALQUEUESIZE_SOFT (-1: no limit), handed on to the queue totals.
void settings_read_queuelimits(const dynconf3_t *conf);
// DISABLE_CREDITS, DEFAULT_CHARGE ("0.0001" when it gives no value), NOEXPIRE, REFRESH_SLEEP.
void settings_read_charging(const dynconf3_t *conf);
// PROFILING_THRESHOLD (default from the general log level) and with it profiling_enabled.
void settings_read_profiling(const dynconf3_t *conf);
// Free the texts (shutdown); the next read starts them again.
void settings_free(void);

#endif  // KIV_DAEMON_SETTINGS_H
