// Stand-in until the policy loaders land: address lists, mappings and flood rules load empty.
//
// These are the loaders that the connector key groups call. A file that exists loads as an empty
// list or table, a missing one fails.
//
// The record layouts repeat those of policy/interim.cc token for token (the same type in every
// unit); both files go when the loaders are built.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/text/util.h"
#include "config/dynconf3.h"
#include "policy/acl.h"
#include "policy/mapping.h"
#include "policy/throttling.h"

struct mapping_s {
  std::string file;
};

struct flood_s {
  int interval;
  int count;
};

namespace {

// The path of a configured file: relative names are taken from the product directory.
std::string product_path(slice_t name) {
  std::string file(name.ptr != nullptr ? name.ptr : "", name.len);
  if (!file.empty() && file[0] != '/') {
    const char *dir = kivdir != nullptr ? kivdir : getenv("KIVDIR");
    file = std::string(dir != nullptr ? dir : ".") + "/" + file;
  }
  return file;
}

bool readable(const std::string &file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// an empty list (the file is not read).
acl_t *acl_load(slice_t filename, acl_type_t type) {
  if (filename.len == 0) return nullptr;
  return acl_create(type);
}

// an empty table for a file that exists, else null.
mapping_t *mapping_load(const char *file) {
  if (file == nullptr || *file == '\0') return nullptr;
  std::string path = product_path(slice_from_str(file));
  if (!readable(path)) return nullptr;
  return new mapping_t{path};
}

// "interval:count" with a time unit on the interval, both above 0; never blocks.
flood_t *flood_from_string(const vbuf_t *value) {
  int64_t values[2] = {0, 0};
  int count = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values("FLOOD", value, values, &count, &unit) != 0 || count != 2 ||
      values[0] <= 0 || values[1] <= 0)
    return nullptr;
  return new flood_t{(int)(values[0] * dynconf_time_unit(unit)), (int)values[1]};
}
