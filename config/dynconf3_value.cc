// Adding one keyword with its value to the object being built: keyword lookup in the current
// context, environment precedence, and the conversion and check of the value by the keyword's type.
//
// Runs on the building thread only (files are parsed under the configuration lock). Values shown in
// messages have password values and URL user information masked while password hiding is on.
#include <dirent.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/text/numparse.h"
#include "base/net/xssl.h"
#include "config/configreader.h"
#include "config/confmask.h"
#include "config/dynconf3_int.h"
#include "config/ozmstatus.h"

namespace {

// The context of one value being added, for the messages.
struct value_ctx {
  // The message prefix. dc3_add_value starts it as its own name and switches it to
  // "conf_entry_set" before the emptiness check, so the converters log under the second name.
  const char *op;
  std::string keyword;  // as written
  std::string value;    // as written ("" for none)
  // Filled once by shown_value before the first message is written; messages about the value print
  // this and not the raw text.
  std::string shown;    // as logged
};

// The value as it may be logged: never the value of the password keywords nor the masquerading
// key (it turns masqueraded addresses back into real ones); while password hiding is on, neither
// that of any password-like keyword nor URL user information.
std::string shown_value(const std::string &keyword, const std::string &value) {
  if (keyword == "PASSWORD" || keyword == "SSL_PASSWORD" || keyword == "XAUTHPASSWORD" ||
      keyword == "MASQUERADE")
    return "";
  if (conf_hide_passwords() &&
      conf_is_password_keyword(slice_t{static_cast<uint32_t>(keyword.size()), keyword.data()}))
    return "";
  vbuf_t out;
  vbuf_init0(&out);
  conf_mask_secrets(slice_t{static_cast<uint32_t>(value.size()), value.data()}, &out);
  // The string copies the masked bytes, so the buffer can be freed before the return.
  std::string shown(vbuf_tostring(&out));
  vbuf_freeptr(&out);
  return shown;
}

void set_text(conf_value_t *value, const std::string &text) {
  vbuf_set_slice(&value->string_value, slice_t{static_cast<uint32_t>(text.size()), text.data()});
}

// The leading decimal number (after white space and sign); false on overflow. No number gives 0
// with *digits false.
bool leading_integer(const std::string &text, int64_t *out, bool *digits) {
  // Stays 0 when num_parse finds no number, which is what the caller then gets. On overflow *out
  // is left untouched.
  int64_t parsed = 0;
  int rc = num_parse(text.data(), text.size(), 10, INT64_MIN, INT64_MAX, &parsed, nullptr);
  *digits = rc != NUM_NONE;
  if (rc == NUM_RANGE) return false;
  *out = parsed;
  return true;
}

// Keeps two forms of the address: the text as written and the parsed URL. The URL goes into a
// reference counter together with dc3_url_free, its matching release function. Nothing is stored
// in the value when parsing fails.
int convert_address(const value_ctx &ctx, conf_value_t *value) {
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_set_slice(&text, slice_t{static_cast<uint32_t>(ctx.value.size()), ctx.value.data()});
  void *url = dc3_url_create(&text);
  vbuf_freeptr(&text);
  if (url == nullptr) {
    xlog(XLOG_ERROR, "%s: option `%s' has invalid address `%s'\n", ctx.op, ctx.keyword.c_str(),
         ctx.shown.c_str());
    return -1;
  }
  set_text(value, ctx.value);
  value->url_value = refcounter_create(url, dc3_url_free);
  return 0;
}

// An empty value counts as true, so a keyword standing alone switches its option on. Besides that,
// "true" and "false" match in any case and "1" and "0" exactly; "yes" or "01" is refused.
int convert_boolean(const value_ctx &ctx, conf_value_t *value) {
  const std::string &v = ctx.value;
  if (v.empty() || strcasecmp(v.c_str(), "true") == 0 || v == "1") {
    value->long_value = 1;
    return 0;
  }
  if (strcasecmp(v.c_str(), "false") == 0 || v == "0") {
    value->long_value = 0;
    return 0;
  }
  xlog(XLOG_WARNING, "%s: option `%s' has invalid boolean value `%s'\n", ctx.op,
       ctx.keyword.c_str(), ctx.shown.c_str());
  return -1;
}

// Bad text is logged as an error but does not fail: code 0 is stored and the keyword is still
// added.
int convert_charcode(const value_ctx &ctx, conf_value_t *value) {
  int code = charcode_parse(ctx.value.c_str());
  if (code < 0) {
    xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", ctx.op, ctx.keyword.c_str(),
         ctx.shown.c_str());
    code = 0;
  }
  value->long_value = code;
  return 0;
}

