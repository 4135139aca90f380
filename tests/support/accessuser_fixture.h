// An account with only a name (level USER, no password), for tests that attach a user to a
// session.
#ifndef KIV_TESTS_SUPPORT_ACCESSUSER_FIXTURE_H
#define KIV_TESTS_SUPPORT_ACCESSUSER_FIXTURE_H

#include "base/vbuftype.h"
#include "policy/accesstype.h"

inline accessuser_t *test_accessuser(const char *name) {
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, name != nullptr ? name : "");
  accessuser_t *au = accessuser_create(&v, slice_t{0, nullptr}, ACCESS_PERM_USER);
  vbuf_freeptr(&v);
  return au;
}

#endif  // KIV_TESTS_SUPPORT_ACCESSUSER_FIXTURE_H
