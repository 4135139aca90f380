// Internal to the key groups of connector creation (config/keys_*.cc): the theme readers that
// connector_keys_main calls in order, the tables of plain keys, and the helpers they share.
//
// Every function here writes only into the staging connector `info->connector`; no lock is taken.
// A failing key sets `info->rc` to -1 (keys_fail), or only in test mode (keys_fail_in_test); the
// caller decides what a failed section means.
#ifndef KIV_CONNECTOR_CONNECTOR_KEYS_INT_H
#define KIV_CONNECTOR_CONNECTOR_KEYS_INT_H

#include <stddef.h>

#include "base/log.h"
#include "config/confname.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/config/creation.h"

// The operation name that every line of the key groups starts with.
#define KEYS_OP "connector_createone"

// ---- shared helpers ----

void keys_log(const creation_t *info, int level, const char *format, ...) XLOG_PRINTF(3, 4);
inline void keys_fail(creation_t *info) { info->rc = -1; }
inline void keys_fail_in_test(creation_t *info) {
  if (info->test) info->rc = -1;
}
inline bool keys_incoming(const creation_t *info) { return info->connector->type == 1; }
inline bool keys_outgoing(const creation_t *info) { return info->connector->type == 2; }
inline bool keys_is(const creation_t *info, protocol_t protocol) {
  return info->connector->protocol == protocol;
}
// Whether the key is set in the section (or an INHERIT parent).
bool keys_present(const conf_section_t *section, conf_name_t key);
// The key's text (empty when absent) into info->vbuf; 1 when present.
int keys_text(const conf_section_t *section, creation_t *info, conf_name_t key);
// Every value of the key (the INHERIT chain first) as vbuf_t copies; null when there is none.
pbuf_t *keys_values(const conf_section_t *section, conf_name_t key);

// ---- plain keys, as data ----

// A flag bit: word 0, 1 or 2 of the connector's flags.
typedef struct keys_flag_row_s {
  conf_name_t key;
  int inout;
  int protomask;
  int word;
  unsigned bit;
} keys_flag_row_t;

typedef struct keys_int_row_s {
  conf_name_t key;
  int inout;
  int protomask;
  int connector_t::*field;
} keys_int_row_t;

typedef struct keys_text_row_s {
  conf_name_t key;
  int inout;
  int protomask;
  vbuf_t connector_t::*field;
} keys_text_row_t;

// A text of the default option set (forced: the forced set, without direction or protocol tests).
typedef struct keys_option_row_s {
  conf_name_t key;
  int inout;
  int protomask;
  int option;
} keys_option_row_t;

void keys_apply_flags(const conf_section_t *section, creation_t *info, const keys_flag_row_t *rows,
                      size_t n);
void keys_apply_ints(const conf_section_t *section, creation_t *info, const keys_int_row_t *rows,
                     size_t n);
void keys_apply_texts(const conf_section_t *section, creation_t *info, const keys_text_row_t *rows,
                      size_t n);
void keys_apply_options(const conf_section_t *section, creation_t *info,
                        const keys_option_row_t *rows, size_t n);
void keys_apply_foptions(const conf_section_t *section, creation_t *info,
                         const keys_option_row_t *rows, size_t n);

#define KEYS_N(rows) (sizeof(rows) / sizeof((rows)[0]))

// Protocol masks used by several themes.
#define KEYS_WINDOW_PROTOCOLS \
  (PROTOMASK(PROTOCOL_UCP) | PROTOMASK(PROTOCOL_CIMD2) | PROTOMASK(PROTOCOL_SMPP) | \
   PROTOMASK(PROTOCOL_OIS))
#define KEYS_ALL_BUT_EBE (((1 << PROTOCOL_COUNT) - 1) & ~PROTOMASK(PROTOCOL_EBE))


// ---- the themes, in the order connector_keys_main reads them ----

void connector_keys_identity(const conf_section_t *section, creation_t *info);
void connector_keys_transport(const conf_section_t *section, creation_t *info);
void connector_keys_logins(const conf_section_t *section, creation_t *info);
void connector_keys_timing(const conf_section_t *section, creation_t *info);
void connector_keys_routing(const conf_section_t *section, creation_t *info);
void connector_keys_addresses(const conf_section_t *section, creation_t *info);
void connector_keys_text(const conf_section_t *section, creation_t *info);
void connector_keys_charcodes(const conf_section_t *section, creation_t *info);
void connector_keys_protofields(const conf_section_t *section, creation_t *info);
void connector_keys_dlr(const conf_section_t *section, creation_t *info);

#endif  // KIV_CONNECTOR_CONNECTOR_KEYS_INT_H