int convert_text(const value_ctx &ctx, conf_value_t *value) {
  set_text(value, ctx.value);
  return 0;
}

// Stores the full path, not the text as written, with trailing slashes dropped: "/var/log//"
// becomes "/var/log", while "/" alone stays. The target must exist and open at load time; the
// handle is closed again at once, since only the test matters.
int convert_path(const value_ctx &ctx, conf_value_t *value, conf_type_t type) {
  vbuf_t full;
  vbuf_init0(&full);
  config_full_path(slice_t{static_cast<uint32_t>(ctx.value.size()), ctx.value.data()}, &full);
  std::string path(vbuf_tostring(&full));
  vbuf_freeptr(&full);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Directories are tested with opendir; the two file types share the branch below.
  if (type == CONF_TYPE_DIRECTORY_NAME) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
      xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s' - cannot access this directory\n",
           ctx.op, ctx.keyword.c_str(), ctx.shown.c_str());
      return -1;
    }
    closedir(dir);
  } else {
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
      xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n",
           ctx.op, ctx.keyword.c_str(), path.c_str(), errno);
      return -1;
    }
    fclose(fp);
    // Filled only for executables, and its mode is read only after stat succeeded, by the order of
    // the || operands.
    struct stat st;
    if (type == CONF_TYPE_EXECUTABLE_FILE &&
        (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0)) {
      xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which is not executable\n", ctx.op,
           ctx.keyword.c_str(), path.c_str());
      return -1;
    }
  }
  set_text(value, path);
  return 0;
}

// The number may be followed by other text: "1.5x" gives 1.5. Only a value where strtod consumes
// nothing is refused. The text is kept beside the number, so string_value holds it as written.
int convert_float(const value_ctx &ctx, conf_value_t *value) {
  char *end = nullptr;
  double parsed = strtod(ctx.value.c_str(), &end);
  if (end == ctx.value.c_str()) {
    xlog(XLOG_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", ctx.op,
         ctx.keyword.c_str(), ctx.shown.c_str());
    return -1;
  }
  value->float_value = parsed;
  set_text(value, ctx.value);
  return 0;
}

// Plain, non-negative, TON and NPI values take the leading number, so "10s" gives 10. Non-zero
// integers go through dynconf_parse_key, which also accepts hexadecimal. The limits of each type
// are checked afterwards on the parsed number.
int convert_integer(const value_ctx &ctx, conf_value_t *value, conf_type_t type) {
  int64_t parsed = 0;
  bool digits = false;
  // A key is read whole: a leading number of "0x98548131" would be 0, another daemon's key.
  const bool whole = type == CONF_TYPE_NON_ZERO_INTEGER;
  if (whole ? dynconf_parse_key(ctx.value.data(), ctx.value.size(), &parsed) != 0
            : !leading_integer(ctx.value, &parsed, &digits)) {
    xlog(XLOG_WARNING, "%s: option `%s' has invalid integer value `%s'\n", ctx.op,
         ctx.keyword.c_str(), ctx.shown.c_str());
    return -1;
  }
  if ((type == CONF_TYPE_NON_NEGATIVE_INTEGER && parsed < 0) ||
      (type == CONF_TYPE_NON_ZERO_INTEGER && parsed == 0)) {
    xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", ctx.op,
         ctx.keyword.c_str(), ctx.shown.c_str());
    return -1;
  }
  // TON and NPI must fit one octet: 255 passes, 256 and -1 are refused.
  if ((type == CONF_TYPE_TON || type == CONF_TYPE_NPI) && (parsed < 0 || parsed > 255)) {
    xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n", ctx.op,
         ctx.keyword.c_str(), ctx.shown.c_str(), static_cast<long>(parsed));
    return -1;
  }
  value->long_value = parsed;
  return 0;
}

int convert_loglevel(const value_ctx &ctx, conf_value_t *value) {
  value->long_value = getloglevelfromstr(ctx.value.c_str());
  return 0;
}

