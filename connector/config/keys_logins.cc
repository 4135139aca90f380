// Login, user and partner keys of a connector section that no fixed creation step reads: the
// credentials an outgoing connector logs in with, the address lists, the SMPP interface version,
// the switches for what incoming users may ask, and the PROXY partners.
//
// Passwords (PASSWORD, XAUTHPASSWORD) are stored but never written to a log line.
#include <string.h>

#include <string>

#include "base/text/numparse.h"
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/ozm.h"

namespace {

const int kSmpp = PROTOMASK(PROTOCOL_SMPP);
const int kMm7 = PROTOMASK(PROTOCOL_MM7);

const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_CACHE_USER_READS, CONNECTOR_INOUT_IN, 0, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_CACHE_USER_READS},
    {CONF_CONNECTOR_BATCH_USER_UPDATES, CONNECTOR_INOUT_IN, 0, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_BATCH_USER_UPDATES},
    {CONF_CONNECTOR_ALLOWROUTE, CONNECTOR_INOUT_IN, 0, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_ALLOWROUTE},
    {CONF_CONNECTOR_ALLOW_QPRIORITY, CONNECTOR_INOUT_IN, PROTOMASK(PROTOCOL_HTTP),
     CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_ALLOW_QPRIORITY},
    {CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, CONNECTOR_INOUT_IN, PROTOMASK(PROTOCOL_MM1),
     CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS},
};

// XAUTHPASSWORD needs no check and is a plain row. Its partner XAUTHUSERNAME is read in
// read_credentials, because it must be searched for a colon.
const keys_text_row_t kTexts[] = {
    {CONF_CONNECTOR_ADDRESSRANGE, CONNECTOR_INOUT_OUT, kSmpp, &connector_t::addressrange},
    {CONF_CONNECTOR_VASID, CONNECTOR_INOUT_OUT, kMm7, &connector_t::vasid},
    {CONF_CONNECTOR_VASPID, CONNECTOR_INOUT_OUT, kMm7, &connector_t::vaspid},
    {CONF_CONNECTOR_XAUTHPASSWORD, CONNECTOR_INOUT_OUT, 0, &connector_t::authpassword},
};

// SYSTEM_ID fills the same option as USERNAME in read_credentials. The first is for incoming SMPP
// connectors and the second for outgoing ones, so they do not overwrite each other.
const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_SYSTEM_ID, CONNECTOR_INOUT_IN, kSmpp, OZM_KEY_USERNAME},
    {CONF_CONNECTOR_SYSTEMTYPE, 0, 0, OZM_KEY_SYSTEMTYPE},
    {CONF_CONNECTOR_AUTHCODE, 0, PROTOMASK(PROTOCOL_UCP), OZM_KEY_AUTHCODE},
    {CONF_CONNECTOR_AUTHTON, 0, PROTOMASK(PROTOCOL_UCP) | kSmpp, OZM_KEY_AUTHTON},
    {CONF_CONNECTOR_AUTHNPI, 0, PROTOMASK(PROTOCOL_UCP) | kSmpp, OZM_KEY_AUTHNPI},
};

// USERNAME and PASSWORD become options of the connector, while XAUTHUSERNAME goes into a field.
// Presence is tested first, so the direction check is made only for keys the section really sets.
void read_credentials(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (keys_present(section, CONF_CONNECTOR_USERNAME) &&
      connector_valid_option(info, CONF_CONNECTOR_USERNAME, CONNECTOR_INOUT_OUT, 0)) {
    keys_text(section, info, CONF_CONNECTOR_USERNAME);
    const char *user = vbuf_notnull(info->vbuf);
    // UCP separates its fields with '/' and CIMD2 separates its parameters with a tab, so a user
    // name containing that character would break the login message.
    if (keys_is(info, PROTOCOL_UCP) && strchr(user, '/') != nullptr) {
      keys_log(info, XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n", KEYS_OP,
               c->name);
      keys_fail(info);
    } else if (keys_is(info, PROTOCOL_CIMD2) && strchr(user, '\t') != nullptr) {
      keys_log(info, XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n", KEYS_OP,
               c->name);
      keys_fail(info);
    } else {
      connector_option_add(c, OZM_KEY_USERNAME, user);
    }
  }

  if (keys_present(section, CONF_CONNECTOR_PASSWORD) &&
      connector_valid_option(info, CONF_CONNECTOR_PASSWORD, CONNECTOR_INOUT_OUT, 0)) {
    keys_text(section, info, CONF_CONNECTOR_PASSWORD);
    // A copy of its own, because the OIS case below may have to lengthen it.
    std::string password = vbuf_notnull(info->vbuf);
    if (keys_is(info, PROTOCOL_OIS) && password.size() != 6) {
      keys_log(info, XLOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
               KEYS_OP, c->name);
      // "abcd" is sent as "abcd" plus two spaces, and an empty password becomes six spaces.
      if (password.size() < 6) password.resize(6, ' ');  // a longer one goes as given
    }
    connector_option_add(c, OZM_KEY_PASSWORD, password.c_str());
  }

  // The name is already stored when the colon is found; the failure is reported through info->rc
  // and the field is not cleared.
  if (connector_set_vbuf2(section, info, CONF_CONNECTOR_XAUTHUSERNAME, CONNECTOR_INOUT_OUT, 0,
                          &c->authusername) &&
      strchr(vbuf_notnull(&c->authusername), ':') != nullptr) {
    // Logged at ERROR: the section fails, and the reason must show at the default level.
    keys_log(info, XLOG_ERROR, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n",
             KEYS_OP, vbuf_notnull(&c->authusername), c->name);
    keys_fail(info);
  }
}

