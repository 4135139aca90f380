// Loading the driver of a DLL connector: a shared library named by LIBRARY (or a script run by the
// external engine) fills the connector's driver table, and a driver without a transport of its
// own gets the built-in HTTP client transport.
//
// Invariants of the table (`protodriver_t`, one per connector):
//   - funcexists[n] is 1 exactly when function number n can be called: for the encoders and the
//     transport it mirrors whether the matching pointer is set;
//   - the table holds pointers into the library only while the connector holds the library
//     handle (`dllhandle`): unloading (connector_unload_plugins) zeroes the table before it closes
//     the handle, and a load that fails leaves the table zeroed and the connector without
//     instances, so no instance calls into a library that is gone;
//   - code that calls through the table asks protodriver_loaded / protodriver_has first.
// Loading runs on the configuration thread, on a connector that no instance thread uses yet (the
// staging connector of a creation run), so it takes no lock.
#include <dlfcn.h>

#include <atomic>

#include "base/log.h"
#include "base/vbuftype.h"
#include "base/text/xstring.h"
#include "config/dynconf3.h"
#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "plugin/eei.h"
#include "plugin/plugintype.h"
#include "web/http.h"

namespace {

// The configuration of the creation run in progress (general keys such as PERL_SERVER are read
// from it); null outside a run: the current configuration.
std::atomic<const dynconf3_t *> run_conf{nullptr};

typedef int (*driver_setup_t)(const char *config, connector_t *connector);

// A symbol of the library as a function pointer of the field's type; null when it is missing.
template <typename F>
void lookup(void *handle, const char *symbol, F *field) {
  *field = reinterpret_cast<F>(dlsym(handle, symbol));
}

void set_exists(protodriver_t *pd, int funcno, bool present) {
  pd->funcexists[funcno] = present ? 1 : 0;
}

void install_http_transport(protodriver_t *pd) {
  pd->transport_init = httptransport_init;
  pd->transport_free = httptransport_free;
  pd->read2 = httptransport_read;
  pd->write2 = httptransport_write;
  pd->write = nullptr;
  pd->read = nullptr;
}

void mark_transport(protodriver_t *pd) {
  set_exists(pd, DLL_FUNCNO_TRANSPORT_INIT, pd->transport_init != nullptr);
  set_exists(pd, DLL_FUNCNO_TRANSPORT_FREE, pd->transport_free != nullptr);
  set_exists(pd, DLL_FUNCNO_TRANSPORT_WRITE, pd->write != nullptr);
  set_exists(pd, DLL_FUNCNO_TRANSPORT_WRITE2, pd->write2 != nullptr);
  set_exists(pd, DLL_FUNCNO_TRANSPORT_READ, pd->read != nullptr);
  set_exists(pd, DLL_FUNCNO_TRANSPORT_READ2, pd->read2 != nullptr);
}

bool perl_server_set(void) {
  vbuf_t value;
  vbuf_init0(&value);
  const dynconf3_t *conf = connector_library_getconf();
  bool set;
  if (conf != nullptr) {
    dynconf3_get_vbuf(conf, CONF_PERL_SERVER, &value);
    set = vbuf_length(&value) > 0;
  } else {
    set = dynconf3_get_current_vbuf(CONF_PERL_SERVER, &value) && vbuf_length(&value) > 0;
  }
  vbuf_freeptr(&value);
  return set;
}

// A failed load: the table stays empty and the connector serves nothing until a later
// configuration loads its driver.
int load_failed(connector_t *connector) {
  if (connector->protodriver != nullptr) *connector->protodriver = protodriver_t{};
  connector->instances = 0;
  return 0;
}

int open_script(connector_t *connector, const char *script, const vbuf_t *config) {
  connectorchild_t *dummy = connector_getdummychild(connector);
  if (!perl_server_set()) {
    cc_log(dummy, XLOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n",
           "connector_openlibrary", connector->name);
    return load_failed(connector);
  }
  if (dll_eei_open(connector, script, config) == 0) return load_failed(connector);
  connector_protodriver_setdefault(connector);
  return 1;
}

}  // namespace

