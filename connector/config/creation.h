// Turning the [connector] sections of a configuration into connectors: the context of one
// creation run, the key readers and composite-value parsers the sections use, the reading of the
// key groups, and the run itself.
//
// A creation run belongs to the configuration thread. While a section is read its values go into
// a staging connector (`info->connector`), never into the live one: the live connector takes the
// staged settings in one swap under its flag lock when the whole section succeeded, so instance
// threads never see a half-read section and a failing section leaves the previous settings in
// force.
#ifndef KIV_CONNECTOR_CREATION_H
#define KIV_CONNECTOR_CREATION_H

#include <stdbool.h>
#include <time.h>

#include "base/list.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "policy/mapping.h"

// The context of one creation run, passed to every section and to the parsers.
typedef struct creation_s {
  int disable_messagebody;    // general DISABLE_MESSAGEBODY
  int disable_messageoption;  // general DISABLE_MESSAGEOPTION
  int pdulog;                 // general PDULOG (alias LOGPDU) above 0
  int pdulogdb;               // general PDULOGDB (alias LOGPDUDB) above 0
  int update;                 // a refresh or reload
  int test;                   // configuration check: every problem is fatal
  bool enable_oauth;          // general ENABLE_OAUTH, per section (cleared with USERS)
  int rc;                     // 0, or -1 once any section failed
  time_t now;                 // wall-clock seconds at the start of the run
  vbuf_t smpptz;
  vbuf_t logdb_events;
  vbuf_t ucp_merr_to_mers_map;
  vbuf_t ssl_keyfile;
  vbuf_t ssl_password;
  const dynconf3_t *dc3;   // the configuration being applied
  connector_t *connector;  // the (staging) connector of the section being read
  vbuf_t *vbuf;            // scratch text shared by the parsers
  // Not in the run's public record but needed by every section: the live connector the staged
  // settings go to (null while a new connector is being read), and whether the section wants TLS.
  connector_t *live;
  int wantssl;
  // Set by connector_valid_option when it refuses a key in test mode: the run fails, the
  // section goes on (rc is for a failing section).
  int refused;
} creation_t;

void creation_free(creation_t *info);

// Direction masks of the key readers.
#define CONNECTOR_INOUT_ANY 0
#define CONNECTOR_INOUT_OUT 1  // outgoing connectors only
#define CONNECTOR_INOUT_IN 2   // incoming connectors only
// Protocol masks: bit n allows protocol n; 0 allows every protocol.
#define PROTOMASK(p) (1 << (p))

// ---- key readers ----

void connector_update_if_set(const conf_section_t *section, conf_name_t key, int *ip);
void connector_set_flag(const conf_section_t *section, conf_name_t key, int *flags, int bit);
int connector_set_flag2(const conf_section_t *section, creation_t *info, conf_name_t key,
                        int inout, int protomask, int *flags, int bit);
int connector_set_vbuf(const conf_section_t *section, conf_name_t key, vbuf_t *value);
int connector_set_vbuf2(const conf_section_t *section, creation_t *info, conf_name_t key,
                        int inout, int protomask, vbuf_t *value);
int connector_set_int2(const conf_section_t *section, creation_t *info, conf_name_t key,
                       int inout, int protomask, int *valuep);
int connector_set_option(const conf_section_t *section, creation_t *info, conf_name_t key,
                         int option);
int connector_set_option2(const conf_section_t *section, creation_t *info, conf_name_t key,
                          int inout, int protomask, int option);
void connector_set_foption(const conf_section_t *section, creation_t *info, conf_name_t key,
                           int option);
int connector_valid_option(creation_t *info, conf_name_t key, int inout, int protomask);

// ---- composite-value parsers ----

// ADDRESS and SUBADDRESS of info->connector; 0, or -1 when the section must fail.
int connector_setaddress(const conf_section_t *section, creation_t *info, int *wantssl);
int connector_outok(connector_t *connector, const char *keyword);
int connector_validprotocol(creation_t *info, connector_t *connector, const char *option,
                            int protomask, const char *protonames);

