// Message text keys of a connector section: part lengths and long messages, splitting and
// merging, coding and mapping switches, the WAP push detection of incoming texts, the default
// message type, and the mail texts of SMTP connectors.
#include <string.h>
#include <strings.h>

#include "base/matcher.h"
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "message/ozm.h"

namespace {

// Reads the keys that shape message texts: how long a text may get, how it is split, merged and
// mapped, and which type and mail details it gets. Tables cover the plain keys, and the readers
// handle the ones with named values, limits or compiled patterns. The flag table has to run before
// the fragment and mapping readers, because these correct bits that it has set. Readers that fetch
// a text share info->vbuf and finish with it before the next fetch.
const int kSmtp = PROTOMASK(PROTOCOL_SMTP);
const int kSmpp = PROTOMASK(PROTOCOL_SMPP);

// The CDMA row carries two bits, so it also acts on UDHVIAOPTIONAL. It stands after the row for
// that key and therefore is applied later to the shared bit.
const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_SPLIT, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_SPLIT},
    {CONF_CONNECTOR_PRE_SPLIT, CONNECTOR_INOUT_IN, PROTOMASK(PROTOCOL_HTTP) | kSmtp,
     CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_PRE_SPLIT},
    {CONF_CONNECTOR_MERGE, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_MERGE},
    {CONF_CONNECTOR_MERGE_IN, 0, 0, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_MERGE_IN},
    {CONF_CONNECTOR_REJECT_UNMATCHED_FRAGMENTS, 0, 0, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS},
    {CONF_CONNECTOR_PRESERVESAR, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_PRESERVESAR},
    {CONF_CONNECTOR_USE_DCS4_FOR_8BIT, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT},
    {CONF_CONNECTOR_NOUCS2MAPPING, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_NOUCS2MAPPING},
    {CONF_CONNECTOR_NOBINARYMAPPING, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_NOBINARYMAPPING},
    {CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, 0, 0, CONNECTOR_FLAGS_WORD1,
     CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE},
    {CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, 0, 0, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE},
    {CONF_CONNECTOR_UDHVIAOPTIONAL, 0, PROTOMASK(PROTOCOL_HTTP) | kSmpp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_UDHVIAOPTIONAL},
    {CONF_CONNECTOR_NLT_SUPPORT, 0, 0, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_NLT_SUPPORT},
    {CONF_CONNECTOR_CDMA, 0, kSmpp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL},
    {CONF_CONNECTOR_CDMA_NO_PORTS, 0, kSmpp, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_CDMA_NO_PORTS},
    {CONF_CONNECTOR_USESUBUNIT, 0, kSmpp, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_USESUBUNIT},
    {CONF_CONNECTOR_REJECT_EMPTY, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_REJECT_EMPTY},
    {CONF_CONNECTOR_USEPRIORITY, CONNECTOR_INOUT_IN, kSmtp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_USEPRIORITY},
    {CONF_CONNECTOR_USESENDER, CONNECTOR_INOUT_IN, kSmtp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_USESENDER},
    {CONF_CONNECTOR_USESUBJECT, CONNECTOR_INOUT_IN, kSmtp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_USESUBJECT},
    {CONF_CONNECTOR_USEDELTIME, 0, 0, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_USEDELTIME},
    {CONF_CONNECTOR_SUPPRESS_KIVHEADERS, 0, kSmtp, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_SUPPRESS_KIVHEADERS},
};

const keys_int_row_t kInts[] = {
    {CONF_CONNECTOR_MESSAGELENGTH, 0, 0, &connector_t::messagelength},
    {CONF_CONNECTOR_MAXMESSAGELENGTH, CONNECTOR_INOUT_IN, kSmtp, &connector_t::maxmessagelength},
    {CONF_CONNECTOR_FORCE_CHARCODE, 0, 0, &connector_t::force_charcode},
    {CONF_CONNECTOR_MMS_TEXT_CHARSET, 0, 0, &connector_t::mms_charcode},
    {CONF_CONNECTOR_FORCE_DCS, 0, 0, &connector_t::force_dcs},
    {CONF_CONNECTOR_FORCE_DCS_TEXT, 0, 0, &connector_t::force_dcs_text},
    {CONF_CONNECTOR_DCS_FOR_IA5, 0, 0, &connector_t::dcs_for_ia5},
    {CONF_CONNECTOR_DCS_FOR_LATIN1, 0, 0, &connector_t::dcs_for_latin1},
};

