// Connectors by name. The registry's tree is changed only by the configuration run on the main
// thread; a connector whose section a reload removed stays registered (flags2 REMOVED, read under
// its flaglock) and is found only when the caller asks for removed ones.
#include <string.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

connector_t *connector_get_by_name_and_len(int length, const char *name, int find_gone) {
  if (name == nullptr) return nullptr;
  while (length > 0 && is_blank(name[length - 1])) length--;
  if (length <= 0) return nullptr;
  slice_t key;
  slice_set(&key, name, (uint32_t)length);
  connector_t *c = connector_find(key);
  if (c == nullptr) return nullptr;
  bool removed = connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED;
  if (removed && !(find_gone & 0x1)) return nullptr;
  return c;
}

connector_t *connector_getbyname2(const char *name, int find_gone) {
  if (name == nullptr) return nullptr;
  return connector_get_by_name_and_len((int)strlen(name), name, find_gone ? 1 : 0);
}

connector_t *connector_getbyname(const char *name) { return connector_getbyname2(name, 0); }

connector_t *connector_getbyname_vbuf(const vbuf_t *name, int find_gone) {
  if (name == nullptr) return nullptr;
  slice_t s = slice_from_vbuf(name);
  return connector_get_by_name_and_len((int)s.len, (const char *)s.ptr, find_gone);
}