// A leading number wins; otherwise the text is looked up as a TCP service name, so "80" and "http"
// can both give 80. Here digits matters: without it a service name would be taken for port 0.
int convert_port(const value_ctx &ctx, conf_value_t *value) {
  int64_t parsed = 0;
  bool digits = false;
  if (leading_integer(ctx.value, &parsed, &digits) && digits) {
    value->long_value = parsed;
    return 0;
  }
  struct servent entry, *found = nullptr;
  // Backs the strings that entry points to, as the reentrant lookup keeps no storage of its own.
  char buf[1024];
  // An unknown service can come back as return code 0 with a null result, so both are tested.
  if (getservbyname_r(ctx.value.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
      found != nullptr) {
    // s_port is in network byte order. Port 80 is held as the bytes 00 50, which a little-endian
    // host would read as 20480 without ntohs.
    value->long_value = ntohs(static_cast<uint16_t>(found->s_port));
    return 0;
  }
  xlog(XLOG_WARNING, "%s: option `%s' has unrecognized port `%s'\n", ctx.op, ctx.keyword.c_str(),
       ctx.shown.c_str());
  return -1;
}

int convert_ssl_version(const value_ctx &ctx, conf_value_t *value) {
  int version = ssl_version_by_name(ctx.value.c_str());
  if (version == 0) {
    xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", ctx.op, ctx.keyword.c_str(),
         ctx.shown.c_str());
    return -1;
  }
  value->long_value = version;
  return 0;
}

// Like convert_charcode, falls back instead of failing: an unknown name or "0" is logged and
// stored as 11, OZM_STATUS_UNKNOWN. Other numbers pass as they are, so "99" is stored as 99.
int convert_status(const value_ctx &ctx, conf_value_t *value) {
  int status = ozm_getstatus(ctx.value.c_str());
  if (status <= 0) {
    xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", ctx.op, ctx.keyword.c_str(),
         ctx.shown.c_str());
    status = 11;
  }
  value->long_value = status;
  return 0;
}

// Picks the converter by the keyword's type. Text and path types fill string_value, addresses and
// floats fill it beside their own field, and the rest fill long_value. A type without a case ends
// in -1, so a new type needs its line here.
int convert(const value_ctx &ctx, conf_type_t type, conf_value_t *value) {
  switch (type) {
    case CONF_TYPE_ADDRESS: return convert_address(ctx, value);
    case CONF_TYPE_BOOLEAN: return convert_boolean(ctx, value);
    case CONF_TYPE_CHARCODE: return convert_charcode(ctx, value);
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME: return convert_text(ctx, value);
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_EXECUTABLE_FILE:
    case CONF_TYPE_FILE_NAME: return convert_path(ctx, value, type);
    case CONF_TYPE_FLOAT: return convert_float(ctx, value);
    case CONF_TYPE_INTEGER:
    case CONF_TYPE_NON_NEGATIVE_INTEGER:
    case CONF_TYPE_NON_ZERO_INTEGER:
    case CONF_TYPE_TON:
    case CONF_TYPE_NPI: return convert_integer(ctx, value, type);
    case CONF_TYPE_LOGLEVEL: return convert_loglevel(ctx, value);
    case CONF_TYPE_PORT: return convert_port(ctx, value);
    case CONF_TYPE_SSL_VERSION: return convert_ssl_version(ctx, value);
    case CONF_TYPE_STATUS: return convert_status(ctx, value);
  }
  return -1;
}

// calloc leaves the fields a converter does not set at zero or null. The caller owns the result
// until it is appended to a section, and must release it with dc3_value_free if conversion fails.
conf_value_t *new_value(int from_env) {
  conf_value_t *value = static_cast<conf_value_t *>(calloc(1, sizeof(conf_value_t)));
  if (value == nullptr) return nullptr;
  value->flags = from_env ? CONF_VALUE_FROM_ENV : 0;
  vbuf_init0(&value->string_value);
  return value;
}

}  // namespace

