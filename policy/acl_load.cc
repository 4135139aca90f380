// Address list files: one entry a line, read with the system's line reader.
//
// A line is an address (anything but a TAB, spaces included), then optionally white space and an
// action ("OK", "LOG", "REJECT", case-sensitive), then optionally white space and the address type
// ("sourceaddr", the default, or "destaddr", either case). A missing action is the list's own
// (REJECT on a black list, OK on a white list); an action that contradicts the list (OK on a black
// list, REJECT on a white one) is logged and forced to REJECT, which closes rather than opens.
//
// A list is used whole or not at all: a file that cannot be read, a line that is not an entry (one
// that begins with a TAB or carries text after the entry) and an unknown address type fail the load
// with an ERROR, and the caller keeps what it had (a connector is refused; a reload keeps the old
// general list).
#include <strings.h>

#include <string>

#include "base/log.h"
#include "config/configreader.h"
#include "policy/acl_int.h"

namespace {

struct LoadContext {
  acl_t *acl;
  regexp_matcher_t matcher;
  std::string file;
};

acl_action_t action_for(int type, const std::string &text, const std::string &address,
                        const char *file) {
  const bool black = type == ACL_TYPE_BLACK;
  if (text.empty()) return black ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
  if (text == "LOG") return ACL_ACCESS_LOG;
  if ((text == "OK" && black) || (text == "REJECT" && !black)) {
    xlog(XLOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", file,
         text.c_str(), address.c_str());
    return ACL_ACCESS_REJECT;
  }
  return text == "OK" ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
}

int read_line(void *ctx, vbuf_t *line) {
  auto *load = static_cast<LoadContext *>(ctx);
  // 1 stops the reader, which reports the row; -1 is its own answer for a file it cannot read.
  return acl_parse_line(load->acl, &load->matcher, vbuf_notnull(line),
                        static_cast<int>(vbuf_length(line)), load->file.c_str()) == 0
             ? 0
             : 1;
}

}  // namespace

int acl_parse_line(acl_t *acl, regexp_matcher_t *m, const char *line, int len, const char *file) {
  if (acl == nullptr || m == nullptr || line == nullptr || len <= 0) return -1;
  if (matcher_match2(m, line, len) < 2) return -1;
  // The pattern need not reach the end of the line: what it leaves is a typo, not an entry.
  if (static_cast<int>(vbuf_length(matcher_result_vbuf(m, 0))) != len) {
    xlog(XLOG_ERROR, "%s: text after the entry `%s' is not understood\n", file,
         matcher_result(m, 1));
    return -1;
  }
  const vbuf_t *entry = matcher_result_vbuf(m, 1);
  const std::string address(vbuf_notnull(entry), vbuf_length(entry));
  const std::string usertype = matcher_result(m, 5);
  acl_user_type_t type = ACL_USER_SOURCEADDR;
  if (strcasecmp(usertype.c_str(), "destaddr") == 0) {
    type = ACL_USER_DESTADDR;
  } else if (!usertype.empty() && strcasecmp(usertype.c_str(), "sourceaddr") != 0) {
    xlog(XLOG_ERROR, "%s: Invalid usertype `%s' for address `%s'\n", file,
         usertype.c_str(), address.c_str());
    return -1;
  }
  const acl_action_t action = action_for(acl->type, matcher_result(m, 3), address, file);
  acl_add(acl, slice_t{static_cast<uint32_t>(address.size()), address.c_str()}, action, type);
  xlog(XLOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", file, address.c_str(),
       static_cast<int>(action), static_cast<int>(type));
  return 0;
}

acl_t *acl_load(slice_t filename, acl_type_t type) {
  static const char fn[] = "acl_load";
  if (filename.len == 0 || filename.ptr == nullptr) return nullptr;
  LoadContext load;
  load.file.assign(filename.ptr, filename.len);
  xlog(XLOG_DEBUG, "%s: file `%s'\n", fn, load.file.c_str());
  if (matcher_init(&load.matcher, REGEXP_MATCHER_ACLENTRY) != 0) return nullptr;
  load.acl = acl_create(type);
  const int rc = config_read(filename, &load, read_line);
  matcher_destroy(&load.matcher);
  if (rc != 0) {
    xlog(XLOG_ERROR, "%s: %s list `%s' %s, the list is not used\n", fn,
         type == ACL_TYPE_BLACK ? "black" : "white", load.file.c_str(),
         rc == -1 ? "cannot be read" : "has a bad line (logged above)");
    acl_destroy(load.acl);
    return nullptr;
  }
  return load.acl;
}
