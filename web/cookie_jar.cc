// The cookie jar: cookie records, storing one attribute value, the RFC 2109 domain rules, adding
// with the request's defaults (a cookie already held for the same domain, path and name is
// updated in place), and expiry on the monotonic clock.
//
// Beside the list, a jar of more than a few cookies keeps the set of domain, path and name keys it
// holds: a new key is appended without walking the list, so a 64 KiB Cookie field of distinct pairs costs linear
// time. Only a key in the set is looked up in the list; a key left behind by a cookie taken out
// some other way costs one walk, never a wrong update.
#include <limits.h>
#include <string.h>

#include <string>
#include <unordered_set>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/containers/xmalloc.h"
#include "web/cookie.h"

namespace {

// A decimal number with an optional sign, clamped to +/- INT_MAX; 0 when there are no digits.
long cookie_number(slice_t text) {
  uint32_t i = 0;
  bool negative = false;
  if (i < text.len && (text.ptr[i] == '-' || text.ptr[i] == '+')) negative = text.ptr[i++] == '-';
  long value = 0;
  for (; i < text.len && text.ptr[i] >= '0' && text.ptr[i] <= '9'; ++i)
    if (value < INT_MAX) value = value * 10 + (text.ptr[i] - '0');
  if (value > INT_MAX) value = INT_MAX;
  return negative ? -value : value;
}

bool ends_with(slice_t s, slice_t tail) {
  return s.len >= tail.len && memcmp(s.ptr + s.len - tail.len, tail.ptr, tail.len) == 0;
}

const char *field_name(cookie_field_t field) {
  static const char *const names[] = {"invalid", "name", "value", "domain", "path", "ttl", "version"};
  return field >= COOKIE_INVALID && field <= COOKIE_VERSION ? names[field] : "unknown";
}

using KeySet = std::unordered_set<std::string>;

// Jars of a few cookies are walked; the key set is made once a jar holds this many.
constexpr int kKeySetFrom = 8;

std::string cookie_key(const cookie_t *cookie) {
  std::string key(cookie->domain.ptr, cookie->domain.len);
  key.push_back('\0');
  key.append(cookie->path.ptr, cookie->path.len);
  key.push_back('\0');
  key.append(cookie->name.ptr, cookie->name.len);
  return key;
}

// The key set, made from the cookies held when the jar has grown to kKeySetFrom; null before.
KeySet *keys_of(cookiejar_t *jar) {
  if (jar->keys == nullptr && pbuf_size(jar->cookies) >= kKeySetFrom) {
    auto *keys = new KeySet();
    for (int i = 0; i < pbuf_size(jar->cookies); ++i)
      if (auto *c = static_cast<const cookie_t *>(pbuf_getat(jar->cookies, i)))
        keys->insert(cookie_key(c));
    jar->keys = keys;
  }
  return static_cast<KeySet *>(jar->keys);
}

}  // namespace

cookie_t *cookie_create(void) {
  auto *cookie = static_cast<cookie_t *>(log_calloc(1, sizeof(cookie_t), "cookie_create"));
  vbuf_init0(&cookie->name);
  vbuf_init0(&cookie->value);
  vbuf_init0(&cookie->domain);
  vbuf_init0(&cookie->path);
  return cookie;
}

void cookie_free(void *item) {
  auto *cookie = static_cast<cookie_t *>(item);
  if (cookie == nullptr) return;
  if (thread_loglevel >= XLOG_DEBUG)
    xlog(XLOG_DEBUG, "%s: %s=%s\n", "cookie_free", vbuf_notnull(&cookie->name),
         vbuf_notnull(&cookie->value));
  vbuf_freeptr(&cookie->name);
  vbuf_freeptr(&cookie->value);
  vbuf_freeptr(&cookie->domain);
  vbuf_freeptr(&cookie->path);
  zrt_free(cookie);
}

cookiejar_t *cookiejar_create(void) {
  auto *jar = static_cast<cookiejar_t *>(log_calloc(1, sizeof(cookiejar_t), "cookiejar_create"));
  jar->cookies = pbuf_create(4, 0, cookie_free);
  return jar;
}

void cookiejar_free(cookiejar_t *jar) {
  if (jar == nullptr) return;
  pbuf_free(jar->cookies);
  delete static_cast<KeySet *>(jar->keys);
  zrt_free(jar);
}

// A domain without a leading dot (a request host kept as the domain) matches only itself: a host
// that merely ends with it ("badexample.com" for "example.com") is another site.
int cookie_domain_match(slice_t domain, slice_t host) {
  if (domain.len == 0) return 0;
  if (slice_equal(domain, host)) return 1;
  if (domain.ptr[0] != '.' || host.len <= domain.len || !ends_with(host, domain)) return 0;
  return memchr(host.ptr, '.', host.len - domain.len) == nullptr;
}

int cookie_domainok(slice_t domain, slice_t host) {
  return domain.len >= 2 && domain.ptr[0] == '.' && memchr(domain.ptr + 1, '.', domain.len - 1) &&
         cookie_domain_match(domain, host);
}

