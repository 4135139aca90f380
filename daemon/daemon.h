// Process-wide state of the daemon that the libraries read: the password-hiding flag, the start
// environment, the global database profile and its schema version, the message-counter start value,
// the version texts and the choice of store backends.
//
// These globals are set on the main thread at start-up (and hide_passwords on every configuration
// refresh) and only read elsewhere.
#ifndef KIV_DAEMON_DAEMON_H
#define KIV_DAEMON_DAEMON_H

#include <stdint.h>

#include "base/slice.h"
#include "config/confname.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_s dbprofile_t;
typedef struct service_s service_t;

// Passwords are hidden in logs and dumps while this is set: from HIDE_PASSWORDS, on (1) unless the
// configuration sets it to 0.
extern int hide_passwords;
// The environment the daemon's entry received; scanned once for the KIV overrides. Null: none.
extern char **kiv_envp;
// The DB section named by DBPROFILE; null when unset or unknown.
extern dbprofile_t *globalprofile;
// The schema version of the global profile's database; -1 until checked or without one.
extern int globalprofile_schema;
// The --seqno start value of the message counter; negative when not given.
extern int64_t seqno_start;

// Read HIDE_PASSWORDS from the configuration (null: the current one) into hide_passwords.
void daemon_set_hide_passwords(const dynconf3_t *conf);

// The release number of this build, the first part of the version text.
#define KIV_RELEASE "0.1"

// The version text "<release>.<build>/<date>" written into buf (256 bytes) and returned.
slice_t version_get(char buf[256], const char *release);
// The platform text "Linux 64-bit, x86".
slice_t version_getos(void);

// Read the store backend of key (else BACKEND, else default_backend) and hand it to set_backend,
// or the service it names to use_service. -1 when the value is not a backend, names an SQL
// profile, or names a service and use_service is null.
int kiv_backend_set(const dynconf3_t *conf, conf_name_t key, int default_backend,
                    int (*use_service)(service_t *service), void (*set_backend)(int backend));

#endif  // KIV_DAEMON_DAEMON_H
