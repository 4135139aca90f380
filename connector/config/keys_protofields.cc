// Protocol field keys of a connector section: option texts the drivers put into PDUs, SMSC
// operation, protocol id and priority, SMPP and UCP specifics, validity periods, GSM modem
// switches, the drivers' error-code map files, and message id presentation.
#include <string.h>

#include "base/text/numparse.h"
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "message/store/tcdriver.h"
#include "protocol/drivers.h"

namespace {

// Turns the protocol-related keys of one connector section into connector fields, flag bits and
// message options. Plain keys are rows in static tables that the shared appliers walk, while keys
// that need a range check, a meaning for empty text or a parsed map have a reader of their own.
// The entry function at the end sets its default, runs the tables and then calls the readers.
// Several readers use info->vbuf as shared scratch space, so a text fetched into it has to be used
// before the next key is fetched.
const int kSmpp = PROTOMASK(PROTOCOL_SMPP);
const int kUcp = PROTOMASK(PROTOCOL_UCP);
const int kGsm = PROTOMASK(PROTOCOL_GSM);
const int kCimd2Smpp = PROTOMASK(PROTOCOL_CIMD2) | kSmpp;

// The two middle members limit a row by direction and by protocol mask. Zero in both makes
// keys_apply_options take the setter without restrictions.
const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_ORIGIN, 0, 0, OZM_KEY_ORIGIN},
    {CONF_CONNECTOR_ARCOR_MOD, CONNECTOR_INOUT_OUT, PROTOMASK(PROTOCOL_HTTP), OZM_KEY_ARCOR_MOD},
    {CONF_CONNECTOR_SERVICETYPE, 0, kSmpp, OZM_KEY_SERVICETYPE},
};

// These rows go through keys_apply_foptions, which does not read the direction and protocol
// members, so a limit written here would have no effect.
const keys_option_row_t kForced[] = {
    {CONF_CONNECTOR_FORCE_SERVICETYPE, 0, 0, OZM_KEY_SERVICETYPE},
    {CONF_CONNECTOR_FORCE_SERVICETYPE_IN, 0, 0, OZM_KEY_SERVICETYPEIN},
};

const keys_text_row_t kTexts[] = {
    {CONF_CONNECTOR_DEFAULT_PROTOCOLID, 0, 0, &connector_t::default_protocolid},
    {CONF_CONNECTOR_FORCE_PROTOCOLID, 0, 0, &connector_t::force_protocolid},
    {CONF_CONNECTOR_GSMSTORE, 0, kGsm, &connector_t::gsmstore},
    {CONF_CONNECTOR_MESSAGEID_PREFIX, 0, 0, &connector_t::messageid_prefix},
};

const keys_int_row_t kInts[] = {
    {CONF_CONNECTOR_DEFAULT_QPRIORITY, 0, 0, &connector_t::qpriority},
    {CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, CONNECTOR_INOUT_OUT, kSmpp,
     &connector_t::replace_if_present},
    {CONF_CONNECTOR_ESMCLASS_CLEARMASK, 0, kSmpp, &connector_t::esmclass_clearmask},
    {CONF_CONNECTOR_DEFAULT_NT, 0, kUcp, &connector_t::ucp_default_nt},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MNC, 0, kSmpp, &connector_t::smpp_key_for_mnc},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MCC, 0, kSmpp, &connector_t::smpp_key_for_mcc},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, 0, kSmpp, &connector_t::smpp_key_for_mncmcc},
    {CONF_CONNECTOR_SMPP_KEY_FOR_MSC, 0, kSmpp, &connector_t::smpp_key_for_msc},
    {CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, 0, kSmpp, &connector_t::smpp_key_for_imsi},
    {CONF_CONNECTOR_DEFAULT_VP, 0, 0, &connector_t::default_vp},
    {CONF_CONNECTOR_MAX_VP, 0, 0, &connector_t::max_vp},
};

// Word and bit have to match: CONNECTOR_FLAG_ bits belong to word 0, CONNECTOR_FLAG2_ to word 1
// and CONNECTOR_FLAG3_ to word 2. The applier picks the flags field by the word alone, so a
// mismatch would change an unrelated switch.
const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_SYSTEM_OPTIONS, 0, PROTOMASK(PROTOCOL_EBE) | PROTOMASK(PROTOCOL_HTTP),
     CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_SYSTEM_OPTIONS},
    {CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, 0, 0, CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN},
    {CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, 0, 0, CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT},
    {CONF_CONNECTOR_RELATIVE_VP, 0, kCimd2Smpp, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_RELATIVE_VP},
    {CONF_CONNECTOR_RELATIVE_DELTIME, 0, kCimd2Smpp, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_RELATIVE_DELTIME},
    {CONF_CONNECTOR_GSMNOSCA, 0, kGsm, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_GSMNOSCA},
    {CONF_CONNECTOR_GSMNOSCA_IN, 0, kGsm, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_GSMNOSCA_IN},
    {CONF_CONNECTOR_ACISIONMODE, 0, kUcp, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ACISIONMODE},
    {CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, 0, kSmpp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE},
    {CONF_CONNECTOR_USE_RESPONSE, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_USE_RESPONSE},
};

