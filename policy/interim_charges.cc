// INTERIM matching of charge lists, until conditional-result files land: no line of any list
// holds, so a charge comes from the message's CHARGE option or DEFAULT_CHARGE. Weak, so the real
// matcher replaces it by defining it.
#include "policy/mapping.h"

__attribute__((weak)) int filterlist_match(filterlist_t * /*filterlist*/, const QE * /*qe*/,
                                           vbuf_t * /*result*/) {
  return 0;
}
