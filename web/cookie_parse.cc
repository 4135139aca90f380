// The cookie parser: a Set-Cookie, Set-Cookie2 or Cookie field value walked byte by byte through
// the states of cookie_parse_state_t, building one pending cookie at a time and handing each
// finished one to the jar.
//
// Attributes the jar does not keep (Expires, HttpOnly, SameSite, Comment, CommentURL, Port) are
// skipped with their value up to the next ";" (an Expires date holds a comma). A name that is no
// attribute names the pending cookie while that has no value yet (after a leading $Version),
// otherwise it finishes that cookie and starts the next one of the same version, so that every
// pair of a Cookie request field is kept.
//
// A malformed text ends the parse with the pending cookie dropped; cookies finished before stay
// in the jar.
#include <strings.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "web/cookie.h"

namespace {

inline bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool same_word(slice_t token, const char *word) {
  size_t n = strlen(word);
  return token.len == n && strncasecmp(token.ptr, word, n) == 0;
}

// What an attribute name does.
enum attribute_kind_e { ATTR_FIELD, ATTR_FLAG, ATTR_SKIP, ATTR_NAME };

struct attribute_s {
  const char *name;
  attribute_kind_e kind;
  cookie_field_t field;  // ATTR_FIELD
  int flag;              // ATTR_FLAG
};

const attribute_s kAttributes[] = {
    {"Domain", ATTR_FIELD, COOKIE_DOMAIN, 0},
    {"Path", ATTR_FIELD, COOKIE_PATH, 0},
    {"Max-Age", ATTR_FIELD, COOKIE_TTL, 0},
    {"Version", ATTR_FIELD, COOKIE_VERSION, 0},
    {"Secure", ATTR_FLAG, COOKIE_INVALID, COOKIE_FLAG_SECURE},
    {"Discard", ATTR_FLAG, COOKIE_INVALID, COOKIE_FLAG_DISCARD},
    {"Expires", ATTR_SKIP, COOKIE_INVALID, 0},
    {"HttpOnly", ATTR_SKIP, COOKIE_INVALID, 0},
    {"SameSite", ATTR_SKIP, COOKIE_INVALID, 0},
    {"Comment", ATTR_SKIP, COOKIE_INVALID, 0},
    {"CommentURL", ATTR_SKIP, COOKIE_INVALID, 0},
    {"Port", ATTR_SKIP, COOKIE_INVALID, 0},
};

const attribute_s *find_attribute(slice_t token) {
  for (const attribute_s &a : kAttributes)
    if (same_word(token, a.name)) return &a;
  return nullptr;
}

// True when the token is "$Version" or a leading part of it.
bool version_token(slice_t token) {
  return token.len > 0 && token.len <= 8 && strncasecmp(token.ptr, "$Version", token.len) == 0;
}

class Parser {
 public:
  Parser(cookiejar_t *jar, slice_t text, slice_t host, slice_t path)
      : jar_(jar), text_(text), host_(host), path_(path) {}
  ~Parser() { cookie_free(pending_); }
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  void run();

 private:
  slice_t token(uint32_t end) const { return slice_t{end - mark_, text_.ptr + mark_}; }

  // The pending cookie goes to the jar when it has a value, else it is dropped.
  void finish() {
    if (pending_ == nullptr) return;
    cookie_t *cookie = pending_;
    pending_ = nullptr;
    if (cookie->value.len > 0)
      cookiejar_add(jar_, cookie, host_, path_);
    else
      cookie_free(cookie);
  }
  void start(slice_t name, int version) {
    finish();
    pending_ = cookie_create();
    pending_->version = version;
    if (name.len > 0) vbuf_set_slice(&pending_->name, name);
  }
  void reject(const char *what) {
    xlog(XLOG_DEBUG, "%s: Bad cookie %s: %.*s\n", "cookieparse", what,
         static_cast<int>(text_.len), text_.ptr);
    cookie_free(pending_);
    pending_ = nullptr;
  }
  // Store the token in the current field; false (the text rejected) when the field refuses it.
  bool store(slice_t value) {
    if (pending_ == nullptr) start(slice_t{0, nullptr}, 0);
    if (cookie_setvalue(pending_, field_, value, host_)) return true;
    reject("string");
    return false;
  }
  void set_flag(int flag) {
    if (pending_ == nullptr) start(slice_t{0, nullptr}, 0);
    pending_->flags |= flag;
  }
  // A name that ends without "=" (before ";" or the end of the text): only the flags count.
  void bare_attribute(slice_t name) {
    const attribute_s *a = find_attribute(name);
    if (a != nullptr && a->kind == ATTR_FLAG) set_flag(a->flag);
  }
  // A name followed by "=" or a blank: the next state.
  cookie_parse_state_t attribute(slice_t name, bool equals) {
    cookie_parse_state_t after_value = equals ? WAIT4VALUE : AFTER_NAME;
    const attribute_s *a = find_attribute(name);
    if (a == nullptr) {
      if (pending_ != nullptr && pending_->value.len == 0)
        vbuf_set_slice(&pending_->name, name);
      else
        start(name, pending_ != nullptr ? pending_->version : 0);
      field_ = COOKIE_VALUE;
      return after_value;
    }
    switch (a->kind) {
      case ATTR_FIELD:
        field_ = a->field;
        return after_value;
      case ATTR_FLAG:
        set_flag(a->flag);
        return WAIT4ATTRIB;
      default:
        return SKIP_ATTRIBVALUE;
    }
  }

