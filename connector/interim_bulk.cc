// INTERIM stand-ins for the instance close helpers that the bulk operations call and later
// connector work builds:
//   - cc_closereader only forgets the instance's reader-thread reference (under its readerlock),
//     which is all it does for a reader that has already ended;
//   - cc_bounce sets the bounce flag, as the real one does, without its log line.
#include "connector/connector.h"

void cc_closereader(connectorchild_t *cc) {
  if (cc == nullptr) return;
  mutex_lock(&cc->readerlock);
  cc->readerthread = nullptr;
  mutex_unlock(&cc->readerlock);
}

int cc_bounce(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  int old = cc_getflags(cc);
  cc_setflags(cc, CC_FLAG_BOUNCE);
  return old;
}
