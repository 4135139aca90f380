// Stand-in until the SAT and keyword-session stores land: nothing is exported or imported.
//
// The export and import entry points of the SAT pools and the keyword sessions: nothing is
// exported (no records are kept yet), records handed back are dropped, and saving them reports
// success. Every definition is weak, so a test program scripts a store by defining it.
#include "services/store_xml.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void sat_export(FILE * /*file*/) {}

KIV_WEAK int sat_add_entry(satpool_t * /*pool*/, const vbuf_t * /*destaddr*/, satentry_t *entry,
                           time_t /*now*/) {
  satentry_free(entry);
  return 0;
}

KIV_WEAK void satpools_persistall(void) {}

KIV_WEAK void kwsession_export(FILE * /*file*/) {}

KIV_WEAK int kwsession_save(kwsession_t * /*session*/) { return 0; }
