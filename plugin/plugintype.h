// Plug-ins: configured libraries (C, JSON over HTTP, external engines) that the daemon calls at
// fixed points of the message road, URL handlers of HTTP connectors, database profiles served by
// plug-ins, and the shared-library handles behind them.
//
// The plug-in table is built on the main thread at start-up and on refresh; plugin_foreach_ro and
// plugin_find read it without a lock of their own.
#ifndef KIV_PLUGIN_PLUGINTYPE_H
#define KIV_PLUGIN_PLUGINTYPE_H

#include "base/pbuf.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct dbprofile_s dbprofile_t;
typedef struct pool_s pool_t;
typedef struct qe_s QE;
typedef struct dlrinfo_s dlrinfo_t;

// The queue record of a plug-in: the logger names the plug-in's files after it.
typedef struct pluginqueue_s {
  vbuf_t name;
} pluginqueue_t;

// A plug-in or URL-handler configuration.
typedef struct http_pluginconfig_s {
  vbuf_t library;          // library path
  vbuf_t function;         // function name (URL handlers)
  vbuf_t prefix;           // URL prefix (URL handlers)
  int language;            // 0 C
  int flags;               // bit 0: failed
  pluginqueue_t *queue;    // the plug-in's queue record; may be null
  pool_t *eei_pool;        // external-engine clients of a URL handler; may be null
  void *dll;               // the library handle from dll_open; may be null
} http_pluginconfig_t;

// A connector's reference to a plug-in with its argument text.
typedef struct pluginusage_s {
  http_pluginconfig_t *pluginconfig;  // not owned
  vbuf_t arg;
} pluginusage_t;

// One call of a plug-in function.
typedef struct pluginrequest_s {
  int function;            // function number
  connectorchild_t *cc;    // the calling instance; null without one
  QE *qe;                  // the message the call is about; null when none
  int result;              // input number (the message status for after_send / after_dlr)
  vbuf_t vbuf;              // the message's status text for after_send; empty when none
  dlrinfo_t *dlrinfo;      // the receipt of before_dlr / after_dlr; not owned; null otherwise
  vbuf_t ccarg;            // the caller's plug-in argument
  vbuf_t route;            // the route a previous plug-in of the chain returned
  vbuf_t route_data;       // the route data a previous plug-in returned
} pluginrequest_t;

// The answer of a plug-in function.
typedef struct pluginresponse_s {
  int result;              // 0 means go on
  int errorcode;           // OZM error code to report instead, 0 when none
  vbuf_t errormessage;
  vbuf_t route;            // name of the outgoing connector or group
  vbuf_t route_data;       // free text for the next call of the same chain
} pluginresponse_t;

typedef void (*plugin_foreach_func_t)(const http_pluginconfig_t *plugin, void *arg);

// Call func for every configured plug-in in table order; nothing without plug-ins.
void plugin_foreach_ro(plugin_foreach_func_t func, void *arg);
// The configured plug-in of that name; null when unknown.
http_pluginconfig_t *plugin_find(const char *name);
// Whether a plug-in offers function number function.
int pluginconfig_have(const http_pluginconfig_t *plugin, int function);
// Call the plug-in function request->function; the request is consumed. 0 when the plug-in lacks
// the function, 17 on time-out or when no instance is available.
int plugin_call(http_pluginconfig_t *plugin, pluginrequest_t *request,
                pluginresponse_t **responsep);

void pluginrequest_init(pluginrequest_t *request, int function);
// Release what the request holds (not the record); null ignored.
void pluginrequest_clear(pluginrequest_t *request);
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);

pluginresponse_t *pluginresponse_create(void);
void pluginresponse_free(pluginresponse_t *response);
void pluginresponse_free_ptr(pluginresponse_t **responsep);

pluginusage_t *pluginusage_create(void);
// Free the record and its argument (not the plug-in configuration).
void pluginusage_xfree(pluginusage_t *usage);

http_pluginconfig_t *http_pluginconfig_create(void);
void http_pluginconfig_free(http_pluginconfig_t *config);
// Open the configuration's library and resolve its functions; 1 on success, 0 otherwise.
int http_pluginconfig_open(http_pluginconfig_t *config);
// Merge a connector's new URL-handler configurations into its list; 0, or -1 (logged) when a
// handler's plug-in has no instances.
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newconfigs);
// Free an instance's per-URL-handler plug-in state.
void http_plugin_info_free(connectorchild_t *cc);

// Serve a database profile with a PLUGIN name through that plug-in's database functions.
void db_plugin_register(dbprofile_t *profile);

// One shared, counted handle per library file; null on failure (dlerror() tells why).
void *dll_open(const char *file);
// Give back one use; the library is closed with its last use. Null ignored.
void dll_close(void *handle);

// Loadable protocol drivers: the hooks of a DLL connector, and the serving loop of its outgoing
// instances (until asked to break).
void dll_func_setup(connector_t *connector);
void dll_serve(connectorthread_t *ct);

// Stop every plug-in's threads and per-thread objects; then (once the connectors are freed) free
// the registry. Shutdown only.
void plugin_stop_all(void);
void plugin_shutdown(void);

typedef struct dynconf3_s dynconf3_t;
// Load or update a plug-in for every PLUGIN section of conf (start-up and every refresh); 0, or -1
// when one could not be loaded.
int plugin_createall(dynconf3_t *conf);
// Read PLUGIN_TIMEOUT, start the missing worker threads and signal a reload to every plug-in; 0,
// or -1 when a worker thread could not be started.
int plugins_start(dynconf3_t *conf);
// The worker threads the plug-in runs (a C plug-in's workers; 0 for the others and for null).
int plugin_thread_count(const http_pluginconfig_t *plugin);

#endif  // KIV_PLUGIN_PLUGINTYPE_H
