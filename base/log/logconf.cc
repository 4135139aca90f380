// logconf: the logger's and the profiling probes' settings read from the configuration, and
// rotation values.
//
// Kept apart from the log calls so that a program that only logs does not link the configuration.
#include <string.h>

#include "base/log.h"
#include "base/log/profiling.h"
#include "config/confname.h"
#include "config/dynconf3.h"

namespace {

// Text of a general key of conf (of the current configuration when conf is null).
void read_text(const dynconf3_t *conf, conf_name_t name, vbuf_t *out) {
  if (conf) {
    dynconf3_get_vbuf(conf, name, out);
  } else {
    dynconf3_get_current_vbuf(name, out);
  }
}

void apply_rotate_values(const vbuf_t *rotatelogs, const vbuf_t *rotatelogs_debug) {
  rotate_params_t record = {0, (off_t)1073741824, 10};
  if (vbuf_length(rotatelogs) > 0) log_parse_rotate_values("ROTATELOGS", rotatelogs, &record);
  rotate_params_t global = record;
  log_set_rotate_params(&global, nullptr);
  if (vbuf_length(rotatelogs_debug) > 0)
    log_parse_rotate_values("ROTATELOGS_DEBUG", rotatelogs_debug, &record);
  // The debug file has no period of its own: a period means the general file's rotation.
  log_set_rotate_params(nullptr, record.secs != 0 ? &global : &record);
}

}  // namespace

int log_parse_rotate_values(const char *keyword, const vbuf_t *value, rotate_params_t *out) {
  if (!out) return 0;
  int64_t values[2] = {0, 0};
  int count = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values(keyword, value, values, &count, &unit) != 0) return 0;
  if (count == 1) {
    int64_t secs = values[0] * dynconf_time_unit(unit);
    if (values[0] < 0 || secs / dynconf_time_unit(unit) != values[0] || secs > 0x7FFFFFFF) {
      xlog(XLOG_WARNING, "%s: %s: rotation period out of range\n", "log_parse_rotate_values",
           keyword ? keyword : "");
      return 0;
    }
    out->secs = (int)secs;
    out->size = 0;
    xlog(XLOG_DEBUG, "%s: rotatelogseconds = %d\n", "log_parse_rotate_values", out->secs);
    return 1;
  }
  if (count == 2) {
    int64_t factor = dynconf_size_unit(unit);
    // More copies than this would make every rotation a long walk of renames.
    if (values[0] < 0 || values[0] > INT64_MAX / factor || values[1] < 0 || values[1] > 10000) {
      xlog(XLOG_WARNING, "%s: %s: size or count out of range\n", "log_parse_rotate_values",
           keyword ? keyword : "");
      return 0;
    }
    out->size = (off_t)(values[0] * factor);
    out->count = (int)values[1];
    out->secs = 0;
    xlog(XLOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", "log_parse_rotate_values",
         (long long)out->size, out->count);
    return 2;
  }
  return 0;
}

void log_update_rotate_values_from(const log_settings_t *s) {
  if (!s) return;
  vbuf_t a, b;
  vbuf_init0(&a);
  vbuf_init0(&b);
  vbuf_append(&a, s->rotatelogs);
  vbuf_append(&b, s->rotatelogs_debug);
  apply_rotate_values(&a, &b);
  vbuf_freeptr(&a);
  vbuf_freeptr(&b);
}

void log_update_rotate_values(const dynconf3_t *conf) {
  vbuf_t a, b;
  vbuf_init0(&a);
  vbuf_init0(&b);
  read_text(conf, CONF_ROTATELOGS, &a);
  read_text(conf, CONF_ROTATELOGS_DEBUG, &b);
  apply_rotate_values(&a, &b);
  vbuf_freeptr(&a);
  vbuf_freeptr(&b);
}

void logserver_initvalues(const dynconf3_t *conf) {
  log_settings_t s;
  log_settings_init(&s);
  s.nologserver = (int)dynconf3_get_long_value(conf, CONF_NOLOGSERVER, 0);
  s.logyear = (int)dynconf3_get_long_value(conf, CONF_LOGYEAR, 1);
  logserver_initvalues_from(&s);
}

void log_setlevels(const dynconf3_t *conf, int fromcmd, int first) {
  if (fromcmd && first) return;
  log_settings_t s;
  log_settings_init(&s);
  s.debug = (int)dynconf3_get_long_value(conf, CONF_DEBUG, 0);
  s.loglevel = (int)dynconf3_get_long_value(conf, CONF_LOGLEVEL, XLOG_INFO);
  int general = s.debug > 0 ? XLOG_DEBUG2 : s.loglevel;
  s.connector_loglevel = (int)dynconf3_get_long_value(conf, CONF_GENERAL_CONNECTOR_LOGLEVEL, general);
  s.dlr_loglevel = (int)dynconf3_get_long_value(conf, CONF_DLR_LOGLEVEL, general);
  s.sat_loglevel = (int)dynconf3_get_long_value(conf, CONF_SAT_LOGLEVEL, general);
  log_setlevels_from(&s, fromcmd, first);
}

void profiling_update_settings(const dynconf3_t *conf) {
  double threshold = dynconf3_get_float_value(conf, CONF_PROFILING_THRESHOLD,
                                              profiling_setthreshold_default(xloglevel));
  profiling_setthreshold((float)threshold);
}