  cookiejar_t *jar_;
  slice_t text_, host_, path_;
  cookie_t *pending_ = nullptr;
  cookie_field_t field_ = COOKIE_INVALID;
  uint32_t mark_ = 0;
};

void Parser::run() {
  cookie_parse_state_t state = BEFORE_NAME;
  uint32_t i = 0;
  for (; i < text_.len; ++i) {
    char c = text_.ptr[i];
    switch (state) {
      case BEFORE_NAME:
        finish();
        if (c != ',' && !blank(c)) {
          mark_ = i;
          state = READ_NAME;
        }
        break;
      case READ_NAME:
        if (c == '=' || blank(c)) {
          slice_t name = token(i);
          if (version_token(name)) {
            start(slice_t{0, nullptr}, 0);
            field_ = COOKIE_VERSION;
          } else {
            start(name, 0);
            field_ = COOKIE_VALUE;
          }
          state = c == '=' ? WAIT4VALUE : AFTER_NAME;
        }
        break;
      case AFTER_NAME:
        if (c == ',') {
          state = BEFORE_NAME;
        } else if (c == ';') {
          state = WAIT4ATTRIB;
        } else if (c == '=') {
          state = WAIT4VALUE;
        } else if (!blank(c)) {
          reject("line");
          return;
        }
        break;
      case WAIT4VALUE:
        if (c == ';' || c == ',') {
          reject("line");
          return;
        }
        if (c == '"') {
          mark_ = i + 1;
          state = READ_QUOTEDVALUE;
        } else if (!blank(c)) {
          mark_ = i;
          state = READ_VALUE;
        }
        break;
      case READ_VALUE:
        if (c == ';' || c == ',' || blank(c)) {
          if (!store(token(i))) return;
          state = c == ',' ? BEFORE_NAME : c == ';' ? WAIT4ATTRIB : WAIT4SEMI;
        }
        break;
      case READ_QUOTEDVALUE:
        if (c == '"') {
          if (!store(token(i))) return;
          state = WAIT4SEMI;
        }
        break;
      case WAIT4ATTRIB:
        if (c == ',') {
          state = BEFORE_NAME;
        } else if (!blank(c)) {
          mark_ = c == '$' ? i + 1 : i;
          state = READ_ATTRIBNAME;
        }
        break;
      case WAIT4SEMI:
        if (c == ';') {
          state = WAIT4ATTRIB;
        } else if (c == ',') {
          state = BEFORE_NAME;
        } else if (!blank(c)) {
          reject("line");
          return;
        }
        break;
      case READ_ATTRIBNAME:
        if (c == ';') {
          bare_attribute(token(i));
          state = WAIT4ATTRIB;
        } else if (c == ',') {
          bare_attribute(token(i));
          state = BEFORE_NAME;
        } else if (c == '=' || blank(c)) {
          state = attribute(token(i), c == '=');
        }
        break;
      case SKIP_ATTRIBVALUE:
        if (c == ';') state = WAIT4ATTRIB;
        break;
    }
  }
  switch (state) {
    case READ_VALUE:
      if (!store(token(i))) return;
      finish();
      break;
    case READ_ATTRIBNAME:
      bare_attribute(token(i));
      finish();
      break;
    case BEFORE_NAME:
    case WAIT4ATTRIB:
    case WAIT4SEMI:
    case SKIP_ATTRIBVALUE:
      finish();
      break;
    default:
      break;  // the pending cookie is dropped with the parser
  }
}

}  // namespace

void cookieparse(cookiejar_t *jar, slice_t text, slice_t host, slice_t path) {
  if (jar == nullptr || text.len == 0) return;
  Parser(jar, text, host, path).run();
}
