// Address and numbering keys of a connector section: the default and forced address table, the
// AUTOMATICTONNPI class values, prefix rules, replacement and substitution lists, the pattern of
// valid incoming destinations, masquerading, and the mail domain and SMSC address options.
//
// The MASQUERADE key is a secret: no line written here shows it.
#include <string.h>

#include "base/text/numparse.h"
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "connector/core/options.h"
#include "message/ozm.h"

namespace {

// addressinfo[default 0 / forced 1][source 0 / destination 1][incoming 0 / outgoing 1]
struct AddressKey {
  conf_name_t key;
  // These three are the indexes into addressinfo, in the order of its dimensions. A row ending in
  // 1, 0, 0 is the forced source address of incoming messages.
  int kind, which, dir;
};
// Only the forced kind has a destination text here. The TON and NPI tables below cover all eight
// combinations of kind, source or destination, and direction.
const AddressKey kAddressTexts[] = {
    {CONF_CONNECTOR_DEFAULT_SOURCEADDR, 0, 0, 1},
    {CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, 0, 0, 0},
    {CONF_CONNECTOR_FORCE_SOURCEADDR, 1, 0, 1},
    {CONF_CONNECTOR_FORCE_SOURCEADDR_IN, 1, 0, 0},
    {CONF_CONNECTOR_FORCE_DESTADDR, 1, 1, 1},
    {CONF_CONNECTOR_FORCE_DESTADDR_IN, 1, 1, 0},
};
const AddressKey kTons[] = {
    {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, 0, 0, 1}, {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, 0, 0, 0},
    {CONF_CONNECTOR_DEFAULT_DESTADDRTON, 0, 1, 1},   {CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, 0, 1, 0},
    {CONF_CONNECTOR_FORCE_SOURCEADDRTON, 1, 0, 1},   {CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, 1, 0, 0},
    {CONF_CONNECTOR_FORCE_DESTADDRTON, 1, 1, 1},     {CONF_CONNECTOR_FORCE_DESTADDRTON_IN, 1, 1, 0},
};
const AddressKey kNpis[] = {
    {CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, 0, 0, 1}, {CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, 0, 0, 0},
    {CONF_CONNECTOR_DEFAULT_DESTADDRNPI, 0, 1, 1},   {CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, 0, 1, 0},
    {CONF_CONNECTOR_FORCE_SOURCEADDRNPI, 1, 0, 1},   {CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, 1, 0, 0},
    {CONF_CONNECTOR_FORCE_DESTADDRNPI, 1, 1, 1},     {CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, 1, 1, 0},
};

const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_AUTOMATICTONNPI, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_AUTOMATICTONNPI},
    {CONF_CONNECTOR_SOURCEADDR_GSM, 0, PROTOMASK(PROTOCOL_SMPP), CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_SOURCEADDR_GSM},
};

struct TonNpiKey {
  conf_name_t key;
  // Position in the connector's tonnpi_values array, which has no named fields, so this table
  // alone ties a key to its slot here.
  int index;
};
// The short code pair comes first, then the alphanumeric pair, each with TON before NPI. The
// alphanumeric NPI is therefore the second value of the second pair: 2 * 1 + 1 = 3.
const TonNpiKey kTonNpiValues[] = {
    {CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, 0},
    {CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI, 1},
    {CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON, 2},
    {CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI, 3},
};

// SCAADDR is a text and fits this table. Its TON and NPI are numbers with a test of their own, so
// read_options handles them separately.
const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_REQUIREPREFIX, 0, 0, OZM_KEY_REQUIREPREFIX},
    {CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR, 0, 0, OZM_KEY_REQUIREPREFIX_SOURCEADDR},
    {CONF_CONNECTOR_REMOVEPREFIX, 0, 0, OZM_KEY_REMOVEPREFIX},
    {CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR, 0, 0, OZM_KEY_REMOVEPREFIX_SOURCEADDR},
    {CONF_CONNECTOR_SENDERADDRESS, 0, 0, OZM_KEY_SENDERADDRESS},
    {CONF_CONNECTOR_SCAADDR, 0, PROTOMASK(PROTOCOL_GSM), OZM_KEY_SCAADDR},
};