void connector_library_setconf(const dynconf3_t *dc3) { run_conf.store(dc3); }

const dynconf3_t *connector_library_getconf(void) { return run_conf.load(); }

int connector_openlibrary(connector_t *connector, vbuf_t *name, const vbuf_t *config) {
  if (connector == nullptr) return 0;
  if (connector->instances <= 0) return 1;
  if (connector->protodriver == nullptr) connector->protodriver = protodriver_create();
  // Every load starts from an empty table: a library still held from before is given back first.
  connector_unload_plugins(connector, nullptr);

  const char *file = vbuf_notnull(name);
  if (string_ends_with(file, ".pl")) return open_script(connector, file, config);

  connectorchild_t *dummy = connector_getdummychild(connector);
  void *handle = dll_open(file);
  if (handle == nullptr) {
    const char *why = dlerror();
    cc_log(dummy, XLOG_ERROR, "%s: %s Can't open library: %s\n", "connector_openlibrary",
           connector->name, why != nullptr ? why : file);
    return load_failed(connector);
  }
  dlerror();
  driver_setup_t setup = nullptr;
  lookup(handle, "driver_setup", &setup);
  if (setup == nullptr) {
    // Logged rather than written to standard error: a configuration check must show the reason.
    const char *why = dlerror();
    cc_log(dummy, XLOG_ERROR, "Can't find driver_setup: %s\n", why != nullptr ? why : file);
    dll_close(handle);
    return load_failed(connector);
  }

  connector->dllhandle = handle;
  protodriver_t *pd = connector->protodriver;
  *pd = protodriver_t{};
  pd->flags = setup(vbuf_notnull(config), connector);

  lookup(handle, "driver_shutdown", &pd->shutdown);
  lookup(handle, "driver_init", &pd->init);
  lookup(handle, "driver_free", &pd->func_free);
  lookup(handle, "driver_encodelogin", &pd->encodelogin);
  lookup(handle, "driver_encodemessage", &pd->encodemessage);
  lookup(handle, "driver_encodepoll", &pd->encodepoll);
  lookup(handle, "driver_encodelogout", &pd->encodelogout);
  lookup(handle, "driver_setmessagestatus", &pd->setmessagestatus);
  set_exists(pd, DLL_FUNCNO_ENCODE_LOGIN, pd->encodelogin != nullptr);
  set_exists(pd, DLL_FUNCNO_ENCODE_MESSAGE, pd->encodemessage != nullptr);
  set_exists(pd, DLL_FUNCNO_ENCODE_POLL, pd->encodepoll != nullptr);
  set_exists(pd, DLL_FUNCNO_ENCODE_LOGOUT, pd->encodelogout != nullptr);

  if (pd->flags & PROTODRIVER_OWN_TRANSPORT) {
    lookup(handle, "transport_write", &pd->write);
    lookup(handle, "transport_write2", &pd->write2);
    lookup(handle, "transport_read", &pd->read);
    lookup(handle, "transport_read2", &pd->read2);
    lookup(handle, "transport_init", &pd->transport_init);
    lookup(handle, "transport_free", &pd->transport_free);
  } else {
    install_http_transport(pd);
  }
  mark_transport(pd);
  return 1;
}

void connector_protodriver_setdefault(connector_t *connector) {
  if (connector == nullptr || connector->protodriver == nullptr) return;
  protodriver_t *pd = connector->protodriver;
  if (pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] || pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE])
    return;
  cc_log(connector_getdummychild(connector), XLOG_DEBUG,
         "%s: %s neither transport_init nor transport_write found, using http\n",
         "connector_protodriver_setdefault", connector->name);
  install_http_transport(pd);
  mark_transport(pd);
}

bool protodriver_loaded(const connector_t *connector) {
  return connector != nullptr && connector->protodriver != nullptr &&
         (connector->dllhandle != nullptr || connector->perlinfo != nullptr);
}

bool protodriver_has(const connector_t *connector, int funcno) {
  return protodriver_loaded(connector) && funcno > 0 && funcno < DLL_FUNCNO_LAST &&
         connector->protodriver->funcexists[funcno] != 0;
}
