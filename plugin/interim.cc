// Stand-in until the plug-in subsystem lands: no plug-in is configured; libraries load bare.
//
// The plug-in services that the lower layers call: no plug-in is ever configured, so the table
// walks find nothing and calls answer "function not offered"; the request, response, usage and
// configuration records have their lifetimes, and libraries are opened through the dynamic loader
// with one counted handle per file. A DLL connector gets hooks that do nothing. The plug-in
// subsystem's own code replaces this file.
#include <dlfcn.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "plugin/eei.h"
#include "plugin/plugintype.h"
#include "message/db.h"

namespace {

// Loaded libraries: file name -> handle and use count. Guarded by dll_lock.
struct Loaded {
  void *handle;
  int uses;
};
mutex_t dll_lock = MUTEX_INITIALIZER;
std::map<std::string, Loaded> *loaded = nullptr;

}  // namespace

void plugin_foreach_ro(plugin_foreach_func_t /*func*/, void * /*arg*/) {}

// The lookup, the offer test and the call are weak, so a test program scripts a plug-in.

__attribute__((weak))
http_pluginconfig_t *plugin_find(const char * /*name*/) { return nullptr; }

__attribute__((weak))
int pluginconfig_have(const http_pluginconfig_t * /*plugin*/, int /*function*/) { return 0; }

__attribute__((weak))
int plugin_call(http_pluginconfig_t * /*plugin*/, pluginrequest_t *request,
                pluginresponse_t **responsep) {
  if (responsep != nullptr) *responsep = nullptr;
  pluginrequest_free(request);
  return 0;
}

void pluginrequest_init(pluginrequest_t *request, int function) {
  if (request == nullptr) return;
  *request = pluginrequest_t{};
  request->function = function;
  vbuf_init0(&request->vbuf);
  vbuf_init0(&request->ccarg);
  vbuf_init0(&request->route);
  vbuf_init0(&request->route_data);
}

void pluginrequest_clear(pluginrequest_t *request) {
  if (request == nullptr) return;
  vbuf_freeptr(&request->vbuf);
  vbuf_freeptr(&request->ccarg);
  vbuf_freeptr(&request->route);
  vbuf_freeptr(&request->route_data);
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
  if (request == nullptr) return nullptr;
  auto *copy = static_cast<pluginrequest_t *>(log_malloc(sizeof(pluginrequest_t), "pluginrequest_dup"));
  pluginrequest_init(copy, request->function);
  copy->cc = request->cc;
  copy->qe = request->qe;
  copy->result = request->result;
  copy->dlrinfo = request->dlrinfo;
  vbuf_appendbuf(&copy->vbuf, &request->vbuf);
  vbuf_appendbuf(&copy->ccarg, &request->ccarg);
  return copy;
}

void pluginrequest_free(pluginrequest_t *request) {
  if (request == nullptr) return;
  pluginrequest_clear(request);
  free(request);
}

pluginresponse_t *pluginresponse_create(void) {
  auto *r = static_cast<pluginresponse_t *>(
      log_calloc(1, sizeof(pluginresponse_t), "pluginresponse_create"));
  vbuf_init0(&r->errormessage);
  vbuf_init0(&r->route);
  vbuf_init0(&r->route_data);
  return r;
}

void pluginresponse_free(pluginresponse_t *response) {
  if (response == nullptr) return;
  vbuf_freeptr(&response->errormessage);
  vbuf_freeptr(&response->route);
  vbuf_freeptr(&response->route_data);
  free(response);
}

void pluginresponse_free_ptr(pluginresponse_t **responsep) {
  if (responsep == nullptr) return;
  pluginresponse_free(*responsep);
  *responsep = nullptr;
}

pluginusage_t *pluginusage_create(void) {
  auto *u = static_cast<pluginusage_t *>(log_calloc(1, sizeof(pluginusage_t), "pluginusage_create"));
  vbuf_init0(&u->arg);
  return u;
}

void pluginusage_xfree(pluginusage_t *usage) {
  if (usage == nullptr) return;
  vbuf_freeptr(&usage->arg);
  free(usage);
}

