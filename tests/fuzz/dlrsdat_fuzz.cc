// Fuzz target: the old delivery-report list file dlrs.dat, read at start from the product
// directory. Every record it hands over goes through the store's save (indexing included), so a
// record the reader cannot complete, an empty id or a repeated one must be refused cleanly.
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
  dlrs_read(reinterpret_cast<const char *>(data), size, "dlrs.dat", dlr_save);
  dlr_store_clear();
  return 0;
}
