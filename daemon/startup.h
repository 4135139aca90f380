// The daemon's start-up sequence after the command line: the store backends, the connectors
// with the plug-ins and SAT pools they depend on, the start lock, and the thread estimate.
//
// The globals are written on the main thread only, during start-up and by a refresh, and only
// read elsewhere.
#ifndef KIV_DAEMON_STARTUP_H
#define KIV_DAEMON_STARTUP_H

#include "base/mutex.h"
#include "config/confname.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_s dbprofile_t;
typedef struct service_s service_t;

// Created and locked before the connectors exist; released once start-up is complete.
extern mutex_t *startlock;
extern int use_kivuser_credits;     // USE_KIVUSER_CREDIT
extern int default_charcode_text;   // DEFAULT_CHARCODE_TEXT, re-read with the connectors
extern int enable_oauth;            // ENABLE_OAUTH > 0
extern int connector_log_names;     // CONNECTORLOG_NAMES > 0

// The backend number of the store whose key is key (else BACKEND, else default_backend); a name
// is looked up as a database profile when profile is given (reported: not supported, 0) and as a
// service when service is given (5; *service is null for a SERVICE section whose service was not
// created). 0 on error, reported through the start-up report.
int backend_from_key(const dynconf3_t *conf, conf_name_t key, int default_backend,
                     dbprofile_t **profile, service_t **service);

// (Re)create the plug-ins, SAT pools and connectors from conf; with DBCONFIG on, from the
// configuration tables, falling back on the last good directory. 0 or an error code.
int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db);

// Load the SAT entries, then the keyword sessions. 0 or the failing store's code.
int load_sat_and_kwsession(void);

// Log the estimate of the threads the daemon will run.
void count_threads(void);

#endif  // KIV_DAEMON_STARTUP_H
