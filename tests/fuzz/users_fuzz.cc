// Fuzz target: USERS file lines ("user password [KEY[=VALUE]] ..."), one per input line, read
// into a connector's account set, then a login of the first line's user with its own password
// and a lookup by address; then the set is retired (as a re-read does) and freed. Every input has
// a set of its own: a set keeps an index node for every name it ever held, so one set for the
// whole run would make each retirement walk the names of all earlier inputs.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/sessions.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  static connector_t *c = [] {
    ozm_init_options();
    return connector_create("users");
  }();
  static connectorchild_t *cc = [] {
    connectorchild_t *child = connectorchild_create(c, 1);
    vbuf_append(&child->remoteip_buf, "127.0.0.1");
    child->remoteip = const_cast<char *>(vbuf_tostring(&child->remoteip_buf));
    vbuf_append(&child->remoteport, "4000");
    return child;
  }();
  accessuserholder_clear(&c->auh);  // a new set
  const std::string text(reinterpret_cast<const char *>(data), size);
  vbuf_t line, user, password;
  vbuf_init0(&line);
  vbuf_init0(&user);
  vbuf_init0(&password);
  size_t at = 0;
  for (int row = 1; at <= text.size() && row < 64; row++) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    vbuf_init(&line);
    vbuf_append2(&line, text.data() + at, static_cast<int>(end - at));
    if (row == 1) {
      std::string first = text.substr(at, end - at);
      size_t sp = first.find(' ');
      vbuf_append(&user, first.substr(0, sp).c_str());
      if (sp != std::string::npos) {
        size_t sp2 = first.find(' ', sp + 1);
        vbuf_append(&password, first.substr(sp + 1, sp2 - sp - 1).c_str());
      }
    }
    if (accessuser_read_line(c, &line, row) != 0) break;
    at = end + 1;
  }
  accessuser_login(cc, &user, &password);
  access_autologin(cc);
  connector_logout(cc);
  accessuserholder_clear(&c->auh);
  accessuserholder_free(c->auh);
  c->auh = nullptr;
  vbuf_freeptr(&line);
  vbuf_freeptr(&user);
  vbuf_freeptr(&password);
  return 0;
}