const keys_int_row_t kInts[] = {
    {CONF_CONNECTOR_FORCE_DESTPORT_IN, 0, 0, &connector_t::destport_in},
    {CONF_CONNECTOR_FORCE_SOURCEPORT_IN, 0, 0, &connector_t::sourceport_in},
};

struct ReplaceKey {
  conf_name_t key;
  // A pointer to member, so that one loop in read_lists can free and refill each of the four
  // lists.
  list_t *connector_t::*field;
};
const ReplaceKey kReplacements[] = {
    {CONF_CONNECTOR_REPLACEPREFIX, &connector_t::replacements},
    {CONF_CONNECTOR_REPLACEPREFIX_IN, &connector_t::replacements_in},
    {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &connector_t::replacements_source},
    {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &connector_t::replacements_source_in},
};

struct RegexpKey {
  conf_name_t key;
  sublist_t *connector_t::*field;
};
const RegexpKey kRegexps[] = {
    {CONF_CONNECTOR_REGEXP_SOURCEADDR, &connector_t::regexp_sourceaddr},
    {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &connector_t::regexp_sourceaddr_in},
    {CONF_CONNECTOR_REGEXP_DESTADDR, &connector_t::regexp_destaddr},
    {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &connector_t::regexp_destaddr_in},
    {CONF_CONNECTOR_REGEXP_MESSAGE, &connector_t::regexp_message},
    {CONF_CONNECTOR_REGEXP_KEYWORD, &connector_t::regexp_keyword},
};

// Fills the table in place. A key that is not set leaves its entry alone, so values already in the
// staging connector survive.
void read_address_table(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  for (const AddressKey &k : kAddressTexts) {
    if (!keys_text(section, info, k.key)) continue;
    vbuf_t *address = &c->addressinfo[k.kind][k.which][k.dir].address;
    vbuf_set_slice(address, slice_t{0, ""});  // set, even when the value is empty
    // The text has to be taken over now, because info->vbuf is scratch space that the next
    // keys_text call overwrites.
    vbuf_appendbuf(address, info->vbuf);
  }
  for (const AddressKey &k : kTons) {
    // The field is an enum, while the helper writes through an int pointer, so the value goes
    // through a local. It starts from the current value, which makes the write-back harmless when
    // the key is not set.
    int ton = c->addressinfo[k.kind][k.which][k.dir].ton;
    connector_update_if_set(section, k.key, &ton);
    c->addressinfo[k.kind][k.which][k.dir].ton = (ozm_addrton_t)ton;
  }
  for (const AddressKey &k : kNpis) {
    int npi = c->addressinfo[k.kind][k.which][k.dir].npi;
    connector_update_if_set(section, k.key, &npi);
    c->addressinfo[k.kind][k.which][k.dir].npi = (ozm_addrnpi_t)npi;
  }
  for (const TonNpiKey &k : kTonNpiValues)
    connector_update_if_set(section, k.key, &c->tonnpi_values[k.index]);
}

// Each key that has values replaces the whole earlier list and does not add to it. The values
// array belongs to this function and is freed after parsing.
void read_lists(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  for (const ReplaceKey &k : kReplacements) {
    pbuf_t *values = keys_values(section, k.key);
    if (values == nullptr) continue;
    // Must stay behind the null test above: a section without the key keeps the list it has. The
    // old list is freed before its only pointer here is overwritten.
    kivlist_free(c->*k.field);
    c->*k.field = connector_parsereplacelist(values);
    pbuf_free(values);
  }
  for (const RegexpKey &k : kRegexps) {
    pbuf_t *values = keys_values(section, k.key);
    if (values == nullptr) continue;
    sublist_free(c->*k.field);
    c->*k.field = connector_parseregexplist(values);
    pbuf_free(values);
  }
  // All values of this key become one compiled pattern, in contrast to the loops above, which
  // build lists.
  if (pbuf_t *values = keys_values(section, CONF_CONNECTOR_VALID_DESTADDR_IN); values != nullptr) {
    pcre2_code_free(c->valid_destaddr_in);
    c->valid_destaddr_in = connector_compile_regexplist(c, values);
    pbuf_free(values);
    // A null result means there is no pattern to test destinations with, so the section fails in
    // normal runs as well as in test mode.
    if (c->valid_destaddr_in == nullptr) keys_fail(info);
  }
}

