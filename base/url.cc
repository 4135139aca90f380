// Parsing addresses into url_t.
//
// The text is scanned once with a small state machine; user name and password are
// percent-decoded afterwards, so a password may hold "/", "@" or ":" when written as %2F, %40, %3A.
// No log line shows a password: the texts logged here have it replaced by "***".
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/url.h"
#include "base/xmalloc.h"

namespace {

// A scheme that parse strips from the front of a text, with the port used when the text names none
// and the value for url_t.ssl.
struct Scheme {
  const char *prefix;
  const char *port;
  int ssl;
};

const Scheme kSchemes[] = {
    {"http://", "80", 0},
    {"https://", "443", 1},
    {"mysql://", "3306", 0},
};

// What parse is reading: a host, a port, the inside of an IPv6 bracket, the byte right after the
// bracket, or a list split at "|".
enum class State { kStart, kPort, kIpv6, kAfterBracket, kAlternatives };

// Adapter to the free signature of pbuf. An alternative is a heap record from url_create2, so
// url_free releases both its contents and the record.
void free_alternative(void *item) {
  url_free(static_cast<url_t *>(item));
}

// parse calls this at most once per field; a user name or password that is absent keeps its
// vbuf_init0 state.
void set(vbuf_t *v, const std::string &s) {
  vbuf_init(v);
  vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so decoded bytes are not looked at again: "%2541" gives "%41". A "%"
// without two hexadecimal digits after it is copied as it stands.
std::string percent_decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    int hi, lo;
    // The length test comes first so that both digits exist before they are read; for "%41", i + 2
    // is 2 and the size is 3.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexval(s[i + 1])) >= 0 &&
        (lo = hexval(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text with the password of every "user:password@" part replaced by "***".
std::string masked(const std::string &text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Each part between bars is masked on its own, since every alternative may carry its own
    // password.
    size_t end = text.find('|', pos);
    std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t authority = part.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    // The user part ends at the last "@" before the path, so that a password holding a bare "@"
    // is hidden whole.
    size_t slash = part.find('/', authority);
    size_t at = part.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= authority) {
      size_t colon = part.find(':', authority);
      // A colon after the "@" belongs to the port, so "u@h:80" stays unchanged.
      if (colon != std::string::npos && colon < at) part.replace(colon + 1, at - colon - 1, "***");
    }
    out += part;
    if (end == std::string::npos) break;
    out += '|';
    pos = end + 1;
  }
  return out;
}

// Strips the scheme, cuts off the user part, then walks the rest byte by byte and stores the
// fields at the end. Returns false for an unclosed "[" or when "]" is followed by something other
// than "/" or ":". The record may be partly filled by then; url_init's caller still has to release
// it.
bool parse(url_t *url, const std::string &full) {
  std::string rest = full;
  const char *defport = "";
  for (const Scheme &s : kSchemes) {
    size_t n = strlen(s.prefix);
    if (rest.compare(0, n, s.prefix) == 0) {
      rest.erase(0, n);
      defport = s.port;
      url->ssl = s.ssl;
      break;
    }
  }
  set(&url->url, rest);

  State state = State::kStart;
  size_t seg = 0;
  std::string pending, host, port, user, password, path;
  bool have_path = false;
  // The text from seg up to, but not including, i. Each delimiter moves seg to the byte behind it.
  auto segment = [&](size_t i) { return rest.substr(seg, i - seg); };
  auto add_alternative = [&](const std::string &text) {
    // The segment holds no "|", so this nested parse finds no alternatives of its own. Empty or
    // unusable segments yield null and are dropped.
    url_t *alt = url_create2(slice_t{static_cast<uint32_t>(text.size()), text.data()});
    if (alt) pbuf_append(&url->alternatives, alt);
  };

  size_t i = 0;
  // The user part ends at the last "@" before the path or the alternatives, so that a password
  // may hold a bare "@" or ":" as well.
  size_t limit = rest.find_first_of("/|");
  size_t at = rest.rfind('@', limit);
  if (at != std::string::npos && (limit == std::string::npos || at < limit)) {
    std::string userinfo = rest.substr(0, at);
    // The first colon splits the user part, so later colons stay in the password: "u:a:b" gives
    // user "u" and password "a:b".
    size_t colon = userinfo.find(':');
    user = userinfo.substr(0, colon);
    if (colon != std::string::npos) password = userinfo.substr(colon + 1);
    seg = i = at + 1;
  }
  for (; i < rest.size() && !have_path; i++) {
    char c = rest[i];
    switch (state) {
      case State::kStart:
        if (c == '/') {
          host = segment(i);
          have_path = true;
        } else if (c == ':') {
          // The host is held back in pending until the end of the port is found. For "db:3307/x"
          // pending is "db", and the "/" at index 7 then closes the port "3307".
          pending = segment(i);
          state = State::kPort;
          seg = i + 1;
        } else if (c == '@') {
          user = segment(i);
          seg = i + 1;
        } else if (c == '[') {
          state = State::kIpv6;
          seg = i + 1;
        } else if (c == '|') {
          state = State::kAlternatives;
          seg = i + 1;
        }
        break;
      case State::kPort:
        if (c == '/') {
          host = pending;
          port = segment(i);
          have_path = true;
        } else if (c == '@') {
          user = pending;
          password = segment(i);
          state = State::kStart;
          seg = i + 1;
        }
        break;
      case State::kIpv6:
        if (c == ']') {
          pending = segment(i);
          state = State::kAfterBracket;
        }
        break;
      case State::kAfterBracket:
        if (c == '/') {
          host = pending;
          have_path = true;
          break;
        }
        if (c != ':') return false;
        state = State::kPort;
        seg = i + 1;
        break;
      // A "/" has no meaning here, because each alternative keeps its own scheme and path for its
      // own parse.
      case State::kAlternatives:
        if (c == '|') {
          add_alternative(segment(i));
          seg = i + 1;
        }
        break;
    }
  }
  if (have_path) {
    // The loop increments i once more after the "/" was seen, so i - 1 is the slash and the path
    // keeps it.
    path = rest.substr(i - 1);
  } else {
    // The text ended without a path, so the last segment is still open and the state tells what it
    // is.
    std::string last = segment(rest.size());
    switch (state) {
      case State::kStart: host = last; break;
      case State::kPort:
        host = pending;
        port = last;
        break;
      case State::kIpv6: return false;  // no closing bracket
      case State::kAfterBracket: host = pending; break;
      case State::kAlternatives:
        // "RR" counts as the flag only in the last segment: "|a|b|RR" gives two alternatives and
        // round robin.
        if (last == "RR")
          url->flags |= URL_FLAG_ROUNDROBIN;
        else if (!last.empty())
          add_alternative(last);
        break;
    }
  }
  if (port.empty()) port = defport;
  if (path.empty()) path.push_back('/');
  url_t *first = static_cast<url_t *>(pbuf_getat(&url->alternatives, 0));
  // A record with alternatives takes host and port from the first one; path, ssl and user
  // information are not copied from it.
  if (first) {
    host = vbuf_notnull(&first->host);
    port = vbuf_notnull(&first->port);
  }
  set(&url->host, host);
  set(&url->port, port);
  set(&url->path, path);
  // Decoding comes after splitting, so an escaped "@" or ":" cannot act as a delimiter.
  if (!user.empty()) set(&url->username, percent_decode(user));
  if (!password.empty()) set(&url->password, percent_decode(password));
  return true;
}

}  // namespace

// Every field, the list and the lock are set up before the first check of the text, which is what
// lets url_destroy work on a record whose parse failed.
bool url_init(url_t *url, slice_t text) {
  if (!url) return false;
  memset(url, 0, sizeof *url);
  url->blocked_for = URL_BLOCK_MIN;
  mutex_init(&url->lock);
  pbuf_init(&url->alternatives, 0, 0, free_alternative);
  vbuf_t *fields[] = {&url->url,  &url->host,     &url->port,
                      &url->path, &url->username, &url->password};
  for (vbuf_t *v : fields) vbuf_init0(v);
  if (text.len == 0 || !text.ptr) return false;
  std::string full(text.ptr, text.len);
  xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", "url_init", masked(full).c_str());
  if (!parse(url, full)) return false;
  // Tells the log only whether a password was found.
  const char *pw = vbuf_length(&url->password) ? "***" : "";
  int nalt = pbuf_size(&url->alternatives);
  if (nalt)
    xlog(XLOG_DEBUG2,
         "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d alternatives\n",
         "url_init", vbuf_notnull(&url->host), vbuf_notnull(&url->port),
         vbuf_notnull(&url->username), pw, vbuf_notnull(&url->path), nalt);
  else
    xlog(XLOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n",
         "url_init", vbuf_notnull(&url->host), vbuf_notnull(&url->port),
         vbuf_notnull(&url->username), pw, vbuf_notnull(&url->path));
  return true;
}

url_t *url_create2(slice_t text) {
  url_t *url = static_cast<url_t *>(log_malloc(sizeof(url_t), "url_create2"));
  if (url_init(url, text)) return url;
  // Releases whatever a failed parse had already stored, along with the record.
  url_free(url);
  return nullptr;
}

url_t *url_create(const char *text) {
  return text ? url_create2(slice_from_str(text)) : nullptr;
}

url_t *url_create_from_vbuf(const vbuf_t *text) {
  return url_create2(slice_from_vbuf(text));
}

// Leaves the record's own memory alone, so it suits embedded records; url_free is for those from
// url_create2. No other thread may still be using the record.
void url_destroy(url_t *url) {
  if (!url) return;
  vbuf_t *fields[] = {&url->url,  &url->host,     &url->port,
                      &url->path, &url->username, &url->password};
  for (vbuf_t *v : fields) vbuf_freeptr(v);
  pbuf_destroy(&url->alternatives);
  mutex_destroy(&url->lock);
}

void url_free(url_t *url) {
  if (!url) return;
  url_destroy(url);
  free(url);
}

void url_free_ptr(url_t **urlp) {
  if (!urlp) return;
  url_free(*urlp);
  *urlp = nullptr;
}

void url_print_safe(const url_t *url, vbuf_t *out) {
  if (!url || !out) return;
  if (url->ssl) vbuf_append(out, "https://");
  const char *host = vbuf_notnull(&url->host);
  // parse removed the brackets of an IPv6 host, and a colon in the host shows they are needed
  // again: "::1" with port 80 prints as "[::1]:80".
  bool bracket = strchr(host, ':') != nullptr;
  if (bracket) vbuf_appendbyte(out, '[');
  vbuf_append(out, host);
  if (bracket) vbuf_appendbyte(out, ']');
  if (vbuf_length(&url->port)) {
    vbuf_appendbyte(out, ':');
    vbuf_appendbuf(out, &url->port);
  }
  vbuf_appendbuf(out, &url->path);
}
