// Parsing addresses into url_t, and hiding their user information in texts bound for a log.
//
// An address is split in three steps: the scheme prefix, the user information (find_userinfo),
// then host, port and path or the list of alternatives. find_userinfo is the one place that
// decides where a password ends; url_mask_userinfo asks it too, so a log line hides exactly what
// the parser stores as user name and password. User name and password are percent-decoded after
// the split, so any character may also be written %XX.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/url.h"
#include "base/containers/xmalloc.h"

namespace {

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

void free_alternative(void *item) {
  url_free(static_cast<url_t *>(item));
}

void set(vbuf_t *v, std::string_view s) {
  vbuf_init(v);
  vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 &&
        (lo = hex_value(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr size_t npos = std::string_view::npos;

// The scheme prefix of text (null when there is none known).
const Scheme *scheme_of(std::string_view text) {
  for (const Scheme &s : kSchemes)
    if (text.compare(0, strlen(s.prefix), s.prefix) == 0) return &s;
  return nullptr;
}

struct Userinfo {
  size_t at = npos;     // the "@" that ends the user information; npos when there is none
  size_t colon = npos;  // the ":" before the password; npos when there is no password
};

// The user information of one address (scheme prefix removed). This is the only place that
// decides where it ends: the parser and the log masking both ask here, so what is stored as a
// password is exactly what is hidden.
//
// A user name holds no ":", "/" or "|". When a ":" comes before the first "/" or "|", the text up
// to the last "@" is "user:password", so a password may hold bare "/", "|", "@" and ":" (the host
// holds none of them). That last "@" is looked for before the query of the path (the first "?"
// after a "/"), where an "@" is common ("?to=a@b"); a password holding "/" and then "?" must
// write one of them percent-encoded. Without such a ":" the text is "user@" at most, ended by the
// last "@" before the first "/" or "|". A text that begins with "[" (an IPv6 host) or with "|"
// (alternatives) has no user information of its own.
Userinfo find_userinfo(std::string_view t) {
  Userinfo u;
  if (t.empty() || t[0] == '[') return u;
  size_t stop = t.find_first_of("/|");
  size_t colon = t.find(':');
  if (colon != npos && colon < stop) {
    size_t slash = t.find('/');
    size_t query = slash != npos ? t.find('?', slash) : npos;
    u.at = t.rfind('@', query == npos ? npos : query - 1);
    if (u.at != npos && colon < u.at) u.colon = colon;
  } else if (stop != 0) {
    u.at = t.rfind('@', stop == npos ? npos : stop - 1);
  }
  return u;
}

// Where alternatives begin in the text after the user information: a "|" before any ":", "/"
// or "[" (a "|" in a port or a path is part of it). npos when the text is a single address.
size_t alternatives_start(std::string_view t) {
  size_t p = t.find_first_of("/:[|");
  return p != npos && t[p] == '|' ? p : npos;
}

std::string masked(std::string_view text, int *hidden);

// A list of alternatives ("a|b|RR"), each masked as a text of its own.
void mask_alternatives(std::string_view list, std::string &out, int *hidden) {
  for (;;) {
    size_t bar = list.find('|');
    out += masked(list.substr(0, bar), hidden);
    if (bar == npos) return;
    out += '|';
    list.remove_prefix(bar + 1);
  }
}

// The text with every user information ("user", "user:password") replaced by "***", found the
// way parse finds it; *hidden counts the replacements.
std::string masked(std::string_view text, int *hidden) {
  std::string out;
  if (const Scheme *s = scheme_of(text)) {
    out += s->prefix;
    text.remove_prefix(strlen(s->prefix));
  }
  Userinfo u = find_userinfo(text);
  if (u.at != npos) {
    out += "***";
    out += '@';
    text.remove_prefix(u.at + 1);
    (*hidden)++;
  }
  size_t alt = alternatives_start(text);
  if (alt == npos) {
    out += text;
    return out;
  }
  out += text.substr(0, alt + 1);
  mask_alternatives(text.substr(alt + 1), out, hidden);
  return out;
}

// "host[:port][/path]" or "[v6][:port][/path]" into its fields; false for an unusable IPv6 form.
bool parse_hostport(std::string_view t, std::string &host, std::string &port, std::string &path) {
  size_t p = t.find_first_of("/:[");
  if (p != npos && t[p] == '[') {
    size_t close = t.find(']', p);
    if (close == npos) return false;  // no closing bracket
    host = t.substr(p + 1, close - p - 1);
    t.remove_prefix(close + 1);
    if (t.empty()) return true;
    if (t[0] == '/') {
      path = t;
      return true;
    }
    if (t[0] != ':') return false;
    size_t slash = t.find('/');
    port = t.substr(1, slash == npos ? npos : slash - 1);
    if (slash != npos) path = t.substr(slash);
    return true;
  }
  host = t.substr(0, p);
  if (p == npos) return true;
  if (t[p] == ':') {
    size_t slash = t.find('/', p);
    port = t.substr(p + 1, slash == npos ? npos : slash - p - 1);
    p = slash;
  }
  if (p != npos) path = t.substr(p);
  return true;
}

bool parse(url_t *url, std::string_view rest) {
  const char *defport = "";
  if (const Scheme *s = scheme_of(rest)) {
    rest.remove_prefix(strlen(s->prefix));
    defport = s->port;
    url->ssl = s->ssl;
  }
  set(&url->url, rest);

  std::string host, port, path;
  std::string_view user, password;
  Userinfo u = find_userinfo(rest);
  if (u.at != npos) {
    user = rest.substr(0, std::min(u.colon, u.at));
    if (u.colon != npos) password = rest.substr(u.colon + 1, u.at - u.colon - 1);
    rest.remove_prefix(u.at + 1);
  }
  size_t alt = alternatives_start(rest);
  if (alt == npos) {
    if (!parse_hostport(rest, host, port, path)) return false;
  } else {
    // Each "|" ends an alternative parsed as an address of its own; a last "RR" asks for round
    // robin.
    std::string_view list = rest.substr(alt + 1);
    for (;;) {
      size_t bar = list.find('|');
      std::string_view item = list.substr(0, bar);
      if (bar == npos && item == "RR") {
        url->flags |= URL_FLAG_ROUNDROBIN;
      } else if (url_t *a = url_create2(slice_t{static_cast<uint32_t>(item.size()), item.data()})) {
        pbuf_append(&url->alternatives, a);
      }
      if (bar == npos) break;
      list.remove_prefix(bar + 1);
    }
  }
  if (port.empty()) port = defport;
  if (path.empty()) path.push_back('/');
  url_t *first = static_cast<url_t *>(pbuf_getat(&url->alternatives, 0));
  if (first) {
    host = vbuf_notnull(&first->host);
    port = vbuf_notnull(&first->port);
  }
  set(&url->host, host);
  set(&url->port, port);
  set(&url->path, path);
  if (!user.empty()) set(&url->username, percent_decode(user));
  if (!password.empty()) set(&url->password, percent_decode(password));
  return true;
}

}  // namespace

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
  int hidden = 0;
  if (xlog_level_passes(XLOG_DEBUG)) {
    // The query may carry a password of its own: the line shows the address up to it.
    std::string shown = masked(full, &hidden);
    if (size_t q = shown.find('?'); q != npos) shown.replace(q, npos, "?...");
    xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", "url_init", shown.c_str());
  }
  if (!parse(url, full)) return false;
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
  url_free(url);
  return nullptr;
}

url_t *url_create(const char *text) {
  return text ? url_create2(slice_from_str(text)) : nullptr;
}

url_t *url_create_from_vbuf(const vbuf_t *text) {
  return url_create2(slice_from_vbuf(text));
}

url_t *url_dup(const url_t *url) {
  if (!url) return nullptr;
  url_t *copy = static_cast<url_t *>(log_malloc(sizeof(url_t), "url_dup"));
  url_init(copy, slice_t{0, nullptr});  // an empty record with its lock and alternatives list
  copy->ssl = url->ssl;
  copy->flags = url->flags;
  copy->next_alternative = url->next_alternative;
  const vbuf_t *from[] = {&url->url,  &url->host,     &url->port,
                          &url->path, &url->username, &url->password};
  vbuf_t *to[] = {&copy->url,  &copy->host,     &copy->port,
                  &copy->path, &copy->username, &copy->password};
  for (size_t i = 0; i < sizeof from / sizeof from[0]; i++) vbuf_appendbuf(to[i], from[i]);
  for (int i = 0; i < pbuf_size(&url->alternatives); i++)
    pbuf_append(&copy->alternatives,
                url_dup(static_cast<const url_t *>(pbuf_getat(&url->alternatives, i))));
  return copy;
}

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

int url_mask_userinfo(slice_t text, vbuf_t *out) {
  if (!out) return 0;
  int hidden = 0;
  std::string shown =
      masked(std::string_view(text.ptr ? text.ptr : "", text.ptr ? text.len : 0), &hidden);
  vbuf_append2(out, shown.data(), static_cast<int>(shown.size()));
  return hidden;
}

void url_print_safe(const url_t *url, vbuf_t *out) {
  if (!url || !out) return;
  if (url->ssl) vbuf_append(out, "https://");
  const char *host = vbuf_notnull(&url->host);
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