const keys_text_row_t kTexts[] = {
    {CONF_CONNECTOR_PARSEMESSAGE, 0, 0, &connector_t::parsemessage},
    {CONF_CONNECTOR_MIMEBOUNDARY, CONNECTOR_INOUT_OUT,
     kSmtp | PROTOMASK(PROTOCOL_MM7) | PROTOMASK(PROTOCOL_PAP) | PROTOMASK(PROTOCOL_CMG),
     &connector_t::mimeboundary},
};

const keys_option_row_t kOptions[] = {
    {CONF_CONNECTOR_SUBJECT, 0, 0, OZM_KEY_SUBJECT},
    {CONF_CONNECTOR_SOURCEFULLNAME, 0, 0, OZM_KEY_SOURCEFULLNAME},
    {CONF_CONNECTOR_DESTFULLNAME, 0, 0, OZM_KEY_DESTFULLNAME},
    {CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR, 0, 0, OZM_KEY_QUOTEDREPLY_SEPARATOR},
};

// A forced text, applied by keys_apply_foptions, unlike the subject and name options above, which
// go through keys_apply_options.
const keys_option_row_t kForced[] = {
    {CONF_CONNECTOR_FORCE_MESSAGE, 0, 0, OZM_KEY_MESSAGE},
};

// Maps a configured word to a number that the caller casts to the enum it needs.
struct Named {
  const char *name;
  int value;
};
const Named kLongModes[] = {{"TRUNCATE", 0}, {"REJECT", 1}};
// NORMAL and SMS are two spellings of the same type.
const Named kMsgTypes[] = {{"NORMAL", OZM_MSGTYPE_NORMAL},
                           {"SMS", OZM_MSGTYPE_NORMAL},
                           {"EMAIL", OZM_MSGTYPE_EMAIL},
                           {"MMS", OZM_MSGTYPE_MMS},
                           {"FAX", OZM_MSGTYPE_FAX}};

// Returns the first matching row, or null when the text matches none. The case switch matters to
// users: DEFAULT_MSGTYPE accepts "mms", while LONGMODE rejects "reject" because it is compared
// exactly.
const Named *find_named(const Named *table, size_t n, const char *text, bool nocase) {
  for (size_t i = 0; i < n; i++)
    if ((nocase ? strcasecmp(text, table[i].name) : strcmp(text, table[i].name)) == 0)
      return &table[i];
  return nullptr;
}

void read_lengths(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // The default of 4 is set on each run, so a section without LONGMESSAGE does not keep an earlier
  // value.
  c->longmessage = 4;
  connector_update_if_set(section, CONF_CONNECTOR_LONGMESSAGE, &c->longmessage);
  // Keeps the value within 1 to 255: 0 becomes 1 without a log line, and 300 becomes 255 with one.
  if (c->longmessage < 1) c->longmessage = 1;
  if (c->longmessage > 255) {
    keys_log(info, XLOG_DEBUG, "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n",
             KEYS_OP, c->longmessage, c->name);
    c->longmessage = 255;
  }
  if (keys_text(section, info, CONF_CONNECTOR_LONGMODE)) {
    const char *text = vbuf_notnull(info->vbuf);
    if (const Named *m = find_named(kLongModes, KEYS_N(kLongModes), text, false); m != nullptr) {
      c->longmode = (ozm_longmode_t)m->value;
    } else {
      keys_log(info, XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n",
               KEYS_OP, text, c->name);
      // An unknown word leaves longmode as it was and fails the creation, whereas a LONGMESSAGE
      // out of range is simply adjusted.
      keys_fail(info);
    }
  }
}

// Runs after the flag table, since it compares bits from two flag words. With neither MERGE nor
// MERGE_IN set, the reject bit is cleared again.
void read_fragments(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  (void)section;
  if ((c->flags3 & CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS) &&
      !(c->flags2 & CONNECTOR_FLAG2_MERGE) && !(c->flags3 & CONNECTOR_FLAG3_MERGE_IN)) {
    keys_log(info, XLOG_INFO,
             "%s: REJECT_UNMATCHED_FRAGMENTS is only meaningful with either MERGE or MERGE_IN\n",
             c->name);
    c->flags3 &= ~CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS;
  }
}

