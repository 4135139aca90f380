// Stand-in until the keyword-store service lands: nothing is recorded.
//
// Weak, so a test program scripts it by defining it.
#include "services/kwstore.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int kwstore_add(connectorchild_t * /*cc*/, QE * /*qe*/, const vbuf_t * /*source_out*/,
                         const vbuf_t * /*dest_out*/, slice_t /*keyword*/) {
  return 0;
}
KIV_WEAK int kwstore_remove(connector_t * /*connector*/, slice_t /*source_in*/,
                            slice_t /*dest_in*/, slice_t /*kw_in*/) {
  return 0;
}