// Accepts KEY or KEY:LENGTH. For example, "abcde:4" gives the key "abcde" and prefix length 4,
// while "abcde" alone gives length 0.
void read_masquerade(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (!keys_text(section, info, CONF_CONNECTOR_MASQUERADE)) return;
  const char *text = vbuf_notnull(info->vbuf);
  const char *colon = strchr(text, ':');
  // Only the part before the first colon counts towards the five characters. "abcd:4" has a key of
  // 4 and is refused, as is a key that is present but empty.
  size_t keylen = colon != nullptr ? (size_t)(colon - text) : strlen(text);
  if (keylen != 5) {
    keys_log(info, XLOG_ERROR, "%s: Connector %s, MASQUERADE key must be 5 characters long.\n",
             KEYS_OP, c->name);
    keys_fail(info);
    return;
  }
  int64_t length = 0;
  // The range 0 to INT32_MAX rules out negative lengths and lets the result be cast to int below
  // without loss.
  if (colon != nullptr &&
      num_parse(colon + 1, strlen(colon + 1), 10, 0, INT32_MAX, &length, nullptr) != NUM_OK) {
    keys_log(info, XLOG_ERROR, "%s: Connector %s, MASQUERADE key has invalid length part.\n",
             KEYS_OP, c->name);
    keys_fail(info);
    return;
  }
  // Both parts have passed by now. Storing them only here means a refused value changes neither
  // masqkey nor prefixlength.
  vbuf_set_slice(&c->masqkey, slice_t{(uint32_t)keylen, text});
  c->prefixlength = (int)length;
  keys_log(info, XLOG_DEBUG, "%s: Connector %s masquerades addresses, prefix length %d\n", KEYS_OP,
           c->name, c->prefixlength);
}

void read_options(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  // The two arrays run in parallel: the same position must hold the key and the option it fills.
  const conf_name_t scakeys[] = {CONF_CONNECTOR_SCAADDRTON, CONF_CONNECTOR_SCAADDRNPI};
  const int scaoptions[] = {OZM_KEY_SCAADDRTON, OZM_KEY_SCAADDRNPI};
  for (int i = 0; i < 2; i++) {
    int value = 0;
    // Zero and negative values add no option, just as if the key were absent.
    if (connector_set_int2(section, info, scakeys[i], 0, PROTOMASK(PROTOCOL_GSM), &value) &&
        value > 0)
      connector_option_addint(c, scaoptions[i], value);
  }
  bool domain = connector_set_option(section, info, CONF_CONNECTOR_DOMAIN, OZM_KEY_DOMAIN) != 0;
  // This reads c->flags as it stands at this moment, so the ADDRESS_MX bit has to be set before
  // this function runs. Outside test mode a missing domain only gives the warning.
  if (!domain && keys_is(info, PROTOCOL_SMTP) && (c->flags & CONNECTOR_FLAG_ADDRESS_MX)) {
    keys_log(info, XLOG_WARNING, "%s: Missing default domain for MX connector %s\n", KEYS_OP,
             c->name);
    keys_fail_in_test(info);
  }
}

}  // namespace

// A reader that fails only sets info->rc and the next ones still run, so one pass can log several
// bad keys of the same section.
void connector_keys_addresses(const conf_section_t *section, creation_t *info) {
  read_address_table(section, info);
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  read_lists(section, info);
  read_masquerade(section, info);
  read_options(section, info);
  keys_apply_ints(section, info, kInts, KEYS_N(kInts));
}
