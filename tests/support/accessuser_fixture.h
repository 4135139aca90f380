// An account with only a name (level USER, no password), for tests that attach a user to a
// session; and a login of a session with a name and password given as C strings.
#ifndef KIV_TESTS_SUPPORT_ACCESSUSER_FIXTURE_H
#define KIV_TESTS_SUPPORT_ACCESSUSER_FIXTURE_H

#include "base/vbuftype.h"
#include "policy/access.h"
#include "policy/accesstype.h"

inline accessuser_t *test_accessuser(const char *name) {
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, name != nullptr ? name : "");
  accessuser_t *au = accessuser_create(&v, slice_t{0, nullptr}, ACCESS_PERM_USER);
  vbuf_freeptr(&v);
  return au;
}

// accessuser_login of cc with user and password.
inline int test_accessuser_login(connectorchild_t *cc, const char *user, const char *password) {
  vbuf_t u, p;
  vbuf_init0(&u);
  vbuf_init0(&p);
  vbuf_append(&u, user);
  vbuf_append(&p, password);
  const int rc = accessuser_login(cc, &u, &p);
  vbuf_freeptr(&u);
  vbuf_freeptr(&p);
  return rc;
}

#endif  // KIV_TESTS_SUPPORT_ACCESSUSER_FIXTURE_H
