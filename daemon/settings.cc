// The settings that every configuration refresh re-reads, and the password hiding of the logs.
#include "daemon/settings.h"

#include <initializer_list>

#include "base/log.h"
#include "base/log/profiling.h"
#include "config/confmask.h"
#include "config/dynconf3.h"
#include "connector/receive/route.h"
#include "daemon/daemon.h"
#include "daemon/refresh.h"
#include "policy/charging.h"

vbuf_t servername;
acl_t *blacklist = nullptr;
acl_t *whitelist = nullptr;
int maxtotalqueuesize = -1;
int maxtotalqueuesize_soft = -1;
int disable_credits = 0;
vbuf_t default_charge;
int no_expire = 0;
int refresh_sleep = 0;

namespace {

// The configured text of name, or fallback when it gives none. A zero-filled global is
// initialised on first use.
void read_text(vbuf_t *out, const dynconf3_t *conf, conf_name_t name, const char *fallback) {
  if (out->ptr == nullptr) vbuf_init0(out);
  dynconf3_get_vbuf(conf, name, out);
  if (vbuf_length(out) == 0) vbuf_set_slice(out, slice_from_str(fallback));
}

}  // namespace

// Passwords stay hidden unless HIDE_PASSWORDS is explicitly 0.
void daemon_set_hide_passwords(const dynconf3_t *conf) {
  hide_passwords = dynconf3_get_long_value(conf, CONF_HIDE_PASSWORDS, 1) != 0 ? 1 : 0;
}

void settings_read_servername(const dynconf3_t *conf) {
  read_text(&servername, conf, CONF_SERVERNAME, "KIV");
}

void settings_read_queuelimits(const dynconf3_t *conf) {
  maxtotalqueuesize = static_cast<int>(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, -1));
  maxtotalqueuesize_soft =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE_SOFT, -1));
  connector_totalqueuesize_setlimits(maxtotalqueuesize, maxtotalqueuesize_soft);
}

void settings_read_charging(const dynconf3_t *conf) {
  disable_credits = dynconf3_get_long_value(conf, CONF_DISABLE_CREDITS, 0) != 0 ? 1 : 0;
  if (disable_credits) xlog(XLOG_DEBUG, "%s: disabling user credits\n", "server_refresh2");
  read_text(&default_charge, conf, CONF_DEFAULT_CHARGE, "0.0001");
  access_charging_configure(conf);
  no_expire = dynconf3_get_long_value(conf, CONF_NOEXPIRE, 0) != 0 ? 1 : 0;
  refresh_sleep = static_cast<int>(dynconf3_get_long_value(conf, CONF_REFRESH_SLEEP, 0));
}

void settings_read_profiling(const dynconf3_t *conf) {
  profiling_update_settings(conf);
  xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", "server_refresh2",
       static_cast<double>(profiling_threshold));
}

void settings_free(void) {
  for (vbuf_t *text : {&servername, &default_charge}) {
    vbuf_freeptr(text);
    *text = vbuf_t{};  // zero-filled again: freed once, started again by the next read
  }
}
