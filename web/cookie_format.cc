// Formatting a jar: the cookies that match a host and URL, written into the Cookie lines of an
// outgoing request or the Set-Cookie lines of a reply. Version-0 cookies and cookies of a higher
// version go into separate lines, the higher versions first.
#include <string.h>

#include "base/thread/deadline.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "web/cookie.h"
#include "web/httptype.h"
#include "web/rfc822.h"

namespace {

// The cookie's path without surrounding double quotes.
slice_t bare_path(const vbuf_t &path) {
  // The closing quote is looked for only after an opening one was cut, so "/a" in quotes gives /a,
  // while a lone quote leaves an empty path.
  slice_t p = slice_from_vbuf(&path);
  if (p.len > 0 && p.ptr[0] == '"') {
    p = cut_head(p, 1);
    if (p.len > 0 && p.ptr[p.len - 1] == '"') p.len--;
  }
  return p;
}

bool path_matches(const cookie_t *cookie, slice_t url) {
  slice_t path = bare_path(cookie->path);
  // An empty path matches every URL. Otherwise the path must be a byte-for-byte, case-sensitive
  // prefix of url: /a matches /a/b and also /ab. The length test comes first so that memcmp never
  // reads past the end of url.
  return path.len == 0 || (path.len <= url.len && memcmp(path.ptr, url.ptr, path.len) == 0);
}

// Both lists of a jar for one host and URL.
struct Lists {
  Lists() {
    vbuf_init0(&v0);
    vbuf_init0(&v1);
  }
  ~Lists() {
    vbuf_freeptr(&v0);
    vbuf_freeptr(&v1);
  }
  // The destructor frees both buffers, so a copy would free them twice.
  Lists(const Lists &) = delete;
  Lists &operator=(const Lists &) = delete;
  // Expiry is not checked here: a caller that must not send expired cookies runs cookiejar_expire
  // on the jar first, as httptransport_write does.
  void collect(const cookiejar_t *jar, slice_t host, slice_t url, int reply) {
    for (int i = 0; i < pbuf_size(jar->cookies); ++i) {
      auto *cookie = static_cast<const cookie_t *>(pbuf_getat(jar->cookies, i));
      if (cookie != nullptr) cookie_format(cookie, host, url, reply, &v0, &v1);
    }
  }
  vbuf_t v0, v1;
};

void append_line(vbuf_t *out, const char *head, const vbuf_t &list) {
  vbuf_append(out, head);
  vbuf_appendbuf(out, &list);
  vbuf_append2(out, "\r\n", 2);
}

}  // namespace

int cookie_format(const cookie_t *cookie, slice_t host, slice_t url, int reply, vbuf_t *v0list,
                  vbuf_t *v1list) {
  if (cookie == nullptr) return 0;
  if (!cookie_domain_match(slice_from_vbuf(&cookie->domain), host) || !path_matches(cookie, url))
    return 0;
  vbuf_t *list = cookie->version == 0 ? v0list : v1list;
  if (list == nullptr) return 0;
  // The separator goes before every cookie but the first of its list, so a list neither starts nor
  // ends with one.
  if (list->len > 0) vbuf_appendbyte(list, ';');
  vbuf_appendbuf(list, &cookie->name);
  vbuf_appendbyte(list, '=');
  if (!reply) vbuf_appendbyte(list, '"');
  vbuf_appendbuf(list, &cookie->value);
  if (!reply) vbuf_appendbyte(list, '"');
  // A domain that was only defaulted from the request host is not written out.
  if (cookie->flags & COOKIE_FLAG_DOMAIN) {
    vbuf_append(list, reply ? ";Domain=\"" : ";$Domain=\"");
    vbuf_appendbuf(list, &cookie->domain);
    vbuf_appendbyte(list, '"');
  }
  if (reply) {
    vbuf_append(list, ";Version=1");
    if (cookie->flags & COOKIE_FLAG_EXPIRES) {
      // vp is a point in time but Max-Age is a span: vp 1000 at time 940 gives 60. An expiry
      // already passed gives 0, never a negative number.
      long left = static_cast<long>(cookie->vp - get_timing_secs(nullptr));
      vbuf_append_s_i_s(list, ";Max-Age=", left > 0 ? left : 0, "");
    }
  }
  return 1;
}

void cookie_appendformatted(cookiejar_t *jar, const http_request_t *req, vbuf_t *out) {
  if (jar == nullptr || req == nullptr || out == nullptr) return;
  Lists lists;
  lists.collect(jar, slice_from_vbuf(&req->host), slice_from_vbuf(&req->url), 0);
  // The head brings its own semicolon after $Version because the list starts directly with a
  // cookie name.
  if (lists.v1.len > 0) append_line(out, "Cookie: $Version=\"1\";", lists.v1);
  if (lists.v0.len > 0) append_line(out, "Cookie: ", lists.v0);
}

void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *req, vbuf_t *out) {
  if (jar == nullptr || req == nullptr || out == nullptr) return;
  const rfc822_headerfield_t *field = rfc822_findheaderornull(req->headers, "Host");
  if (field == nullptr || field->value.len == 0) return;
  slice_t host = slice_from_vbuf(&field->value);
  // Cookie domains are matched without a port, so example.com:8080 becomes example.com. Only the
  // slice gets shorter; the header field itself stays unchanged.
  if (const void *colon = memchr(host.ptr, ':', host.len))
    host.len = static_cast<uint32_t>(static_cast<const char *>(colon) - host.ptr);
  Lists lists;
  lists.collect(jar, host, slice_from_vbuf(&req->url), 1);
  if (lists.v1.len > 0) append_line(out, "Set-Cookie: ", lists.v1);
  if (lists.v0.len > 0) append_line(out, "Set-Cookie: ", lists.v0);
}
