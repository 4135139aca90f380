// Process-wide state of the daemon: the password-hiding flag, the start environment, the global
// database profile and its schema version, the message-counter start value, the version texts and
// the choice of store backends.
//
// These globals are set on the main thread at start-up (and hide_passwords on every configuration
// refresh) and only read elsewhere.
#ifndef KIV_DAEMON_DAEMON_H
#define KIV_DAEMON_DAEMON_H

#include <stdint.h>

#include "base/text/slice.h"
#include "base/log/version.h"
#include "config/confmask.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "message/db.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_s dbprofile_t;
typedef struct service_s service_t;

// hide_passwords (config/confmask.h), kiv_envp (config/dynconf3.h), globalprofile and
// globalprofile_schema (message/db.h) and the version texts (base/log/version.h) live in the layers
// that read them; this header still offers them to the daemon's own code.

// The --seqno start value of the message counter; negative when not given.
extern int64_t seqno_start;

// Read HIDE_PASSWORDS from the configuration (null: the current one) into hide_passwords.
void daemon_set_hide_passwords(const dynconf3_t *conf);

// Read the store backend of key (else BACKEND, else default_backend) and hand it to set_backend,
// or the service it names to use_service. -1 when the value is not a backend, names an SQL
// profile, or names a service and use_service is null.
int kiv_backend_set(const dynconf3_t *conf, conf_name_t key, int default_backend,
                    int (*use_service)(service_t *service), void (*set_backend)(int backend));

#endif  // KIV_DAEMON_DAEMON_H