http_pluginconfig_t *http_pluginconfig_create(void) {
  auto *c = static_cast<http_pluginconfig_t *>(
      log_calloc(1, sizeof(http_pluginconfig_t), "http_pluginconfig_create"));
  vbuf_init0(&c->library);
  vbuf_init0(&c->function);
  vbuf_init0(&c->prefix);
  return c;
}

void http_pluginconfig_free(http_pluginconfig_t *config) {
  if (config == nullptr) return;
  dll_close(config->dll);
  vbuf_freeptr(&config->library);
  vbuf_freeptr(&config->function);
  vbuf_freeptr(&config->prefix);
  free(config);
}

int http_pluginconfig_open(http_pluginconfig_t *config) {
  if (config == nullptr || config->language != 0) return 0;
  if (config->dll == nullptr) config->dll = dll_open(vbuf_tostring(&config->library));
  if (config->dll == nullptr) return 0;
  if (vbuf_length(&config->function) == 0) return 1;
  if (dlsym(config->dll, vbuf_tostring(&config->function)) != nullptr) return 1;
  xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", "http_pluginconfig_open",
       vbuf_tostring(&config->function), vbuf_tostring(&config->library));
  return 0;
}

void *dll_open(const char *file) {
  if (file == nullptr || *file == '\0') return nullptr;
  MutexGuard guard(&dll_lock);
  if (loaded == nullptr) loaded = new std::map<std::string, Loaded>;
  auto it = loaded->find(file);
  if (it != loaded->end()) {
    it->second.uses++;
    return it->second.handle;
  }
  // Immediate binding, and global visibility so that a driver's symbols serve what it loads.
  void *handle = dlopen(file, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    if (loaded->empty()) {
      delete loaded;
      loaded = nullptr;
    }
    return nullptr;
  }
  loaded->emplace(file, Loaded{handle, 1});
  return handle;
}

void dll_close(void *handle) {
  if (handle == nullptr) return;
  MutexGuard guard(&dll_lock);
  if (loaded == nullptr) return;
  for (auto it = loaded->begin(); it != loaded->end(); ++it) {
    if (it->second.handle != handle) continue;
    if (--it->second.uses == 0) {
      dlclose(handle);
      loaded->erase(it);
    }
    break;
  }
  if (loaded->empty()) {
    delete loaded;
    loaded = nullptr;
  }
}

int dll_eei_open(connector_t * /*connector*/, const char * /*script*/, const vbuf_t * /*config*/) {
  return 0;  // no external engine can be started yet
}

namespace {

// Hooks of a DLL connector until the loadable-driver serving code lands: no instance keeps
// transaction data, a poll runs no driver dialog, and a logout has nothing to close.
void dll_trninfo_init_interim(connectorchild_t * /*cc*/) {}
void dll_poll_interim(connectorthread_t * /*ct*/, void * /*arg*/) {}
int dll_logout_interim(connectorthread_t * /*ct*/) { return 0; }

}  // namespace

void dll_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_trninfo_init = dll_trninfo_init_interim;
  connector->func_pollreceive = dll_poll_interim;
  connector->func_logout = dll_logout_interim;
}

void db_plugin_register(dbprofile_t *profile) {
  // No plug-in can be loaded yet: the profile keeps no driver hooks, which its creator refuses.
  if (profile == nullptr) return;
  xlog(XLOG_ERROR, "db_plugin_register: database plug-in `%s' is not available\n",
       vbuf_notnull(&profile->pluginname));
}

// No URL handler runs yet, so no instance gets plug-in state from one; whatever a driver left
// there is plain heap memory.
void http_plugin_info_free(connectorchild_t *cc) {
  if (cc == nullptr) return;
  free(cc->plugininfo);
  cc->plugininfo = nullptr;
}

namespace {

// Profiles with a PLUGIN name reach the plug-in layer through the hook the profiles offer.
struct db_plugin_hook {
  db_plugin_hook() { db_set_plugin_register(db_plugin_register); }
} db_plugin_hook_registered;

}  // namespace
