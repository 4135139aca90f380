// Fuzz target: address list file lines, one a line of the input, into a black list and a white
// list. Every exact address a line added must then be found for its address type (the first entry
// that matches it may be an earlier one, but something matches), and looking up each line as an
// address of either type must not fail.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "policy/acl_int.h"

namespace {

bool has_wildcard(const std::string &s) { return s.find_first_of("*?[]") != std::string::npos; }

void run(acl_type_t kind, regexp_matcher_t *m, const std::vector<std::string> &lines) {
  acl_t *acl = acl_create(kind);
  for (const std::string &line : lines) {
    if (acl_parse_line(acl, m, line.data(), static_cast<int>(line.size()), "fuzz") != 0) continue;
    const vbuf_t *entry = matcher_result_vbuf(m, 1);
    const std::string address(vbuf_notnull(entry), vbuf_length(entry));
    const std::string type = matcher_result(m, 5);
    const acl_user_type_t usertype =
        strcasecmp(type.c_str(), "destaddr") == 0 ? ACL_USER_DESTADDR : ACL_USER_SOURCEADDR;
    if (address.empty()) abort();  // an entry always has an address
    if (!has_wildcard(address) &&
        xacl_get(acl, slice_t{static_cast<uint32_t>(address.size()), address.c_str()}, usertype) ==
            ACL_ACCESS_NONE)
      abort();
  }
  for (const std::string &line : lines)
    for (acl_user_type_t t : {ACL_USER_SOURCEADDR, ACL_USER_DESTADDR})
      xacl_get(acl, slice_t{static_cast<uint32_t>(line.size()), line.c_str()}, t);
  acl_destroy(acl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  static regexp_matcher_t matcher;
  static const bool once = (matcher_init(&matcher, REGEXP_MATCHER_ACLENTRY) == 0);
  if (!once) abort();
  // The line reader hands over lines without their end, comments or trailing white space; the
  // parser must hold for any bytes the file holds all the same.
  std::vector<std::string> lines;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= text.size() && lines.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  run(ACL_TYPE_BLACK, &matcher, lines);
  run(ACL_TYPE_WHITE, &matcher, lines);
  return 0;
}
