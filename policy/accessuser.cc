// The account record: creation with its password form, freeing what it owns, and the charging
// copy (userinfo_t).
#include <stdlib.h>
#include <strings.h>

#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "base/vbuftype.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"

namespace {

// The texts an account owns, for initialising and freeing them alike.
template <typename F>
void each_text(accessuser_t *au, F f) {
  vbuf_t *texts[] = {&au->password,     &au->clientconfig,   &au->route,
                     &au->routedlr,     &au->routesat,       &au->forcesourceaddr,
                     &au->cert_fp,      &au->crypt_password, &au->throttleName,
                     &au->client,       &au->username_buf};
  for (vbuf_t *t : texts) f(t);
}

}  // namespace

accessuser_t *accessuser_create(const vbuf_t *username, const slice_t password, int perms) {
  auto *au = static_cast<accessuser_t *>(log_calloc(1, sizeof(accessuser_t), "accessuser_create"));
  each_text(au, [](vbuf_t *t) { vbuf_init0(t); });
  if (username != nullptr) vbuf_appendbuf(&au->username_buf, username);
  au->user = vbuf_tostring(&au->username_buf);
  if (password.len >= 4 && strncasecmp(password.ptr, "md5:", 4) == 0) {
    vbuf_append_slice(&au->password, cut_head(password, 4));
    au->flags |= ACCESSUSER_FLAG_MD5;
  } else {
    vbuf_append_slice(&au->password, password);
  }
  au->perms = perms;
  au->dlr_delay.tv_sec = -1;
  pbuf_init(&au->valid_source_addresses, 8, 8, nullptr);
  mutex_init(&au->lock);
  return au;
}

void accessuser_free(accessuser_t *au) {
  if (au == nullptr) return;
  mutex_destroy(&au->lock);
  pbuf_destroy(&au->valid_source_addresses);
  pbuf_free_ptr(&au->access);
  throttle_destroy(au->throttle);
  au->throttle = nullptr;
  // The password is wiped before its store goes back to the allocator.
  if (au->password.ptr != nullptr) explicit_bzero(au->password.ptr, vbuf_length(&au->password));
  each_text(au, [](vbuf_t *t) { vbuf_freeptr(t); });
  free(au);
}

void userinfo_init(userinfo_t *info) {
  if (info == nullptr) return;
  info->userid = 0;
  info->flags = 0;
  vbuf_init0(&info->username);
  info->charges = nullptr;
}

void userinfo_destroy(userinfo_t *info) {
  if (info == nullptr) return;
  vbuf_freeptr(&info->username);
}
