// INTERIM condition lists until their grammar lands: no list parses, so a routing line's
// conditions are dropped (its other tests stay). Weak, so the real parser replaces it.
#include "policy/filterlist.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK pbuf_t *conditions_parse(const slice_t /*line*/) { return nullptr; }
KIV_WEAK int conditions_match(const pbuf_t * /*conditions*/, const QE * /*qe*/) { return 1; }
KIV_WEAK void conditions_free(pbuf_t * /*conditions*/) {}