void read_lists(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // A list that does not load (logged) fails the connector: it would open what it should close.
  if (keys_text(section, info, CONF_CONNECTOR_WHITELIST)) {
    // The old list is released first, because a key that is present replaces it even when the new
    // text is empty.
    acl_destroy(c->aclwhite);
    c->aclwhite = acl_load(slice_from_vbuf(info->vbuf), ACL_TYPE_WHITE);
    // A null list is an error only if there was text to load. An empty value may leave the
    // connector without a list.
    if (c->aclwhite == nullptr && vbuf_length(info->vbuf) > 0) keys_fail(info);
  }
  if (keys_text(section, info, CONF_CONNECTOR_BLACKLIST)) {
    acl_destroy(c->aclblack);
    c->aclblack = acl_load(slice_from_vbuf(info->vbuf), ACL_TYPE_BLACK);
    if (c->aclblack == nullptr && vbuf_length(info->vbuf) > 0) keys_fail(info);
  }
}

// MM7 keeps the version as free text, while SMPP needs a number. Which field gets filled therefore
// depends on the protocol.
void read_interfaceversion(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (!keys_present(section, CONF_CONNECTOR_INTERFACEVERSION) ||
      !connector_valid_option(info, CONF_CONNECTOR_INTERFACEVERSION, 0, kSmpp | kMm7))
    return;
  keys_text(section, info, CONF_CONNECTOR_INTERFACEVERSION);
  if (keys_is(info, PROTOCOL_MM7)) {
    vbuf_set_slice(&c->interfaceversion_str, slice_t{0, ""});
    vbuf_appendbuf(&c->interfaceversion_str, info->vbuf);
    return;
  }
  int64_t version = 0;
  const char *text = vbuf_notnull(info->vbuf);
  if (num_parse(text, strlen(text), 0, INT32_MIN, INT32_MAX, &version, nullptr) != NUM_OK) {
    keys_log(info, XLOG_ERROR,
             "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n",
             KEYS_OP, c->name);
    keys_fail(info);
    return;
  }
  c->interfaceversion = (int)version;
  // Set only after a successful parse, so the bit marks a version that came from the section.
  c->flags2 |= CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
  // SMPP 3.3 writes message ids in hexadecimal, hence the switch for 33 and below. With 34 or 50
  // neither of the two bits is touched.
  if (version <= 33) {
    c->flags |= CONNECTOR_FLAG_HEXID;
    c->flags2 |= CONNECTOR_FLAG2_HEXID_GIVEN;
  }
}

// PROXY is read before PROXYRAW and each replaces the list of the other, so PROXYRAW wins when
// both are set.
void read_proxies(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  const int mask = PROTOMASK(PROTOCOL_UCP) | kSmpp;
  const conf_name_t keys[] = {CONF_CONNECTOR_PROXY, CONF_CONNECTOR_PROXYRAW};
  for (conf_name_t key : keys) {
    if (!keys_present(section, key) || !connector_valid_option(info, key, CONNECTOR_INOUT_IN, mask))
      continue;
    keys_text(section, info, key);
    proxy_clear(c->proxies);
    c->proxies = proxy_parse(info->vbuf);
    // The old list is gone by now, so a text that gives no list leaves the connector without
    // partners and skips both flag changes.
    if (c->proxies == nullptr) continue;
    // Within this function, this bit is all that tells a PROXYRAW list from a PROXY one.
    if (key == CONF_CONNECTOR_PROXYRAW) c->proxies->flags |= 8;
    // The CMR key writes the same bit in connector_keys_dlr, which comes later in the reading
    // order, so that key can still change what is set here.
    c->flags |= CONNECTOR_FLAG_CMR;
  }
}

}  // namespace

// The readers share info->vbuf as scratch space, so each must finish with its text before the next
// key is read. None of them stops the others on failure; the result is in info->rc.
void connector_keys_logins(const conf_section_t *section, creation_t *info) {
  read_credentials(section, info);
  keys_apply_texts(section, info, kTexts, KEYS_N(kTexts));
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  read_lists(section, info);
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  read_interfaceversion(section, info);
  read_proxies(section, info);
}