void read_operation(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // The setter works on an int while the field is an enum, so the value goes through a local that
  // starts with the current setting and survives when the key is not set.
  int smscop = c->smscop;
  connector_update_if_set(section, CONF_CONNECTOR_DEFAULT_SMSCOP, &smscop);
  c->smscop = (ozm_operation_t)smscop;
  int priority = 0;
  // The setter's result decides, not the number, so a configured priority of 0 is still added as a
  // forced option.
  if (connector_set_int2(section, info, CONF_CONNECTOR_FORCE_PRIORITY, 0, 0, &priority))
    connector_foption_addint(c, OZM_KEY_PRIORITY, priority);

  // Read into a local first, so that a value out of range, such as 256, is logged and never
  // reaches the connector, which keeps its earlier setting.
  int op = c->smpp_ussd_service_op;
  if (connector_set_int2(section, info, CONF_CONNECTOR_USSD_SERVICE_OP, CONNECTOR_INOUT_OUT, kSmpp,
                         &op)) {
    if (op >= 0 && op <= 255) {
      c->smpp_ussd_service_op = op;
    } else {
      keys_log(info, XLOG_ERROR,
               "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n",
               KEYS_OP, c->name, op);
      keys_fail_in_test(info);
    }
  }
}

// Tells three cases apart: without the key force_vp stays as it is, an empty text stores the
// marker -2, and a number is stored as given. The INT32 bounds passed to the parser make the
// narrowing cast lossless.
void read_validity(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (!keys_text(section, info, CONF_CONNECTOR_FORCE_VP)) return;
  const char *text = vbuf_notnull(info->vbuf);
  int64_t vp = 0;
  if (text[0] == '\0')
    c->force_vp = -2;  // remove the VP of every received message
  else if (num_parse(text, strlen(text), 10, INT32_MIN, INT32_MAX, &vp, nullptr) == NUM_OK)
    c->force_vp = (int)vp;
}

void read_maps(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  struct MapKey {
    conf_name_t key;
    int protomask;
    int (*read)(connector_t *, const char *);
  };
  // Each row pairs a key with the reader that takes its text and with the protocol that may use
  // it. The first two serve UCP connectors, the last one SMPP connectors.
  const MapKey maps[] = {
      {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, kUcp, ucp_read_esme_to_ec_map},
      {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, kUcp, ucp_read_smpp_nec_to_ucp_map},
      {CONF_CONNECTOR_UCP_TO_SMPP_MAP, kSmpp, smpp_read_ucp_to_smpp_map},
  };
  for (const MapKey &m : maps)
    if (connector_set_vbuf2(section, info, m.key, 0, m.protomask, info->vbuf))
      m.read(c, vbuf_notnull(info->vbuf));
  if (connector_set_vbuf2(section, info, CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, 0, kUcp, info->vbuf))
    ucp_read_merr_to_mers_map(c, vbuf_notnull(info->vbuf));

  if (keys_text(section, info, CONF_CONNECTOR_ERRORCODE_MAP)) {
    // The connector owns this map, so the old one is released before the field is replaced below.
    map_free(static_cast<map_t *>(c->errorcode_map));
    map_t *map = map_create(MAP_INT);
    if (map_read(map, slice_from_vbuf(info->vbuf)) != 0) {
      // A map that fails to load is dropped whole. The field then becomes null instead of pointing
      // at a partly filled map.
      map_free(map);
      map = nullptr;
      keys_fail_in_test(info);
    }
    c->errorcode_map = map;
  }
}

void read_ids(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // The second bit records that the setter accepted HEXID, which the value of the HEXID bit by
  // itself could not show.
  if (connector_set_flag2(section, info, CONF_CONNECTOR_HEXID, 0, kSmpp, &c->flags,
                          CONNECTOR_FLAG_HEXID))
    c->flags2 |= CONNECTOR_FLAG2_HEXID_GIVEN;
}

}  // namespace

void connector_keys_protofields(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // Has to come before the integer table, whose DEFAULT_QPRIORITY row would otherwise be
  // overwritten by this default.
  c->qpriority = 3;
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  keys_apply_foptions(section, info, kForced, KEYS_N(kForced));
  keys_apply_texts(section, info, kTexts, KEYS_N(kTexts));
  keys_apply_ints(section, info, kInts, KEYS_N(kInts));
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  read_operation(section, info);
  read_validity(section, info);

  // The time zone taken from info is the fallback; SMPPTZ replaces it on the next line, for SMPP
  // connectors only.
  vbuf_set_slice(&c->tz, slice_from_vbuf(&info->smpptz));
  connector_set_vbuf2(section, info, CONF_CONNECTOR_SMPPTZ, 0, kSmpp, &c->tz);
  read_maps(section, info);
  read_ids(section, info);
}