// Accepts hexadecimal with "0x" and up to 8 digits, or decimal from INT32_MIN to UINT32_MAX, with
// blanks and tabs around it trimmed. "0x98548131" and "2555674929" give the same number. Negative
// input stays negative: "-1" is not turned into 4294967295. A null out only checks the text.
int dynconf_parse_key(const char *text, size_t len, int64_t *out) {
  if (text == nullptr) return -1;
  while (len > 0 && (*text == ' ' || *text == '\t')) {
    text++;
    len--;
  }
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
  int64_t n = 0;
  if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const size_t hex = len - 2;
    // Refuses a sign or other stray character after the prefix, as in "0x-1", before num_parse
    // sees it.
    if (hex > 8 || strspn(text + 2, "0123456789abcdefABCDEF") < hex) return -1;
    if (num_parse(text + 2, hex, 16, 0, UINT32_MAX, &n, nullptr) != NUM_OK) return -1;
  } else if (len == 0 || num_parse(text, len, 10, INT32_MIN, UINT32_MAX, &n, nullptr) != NUM_OK) {
    return -1;
  }
  if (out != nullptr) *out = n;
  return 0;
}

// Returns 0 also when nothing is stored: for a keyword no longer used, and for a file value that
// the environment overrides. -1 means an unknown keyword, a refused value or no memory. A null
// value and an empty one are treated alike.
int dc3_add_value(dynconf3_t *conf, std::string_view keyword, const std::string_view *value,
                  int from_env) {
  if (conf == nullptr) return -1;
  value_ctx ctx;
  ctx.op = "dc3_add_value";
  ctx.keyword.assign(keyword);
  if (value != nullptr) ctx.value.assign(*value);
  ctx.shown = shown_value(ctx.keyword, ctx.value);

  // The lookup depends on the type of the section being read, so a keyword known elsewhere can be
  // unknown here.
  conf_name_t name = dc3_get_name(conf->current_type, keyword);
  if (name == CONF_NO_NAME) {
    // An unknown "keyword" may be a whole mistyped line ("PASSWORD secret").
    vbuf_t shown;
    vbuf_init0(&shown);
    conf_mask_secrets(slice_t{static_cast<uint32_t>(ctx.keyword.size()), ctx.keyword.data()},
                      &shown);
    xlog(XLOG_INFO, "%s: unknown keyword `%s'\n", ctx.op, vbuf_tostring(&shown));
    vbuf_freeptr(&shown);
    return -1;
  }
  const conf_entry_t *entry = dynconf3_get_entry(name);
  if (entry->importance == CONF_UNUSED) {
    xlog(XLOG_INFO,
         "%s: keyword `%s' is no longer used and can safely be removed from the configuration\n",
         ctx.op, ctx.keyword.c_str());
    return 0;
  }
  xlog(XLOG_DEBUG2, "%s: set `%s' (key %d) to `%s'\n", ctx.op, ctx.keyword.c_str(),
       static_cast<int>(name), ctx.shown.c_str());

  // Keywords outside a section belong to the general one.
  conf_section_t *target = conf->current_section != nullptr ? conf->current_section : &conf->general;
  const conf_value_t *first = dc3_first_value(target, name);
  // Looking at the first value is enough to see that the environment came first. Values from the
  // environment skip this test and so can add up. Since it precedes the checks below, an empty or
  // invalid file value raises no complaint when it is overridden.
  if (!from_env && first != nullptr && (first->flags & CONF_VALUE_FROM_ENV) != 0) {
    xlog(XLOG_DEBUG, "%s: Option `%s' already set from the environment\n", ctx.op,
         ctx.keyword.c_str());
    return 0;
  }
  ctx.op = "conf_entry_set";
  // Booleans are let through because empty means true for them, optional strings because empty is
  // a valid text.
  if (ctx.value.empty() && entry->type != CONF_TYPE_BOOLEAN &&
      entry->type != CONF_TYPE_OPTIONAL_STRING) {
    xlog(XLOG_WARNING, "%s: option `%s' cannot be empty\n", ctx.op, ctx.keyword.c_str());
    return -1;
  }
  conf_value_t *stored = new_value(from_env);
  if (stored == nullptr) return -1;
  if (convert(ctx, entry->type, stored) != 0) {
    dc3_value_free(stored);
    return -1;
  }
  // The section takes the value over, so it must not be freed here. A repeated keyword adds a
  // further value and does not replace the earlier one.
  dc3_section_append_value(target, name, stored);
  return 0;
}
