// Delivery report keys of a connector section: the default and forced report requests, the
// switches of how reports are made, matched and kept, the report text format of SMPP, and the
// default report options.
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "connector/core/options.h"
#include "message/ozm.h"

namespace {

const int kSmpp = PROTOMASK(PROTOCOL_SMPP);

// The word and the bit must match: FLAG bits belong to WORD0, FLAG2 bits to WORD1 and FLAG3 bits
// to WORD2. A mismatch would compile and change an unrelated flag.
const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_NODLR, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_NODLR},
    {CONF_CONNECTOR_SUPPRESS_FAKE_DLR, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR},
    {CONF_CONNECTOR_DLRIGNOREKEYWORD, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_DLRIGNOREKEYWORD},
    {CONF_CONNECTOR_DLR_ERR_HEX, 0, kSmpp, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DLR_ERR_HEX},
    {CONF_CONNECTOR_SET_DLR_TEXT, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_SET_DLR_TEXT},
    {CONF_CONNECTOR_SOURCEADDR_IN_DLR, 0, PROTOMASK(PROTOCOL_CIMD2), CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_SOURCEADDR_IN_DLR},
    {CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, 0, 0, CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID},
    {CONF_CONNECTOR_ALLOW_INJECT_DLR, 0,
     PROTOMASK(PROTOCOL_OZM) | PROTOMASK(PROTOCOL_HTTP) | PROTOMASK(PROTOCOL_DLL) | kSmpp,
     CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ALLOW_INJECT_DLR},
    {CONF_CONNECTOR_CMR, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_CMR},
    {CONF_CONNECTOR_REVDLR, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_REVDLR},
    {CONF_CONNECTOR_REVDLR_IN, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_REVDLR_IN},
    {CONF_CONNECTOR_SAVE_SMSCIDS_IN, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_SAVE_SMSCIDS_IN},
    // Both keys set the one bit; the later read wins.
    {CONF_CONNECTOR_SAVE_SMSCIDS, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_SAVE_SMSCIDS},
    {CONF_CONNECTOR_SAVE_SMSCIDS_OUT, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_SAVE_SMSCIDS},
    {CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, 0, 0, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS},
};

const keys_int_row_t kInts[] = {
    {CONF_CONNECTOR_DLRMINMATCHLENGTH, 0, 0, &connector_t::dlrminmatchlength},
};

const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_DEFAULT_DLRADDRESS, 0, 0, OZM_KEY_DLRADDRESS},
    {CONF_CONNECTOR_DEFAULT_DLRPID, 0, 0, OZM_KEY_DLRPID},
};

// Both halves work alike: the common key fills both directions, then the _IN and _OUT keys
// override their own. DEFAULT_DLR 1 with DEFAULT_DLR_OUT 0 ends as 1 for incoming and 0 for
// outgoing.
void read_requests(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  int dlr = 0;
  connector_update_if_set(section, CONF_CONNECTOR_DEFAULT_DLR, &dlr);
  int in = dlr, out = dlr;
  connector_update_if_set(section, CONF_CONNECTOR_DEFAULT_DLR_IN, &in);
  connector_update_if_set(section, CONF_CONNECTOR_DEFAULT_DLR_OUT, &out);
  c->default_dlr_in = (dlrvalue_t)in;
  c->default_dlr_out = (dlrvalue_t)out;

  // Starts at -1 and not 0, so that a connector without any force key can be told from one that
  // forces the value 0.
  int force = -1;
  connector_update_if_set(section, CONF_CONNECTOR_FORCE_DLR, &force);
  in = out = force;
  // These start from the common FORCE_DLR value, so a key for one direction leaves the other at
  // the common value or at -1.
  connector_update_if_set(section, CONF_CONNECTOR_FORCE_DLR_IN, &in);
  connector_update_if_set(section, CONF_CONNECTOR_FORCE_DLR_OUT, &out);
  c->force_dlr_in = (dlrvalue_t)in;
  c->force_dlr_out = (dlrvalue_t)out;
}

// Apart from the expiry option, these fields are written whether or not their key is set, so an
// absent key puts 0 in the staging connector.
void read_values(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  int expires = 0;
  // The option is added only if the key was taken, which keeps a configured 0 apart from no
  // setting at all.
  if (connector_set_int2(section, info, CONF_CONNECTOR_DLREXPIRES, 0, 0, &expires))
    connector_option_addint(c, OZM_KEY_DLREXPIRES, expires);
  int status = 0;
  connector_update_if_set(section, CONF_CONNECTOR_DLR_EXPIRES_STATUS, &status);
  c->dlr_expires_status = (ozm_status_t)status;
  int strip = 0;
  connector_update_if_set(section, CONF_CONNECTOR_DLR_IDSTRIP, &strip);
  c->dlr_idstrip = (int8_t)strip;

  int format = 0;
  // The SMPP mask is passed here, so for a connector where the key is not accepted the format
  // remains 0.
  if (connector_set_int2(section, info, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, kSmpp, &format)) {
    // 7 is a valid format, whatever the message says.
    if (format < 0 || format > 7) {
      keys_log(info, XLOG_ERROR,
               "%s: Invalid option value for DLR_TEXT_FORMAT on connector %s, only 0..6 allowed\n",
               KEYS_OP, c->name);
      keys_fail_in_test(info);
      // Outside test mode the section carries on, so the bad number must not be stored. A value of
      // 9 is logged and becomes format 0.
      format = 0;
    }
  }
  c->dlr_text_format = format;
}

}  // namespace

// The steps fill different fields and options of the staging connector. A bad report format is the
// one case here that sets info->rc directly, and only in test mode.
void connector_keys_dlr(const conf_section_t *section, creation_t *info) {
  read_requests(section, info);
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  keys_apply_ints(section, info, kInts, KEYS_N(kInts));
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  read_values(section, info);
}