// Replacement entries are replace_t (connector/config/replace.h). values hold vbuf_t texts.
list_t *connector_parsereplacelist(pbuf_t *values);
// The entries of one value appended to list; returns how many were added.
int connector_parsereplaceentry(list_t *list, const char *value);
// Free every replacement of the list (replace_t items); the list stays, empty. Null ignored.
void connector_clear_replacements(list_t *list);
sublist_t *connector_parseregexplist(pbuf_t *values);
pcre2_code *connector_compile_regexplist(connector_t *connector, pbuf_t *values);
pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names);
proxyconfig_t *proxy_parse(vbuf_t *value);
typedef struct proxyentry_s {
  vbuf_t name;             // the partner connector's name
  connector_t *connector;  // resolved by the reference check
} proxyentry_t;
proxyentry_t *proxyentry_create(slice_t name);
void proxyentry_free(void *entry);
pbuf_t *connector_parsedomains(const char *value);
pbuf_t *connector_parseips(vbuf_t *value);
// Plug-in usages (pluginusage_t) of every PLUGIN value; null when none or when one plug-in is
// unknown (the whole list fails). *flags: bit 1 when a plug-in has a before-route function.
pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags);
// The state of one plug-in load.
typedef struct pluginloadarg_s {
  int fail;                // a plug-in was refused
  int flags;               // bit 1: a plug-in has a before-route function
  connector_t *connector;  // whose log reports
  pbuf_t *list;            // the usages so far (pluginusage_t, owned); null until the first
} pluginloadarg_t;
// One PLUGIN value (items separated by commas) and one item ("name" or "name:argument").
void connector_loadpluginlist(const vbuf_t *value, pluginloadarg_t *arg);
void connector_loadplugin(slice_t item, pluginloadarg_t *arg);
// Handler configurations (http_pluginconfig_t, owned) of every URLHANDLER value, those that
// failed marked with flag 1; one value gives one configuration.
pbuf_t *connector_parse_urlhandlers(pbuf_t *values);
http_pluginconfig_t *connector_parse_urlhandler(const vbuf_t *value);
int connector_parse_charcode(connector_t *connector, const char *key, const char *text);
int connector_parse_auths(const char *text, int default_value, int oauth_enabled,
                          bool *would_require_oauth);
// The mechanisms an SMTP server may offer on a connection from an XAUTH value: PLAIN (1) and
// LOGIN (2) send the password as it is, so they are offered only once the connection is under
// TLS.
int connector_xauth_offered(int xauth, int under_tls);
int connector_get_auth_value(connector_t *connector, const vbuf_t *conusername,
                             const vbuf_t *conpassword, creation_t *info, int found);

// ---- key groups (read in this order by connector_createone, between its fixed steps) ----

// LOGLEVEL, DLR_LOGLEVEL, ROTATELOGS, CONNECTORLOGDB, LOG_NAMES, LOGDB_EVENTS, LOGMESSAGE,
// PDULOG, PDULOGDB, ENABLE_MESSAGEBODY, ENABLE_MESSAGEOPTION.
void connector_keys_logging(const conf_section_t *section, creation_t *info);
// The LOGDB_EVENTS mask of a value (0 when no group is recognised).
int connector_logdb_events_mask(const char *value);
// Every key not read by a fixed step of connector_createone: those before the users (step 23 of
// the run) and those after them (the checks that need the users, XAUTH and the final fix-ups).
void connector_keys_main(const conf_section_t *section, creation_t *info);
void connector_keys_after_users(const conf_section_t *section, creation_t *info);

// ---- the run ----

// Build or update every connector; 1 when a section failed in test mode, else 0.
int connector_createall(const dynconf3_t *dc3, int update, int test);
void connector_createone(slice_t name, conf_section_t *section, void *info);
void connectors_check_references(int *rc);
void connector_reroute_if_needed(void);
void connector_resetretry(connector_t *connector);

// ---- loadable drivers ----

#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39
#define DLL_FUNCNO_LAST 40

// Load LIBRARY with LIBRARY_CONFIG; 1 on success or nothing to load, 0 on failure.
int connector_openlibrary(connector_t *connector, vbuf_t *name, const vbuf_t *config);
void connector_protodriver_setdefault(connector_t *connector);
// The configuration whose general keys (PERL_SERVER) the loader reads: the creation run sets the
// configuration it applies and clears it (null) at its end; null reads the current configuration.
void connector_library_setconf(const dynconf3_t *dc3);
// That configuration, or null outside a run.
const dynconf3_t *connector_library_getconf(void);
// Whether the connector's driver table is filled (a library or a script is loaded). A table that
// was unloaded, or whose load failed, is missing: nothing may be called through it.
bool protodriver_loaded(const connector_t *connector);
// Whether driver function funcno (1..39) can be called; false for a missing table.
bool protodriver_has(const connector_t *connector, int funcno);

#endif  // KIV_CONNECTOR_CREATION_H
