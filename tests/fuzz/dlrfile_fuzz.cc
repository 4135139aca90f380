// Fuzz target: an old per-record delivery-report file from the spool tree. The first byte picks
// one of a few file names (the id comes from the name); the rest is the file's text. The record
// read is stored (indexed) and the store emptied again.
#include <stddef.h>
#include <stdint.h>

#include "services/dlr_db.h"
#include "services/dlr_files.h"
#include "services/dlr_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    dlr_db_setbackend(0);  // records in memory only
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  static const char *const names[] = {"/s/dlr/000/000/000/dlr-00001234.dat", "dlr-", "x.y.z",
                                      "/s/dlr/dlr-.dat"};
  const char *path = names[data[0] % 4];
  dlr_t *dlr = dlr_parse_file(reinterpret_cast<const char *>(data + 1), size - 1, path);
  dlr_save(dlr);
  dlr_store_clear();
  return 0;
}
