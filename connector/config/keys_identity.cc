// Identity keys of a connector section that no fixed creation step reads: the session mode, the
// STATIC and SIMULATE switches, the database profile and the operator's note.
#include <string.h>

#include "config/dynconf3.h"
#include "connector/config/keys_int.h"

namespace {

struct ModeName {
  const char *name;
  int mode;
};
const ModeName kModes[] = {{"TRX", BINDTYPE_TRX}, {"TX", BINDTYPE_TX}, {"RX", BINDTYPE_RX}};

const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_STATIC, CONNECTOR_INOUT_OUT, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC},
};

const keys_text_row_t kTexts[] = {
    {CONF_CONNECTOR_DBPROFILE, 0, 0, &connector_t::dbprofile_name},
    {CONF_CONNECTOR_NOTE, 0, 0, &connector_t::note},
};

}  // namespace

void connector_keys_identity(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  keys_apply_texts(section, info, kTexts, KEYS_N(kTexts));

  if (keys_text(section, info, CONF_CONNECTOR_MODE)) {
    const char *text = vbuf_notnull(info->vbuf);
    const ModeName *found = nullptr;
    for (const ModeName &m : kModes)
      if (strcmp(text, m.name) == 0) found = &m;
    if (found != nullptr) {
      c->mode = found->mode;
    } else {
      keys_log(info, XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", KEYS_OP,
               text, c->name);
      keys_fail(info);
    }
  }

  if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_SIMULATE, 0) > 0) c->simulate = 1;
}
