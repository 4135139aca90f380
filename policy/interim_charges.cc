// INTERIM stand-ins of what charging calls of later work: charge lists never match (a charge
// comes from the message's CHARGE option or DEFAULT_CHARGE), and until the re-read of database
// users lands every re-read passes. Weak, so the real definitions replace them.
#include "policy/access.h"
#include "policy/mapping.h"

__attribute__((weak)) int filterlist_match(filterlist_t * /*filterlist*/, const QE * /*qe*/,
                                           vbuf_t * /*result*/) {
  return 0;
}

__attribute__((weak)) int accessuser_reload(connectorchild_t * /*cc*/, accessuser_t * /*au*/,
                                            const vbuf_t * /*creditsql*/, time_t /*now*/) {
  return 0;
}