int cookie_setvalue(cookie_t *cookie, cookie_field_t field, slice_t value, slice_t host) {
  if (cookie == nullptr) return 0;
  switch (field) {
    case COOKIE_NAME:
      vbuf_set_slice(&cookie->name, value);
      return 1;
    case COOKIE_VALUE:
      vbuf_set_slice(&cookie->value, value);
      return 1;
    case COOKIE_PATH:
      vbuf_set_slice(&cookie->path, value);
      return 1;
    case COOKIE_DOMAIN:
      if (!cookie_domainok(value, host)) {
        xlog(XLOG_DEBUG, "%s: Invalid domain %.*s for cookie %s from host %.*s\n",
             "cookie_setvalue", static_cast<int>(value.len), value.ptr,
             vbuf_notnull(&cookie->name), static_cast<int>(host.len), host.ptr);
        return 0;
      }
      vbuf_set_slice(&cookie->domain, value);
      return 1;
    case COOKIE_TTL: {
      long ttl = cookie_number(value);
      cookie->vp = get_timing_secs(nullptr) + (ttl > 0 ? ttl : 0);
      cookie->flags |= COOKIE_FLAG_EXPIRES;
      return 1;
    }
    case COOKIE_VERSION: {
      long version = cookie_number(value);
      cookie->version = version > 0 ? static_cast<int>(version) : 0;
      return 1;
    }
    default:
      xlog(XLOG_DEBUG, "%s: no field for value %.*s (%s)\n", "cookie_setvalue",
           static_cast<int>(value.len), value.ptr, field_name(field));
      return 0;
  }
}

int cookiecmp(const cookie_t *a, const cookie_t *b) {
  if (vbuf_compare(&a->domain, &b->domain) != 0) return 1;
  if (vbuf_compare(&a->path, &b->path) != 0) return 1;
  return vbuf_compare(&a->name, &b->name) != 0;
}

void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, slice_t host, slice_t path) {
  if (cookie == nullptr) return;
  if (jar == nullptr || cookie->name.len == 0 || cookie->value.len == 0) {
    cookie_free(cookie);
    return;
  }
  if (cookie->domain.len > 0)
    cookie->flags |= COOKIE_FLAG_DOMAIN;
  else
    vbuf_set_slice(&cookie->domain, host);
  if (cookie->path.len == 0 && path.len > 0) {
    // The directory of the request path (the query is not part of it).
    const char *query = static_cast<const char *>(memchr(path.ptr, '?', path.len));
    uint32_t len = query ? static_cast<uint32_t>(query - path.ptr) : path.len;
    const char *slash = static_cast<const char *>(memrchr(path.ptr, '/', len));
    if (slash != nullptr) len = static_cast<uint32_t>(slash - path.ptr) + 1;
    vbuf_set_slice(&cookie->path, slice_t{len, path.ptr});
  }
  xlog(XLOG_DEBUG, "%s: %s=%s domain %s path %s\n", "cookiejar_add", vbuf_notnull(&cookie->name),
       vbuf_notnull(&cookie->value), vbuf_notnull(&cookie->domain), vbuf_notnull(&cookie->path));
  KeySet *keys = keys_of(jar);
  if (keys != nullptr && keys->insert(cookie_key(cookie)).second) {
    pbuf_append(jar->cookies, cookie);
    return;
  }
  for (int i = 0; i < pbuf_size(jar->cookies); ++i) {
    auto *old = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i));
    if (old == nullptr || cookiecmp(old, cookie) != 0) continue;
    xlog(XLOG_DEBUG, "%s: Updating old cookie.\n", "cookiejar_add");
    vbuf_set_slice(&old->value, slice_from_vbuf(&cookie->value));
    if (cookie->flags & COOKIE_FLAG_EXPIRES) {
      old->vp = cookie->vp;
      old->flags |= COOKIE_FLAG_EXPIRES;
    }
    cookie_free(cookie);
    return;
  }
  pbuf_append(jar->cookies, cookie);
}

int cookie_isexpired(const cookie_t *cookie) {
  return cookie != nullptr && (cookie->flags & COOKIE_FLAG_EXPIRES) &&
         get_timing_secs(nullptr) >= cookie->vp;
}

void cookiejar_expire(cookiejar_t *jar) {
  if (jar == nullptr) return;
  pbuf_removebyfunc(
      jar->cookies,
      [](void *item, const void *arg) {
        auto *cookie = static_cast<cookie_t *>(item);
        if (!cookie_isexpired(cookie)) return 0;
        if (arg != nullptr) static_cast<KeySet *>(const_cast<void *>(arg))->erase(cookie_key(cookie));
        return 1;
      },
      jar->keys);
}

void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie) {
  if (jar == nullptr || cookie == nullptr) return;
  if (pbuf_remove2(jar->cookies, cookie, PBUF_NOFREE) > 0 && jar->keys != nullptr)
    static_cast<KeySet *>(jar->keys)->erase(cookie_key(cookie));
}
