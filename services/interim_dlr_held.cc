// INTERIM held receipts until they land: nothing is held. Weak, so the real list replaces it.
#include "services/dlr_held.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int dlr_hold(connectorchild_t * /*cc*/, dlrinfo_t * /*info*/) { return 0; }
KIV_WEAK void dlr_post_delayed_reponse(connectorchild_t * /*cc*/, dlr_t * /*dlr*/) {}
KIV_WEAK void dlr_trim_unmatched(void) {}
