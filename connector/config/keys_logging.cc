// The logging keys of a connector section: its two log levels, the rotation of its log files, the
// event mask of its SQL event log, and the PDU log and message-body switches. Each takes its
// default from the general option of the same concern.
#include <string.h>

#include "config/dynconf3.h"
#include "connector/config/keys_int.h"

namespace {

struct EventWord {
  const char *word;
  int mask;
};
// Compared by their first letters: "CONNECTED" counts as CONNECT.
const EventWord kEventWords[] = {
    {"CONNECT", 0x3},   // CONNECT, DISCONNECT
    {"LOGIN", 0xC},     // LOGIN, LOGOUT
    {"MESSAGE", 0x3FF0},  // SEND .. PACKET
    {"ALL", -1},
};

// A boolean key whose default is a general setting: the bit as the general value says, then the
// key.
void flag_with_default(const conf_section_t *section, int *flags, int bit, conf_name_t key,
                       bool general) {
  if (general)
    *flags |= bit;
  else
    *flags &= ~bit;
  connector_set_flag(section, key, flags, bit);
}

}  // namespace

int connector_logdb_events_mask(const char *value) {
  if (value == nullptr) return 0;
  int mask = 0;
  const char *p = value;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t') p++;
    for (const EventWord &w : kEventWords) {
      if (strncmp(p, w.word, strlen(w.word)) == 0) {
        mask = w.mask == -1 ? -1 : (mask == -1 ? -1 : mask | w.mask);
        break;
      }
    }
    const char *comma = strchr(p, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return mask;
}

void connector_keys_logging(const conf_section_t *section, creation_t *info) {
  if (info == nullptr || info->connector == nullptr) return;
  connector_t *c = info->connector;
  const dynconf3_t *dc3 = info->dc3;

  // The levels: no other thread sees the staging connector, so no log lock is needed here.
  c->loglevel = (int)dynconf3_get_long_value(dc3, CONF_GENERAL_CONNECTOR_LOGLEVEL, cc_loglevel);
  c->dlr_loglevel = (int)dynconf3_get_long_value(dc3, CONF_DLR_LOGLEVEL, dlr_loglevel);
  connector_update_if_set(section, CONF_CONNECTOR_LOGLEVEL, &c->loglevel);
  connector_update_if_set(section, CONF_CONNECTOR_DLR_LOGLEVEL, &c->dlr_loglevel);

  if (keys_text(section, info, CONF_CONNECTOR_ROTATELOGS)) {
    rotate_params_t params = c->rotate_params != nullptr ? *c->rotate_params : rotate_params_t{};
    if (log_parse_rotate_values("ROTATELOGS", info->vbuf, &params) == 0) {
      keys_log(info, XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", KEYS_OP,
               c->name, vbuf_notnull(info->vbuf));
      keys_fail_in_test(info);
    } else if (c->rotate_params != nullptr) {
      *c->rotate_params = params;
    }
  }

  int connectorlogdb = (int)dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0);
  connector_update_if_set(section, CONF_CONNECTOR_CONNECTORLOGDB, &connectorlogdb);
  c->logdb_mask = connectorlogdb > 0 ? -1 : 0;

  flag_with_default(section, &c->flags3, CONNECTOR_FLAG3_LOG_NAMES, CONF_CONNECTOR_LOG_NAMES,
                    dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0);

  if (!keys_text(section, info, CONF_CONNECTOR_LOGDB_EVENTS)) {
    vbuf_set_slice(info->vbuf, slice_t{0, ""});
    vbuf_appendbuf(info->vbuf, &info->logdb_events);
  }
  if (vbuf_length(info->vbuf) > 0) {
    int mask = connector_logdb_events_mask(vbuf_tostring(info->vbuf));
    if (mask != 0) {
      c->logdb_mask = mask;
      keys_log(info, XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n", KEYS_OP,
               c->name, (unsigned)mask);
    } else {
      keys_log(info, XLOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n",
               KEYS_OP, c->name, vbuf_tostring(info->vbuf));
      keys_fail_in_test(info);
      c->logdb_mask = -1;
    }
  }

  c->logmessage = 0;
  connector_update_if_set(section, CONF_CONNECTOR_LOGMESSAGE, &c->logmessage);

  flag_with_default(section, &c->flags, CONNECTOR_FLAG_PDULOG, CONF_CONNECTOR_PDULOG,
                    info->pdulog > 0);
  flag_with_default(section, &c->flags2, CONNECTOR_FLAG2_PDULOGDB, CONF_CONNECTOR_PDULOGDB,
                    info->pdulogdb > 0);
  flag_with_default(section, &c->flags3, CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                    CONF_CONNECTOR_ENABLE_MESSAGEBODY, !info->disable_messagebody);
  flag_with_default(section, &c->flags3, CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION,
                    CONF_CONNECTOR_ENABLE_MESSAGEOPTION, !info->disable_messageoption);
}