// Has to run after the flag table. With both NOUCS2MAPPING=1 and UCS2MAPPING=1 the table sets the
// bit and this function clears it, so the positive key wins. A positive key that is 0 or missing
// changes nothing.
void read_mapping(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // The positive forms clear the "no mapping" bits.
  if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_UCS2MAPPING, 0) > 0)
    c->flags &= ~CONNECTOR_FLAG_NOUCS2MAPPING;
  if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_BINARYMAPPING, 0) > 0)
    c->flags &= ~CONNECTOR_FLAG_NOBINARYMAPPING;
  if (keys_text(section, info, CONF_CONNECTOR_MAPPING)) {
    // The old mapping is released before the load, so a failed load leaves the connector without
    // one.
    mapping_free(c->mapping);
    c->mapping = mapping_load(vbuf_notnull(info->vbuf));
    if (c->mapping == nullptr) keys_fail_in_test(info);
  }
}

// Compiles one pattern twice, once for texts in single-byte form and once with PCRE2_UTF for UTF-8
// texts. A value below 1, or no key, leaves both fields untouched.
void read_wappush(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_AUTOWAPPUSH_IN, 0) < 1) return;
  // Group 1 is the start of the text or the whitespace before the link, and group 2 is the link up
  // to the next whitespace. No caseless option is given, so the scheme matches in lower case only.
  static const char kPattern[] = "(\\s|^)(https?://[\\S]+)";
  pcre2_code *connector_t::*fields[] = {&connector_t::wap_regexp_in,
                                        &connector_t::wap_regexp_in_utf8};
  const uint32_t options[] = {0, PCRE2_UTF};
  for (int i = 0; i < 2; i++) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // pcre2_code_free accepts null, so a first run needs no test, and a repeated run does not leak
    // the earlier pattern.
    pcre2_code_free(c->*fields[i]);
    c->*fields[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                  options[i], &error, &offset, nullptr);
    if (c->*fields[i] == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      keys_log(info, XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
               KEYS_OP, reinterpret_cast<const char *>(message), (long)offset);
      keys_fail(info);
      // Stops at the first error; the field that failed holds null, and a second pattern is not
      // tried.
      return;
    }
  }
}

void read_msgtype(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (!keys_text(section, info, CONF_CONNECTOR_DEFAULT_MSGTYPE)) return;
  const char *text = vbuf_notnull(info->vbuf);
  if (const Named *m = find_named(kMsgTypes, KEYS_N(kMsgTypes), text, true); m != nullptr) {
    c->default_msgtype = (ozm_msgtype_t)m->value;
    return;
  }
  keys_log(info, XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", KEYS_OP, c->name, text);
  keys_fail_in_test(info);
  // An unknown word falls back to NORMAL instead of keeping the earlier type; a missing key has
  // already returned above and keeps it.
  c->default_msgtype = OZM_MSGTYPE_NORMAL;
}

void read_mail_texts(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (keys_present(section, CONF_CONNECTOR_QUOTEDSUBJECT) &&
      connector_valid_option(info, CONF_CONNECTOR_QUOTEDSUBJECT, CONNECTOR_INOUT_OUT, kSmtp)) {
    keys_text(section, info, CONF_CONNECTOR_QUOTEDSUBJECT);
    // The length must be exactly 2 as vbuf_length counts it. With 1 or 3 the old quotedsubject
    // stays and the creation is failed.
    if (vbuf_length(info->vbuf) == 2) {
      vbuf_set_slice(&c->quotedsubject, slice_from_vbuf(info->vbuf));
    } else {
      keys_log(info, XLOG_ERROR,
               "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n",
               KEYS_OP);
      keys_fail(info);
    }
  }
  if (keys_present(section, CONF_CONNECTOR_SEPARATOR))
    connector_set_vbuf2(section, info, CONF_CONNECTOR_SEPARATOR, CONNECTOR_INOUT_IN, kSmtp,
                        &c->separator);
}

}  // namespace

void connector_keys_text(const conf_section_t *section, creation_t *info) {
  keys_apply_ints(section, info, kInts, KEYS_N(kInts));
  read_lengths(section, info);
  // Comes before read_fragments and read_mapping, which would otherwise test and clear bits that
  // the table sets afterwards.
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  read_fragments(section, info);
  read_mapping(section, info);
  keys_apply_texts(section, info, kTexts, KEYS_N(kTexts));
  keys_apply_options(section, info, kOptions, KEYS_N(kOptions));
  keys_apply_foptions(section, info, kForced, KEYS_N(kForced));
  read_wappush(section, info);
  read_msgtype(section, info);
  read_mail_texts(section, info);
}
