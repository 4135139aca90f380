// Password forms of accounts: plain text, the unsalted MD5 digest ("md5:"), and crypt(3) texts.
//
// The first two exist only because the USERS file and the `password`/`md5password` columns are
// stored that way; nothing here stores a password. Every comparison runs in constant time over
// the stored length, and no password, digest or crypt text is ever logged.
#include <crypt.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/digest/digest.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/vbuftype.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"

namespace {

bool same_bytes(const char *a, size_t alen, const char *b, size_t blen) {
  if (alen != blen) return false;
  if (alen == 0) return true;
  return CRYPTO_memcmp(a, b, alen) == 0;
}

}  // namespace

int accessuser_crypt_matches(const char *fn, const char *name, const char *user, slice_t given,
                             const vbuf_t *stored) {
  std::string password(given.ptr != nullptr ? given.ptr : "", given.len);
  auto data = std::make_unique<struct crypt_data>();
  memset(data.get(), 0, sizeof(struct crypt_data));
  errno = 0;
  const char *out = crypt_r(password.c_str(), vbuf_notnull(stored), data.get());
  explicit_bzero(password.data(), password.size());
  if (out == nullptr || out[0] == '*') {
    xlog(XLOG_INFO, "%s: %s crypt(3) failed for user %s (errno %d)\n", fn, name, user, errno);
    explicit_bzero(data.get(), sizeof(struct crypt_data));
    return 0;
  }
  const bool ok = same_bytes(out, strlen(out), vbuf_notnull(stored), vbuf_length(stored));
  explicit_bzero(data.get(), sizeof(struct crypt_data));
  return ok ? 1 : 0;
}

int accessuser_md5_matches(slice_t given, const vbuf_t *stored) {
  if (vbuf_length(stored) != 32) return 0;
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(given.ptr != nullptr ? given.ptr : ""),
            given.len);
  unsigned char hash[MD5_DIGEST_LEN];
  MD5Final(hash, &ctx);
  static const char hex[] = "0123456789ABCDEF";
  char want[32];
  for (int i = 0; i < MD5_DIGEST_LEN; i++) {
    want[2 * i] = hex[hash[i] >> 4];
    want[2 * i + 1] = hex[hash[i] & 0xf];
  }
  // The stored digest in upper case, so the compare itself is of equal bytes.
  char have[32];
  const char *s = vbuf_notnull(stored);
  for (int i = 0; i < 32; i++) have[i] = (s[i] >= 'a' && s[i] <= 'f') ? s[i] - 'a' + 'A' : s[i];
  const bool ok = CRYPTO_memcmp(want, have, 32) == 0;
  explicit_bzero(hash, sizeof hash);
  explicit_bzero(want, sizeof want);
  explicit_bzero(&ctx, sizeof ctx);
  return ok ? 1 : 0;
}

int accessuser_valid_password(const char *name, const accessuser_t *au, slice_t given) {
  const char *fn = "accessuser_valid_password";
  if (vbuf_length(&au->crypt_password) > 0) {
    if (accessuser_crypt_matches(fn, name, au->user, given, &au->crypt_password)) return 1;
    xlog(XLOG_DEBUG, "%s: %s User %s incorrect crypt_password\n", fn, name, au->user);
    return 0;
  }
  if (au->flags & ACCESSUSER_FLAG_MD5) {
    if (accessuser_md5_matches(given, &au->password)) return 1;
    xlog(XLOG_DEBUG, "%s: %s User %s incorrect md5password\n", fn, name, au->user);
    return 0;
  }
  if (same_bytes(given.ptr, given.len, vbuf_notnull(&au->password), vbuf_length(&au->password)))
    return 1;
  xlog(XLOG_DEBUG, "%s: %s User %s incorrect password\n", fn, name, au->user);
  return 0;
}

int accessuser_crypt_form_ok(const vbuf_t *text) {
  const char *s = vbuf_notnull(text);
  if (s[0] != '$') return 0;
  int dollars = 0;
  for (const char *p = s + 1; *p != '\0'; p++) dollars += *p == '$';
  return dollars >= 2 ? 1 : 0;
}

int accessuser_plain_matches(slice_t given, const vbuf_t *stored) {
  return same_bytes(given.ptr, given.len, vbuf_notnull(stored), vbuf_length(stored)) ? 1 : 0;
}

int accessuser_check_password(const char *name, accessuser_t *au, slice_t given) {
  // A snapshot of the password fields: a re-read may replace them meanwhile, and crypt(3) does
  // not run under the account's lock.
  vbuf_t user;
  accessuser_t copy;
  memset(&copy, 0, sizeof copy);
  vbuf_init0(&user);
  vbuf_init0(&copy.password);
  vbuf_init0(&copy.crypt_password);
  {
    mutex_lock(&au->lock);
    vbuf_appendbuf(&user, &au->username_buf);
    vbuf_appendbuf(&copy.password, &au->password);
    vbuf_appendbuf(&copy.crypt_password, &au->crypt_password);
    copy.flags = au->flags;
    mutex_unlock(&au->lock);
  }
  copy.user = vbuf_notnull(&user);
  const int ok = accessuser_valid_password(name, &copy, given);
  if (copy.password.ptr != nullptr) explicit_bzero(copy.password.ptr, vbuf_length(&copy.password));
  vbuf_freeptr(&copy.password);
  vbuf_freeptr(&copy.crypt_password);
  vbuf_freeptr(&user);
  return ok;
}
