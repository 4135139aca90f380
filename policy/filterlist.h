// Condition lists (KEY, operator, VALUE tests over a message's options, all of which must hold)
// and conditional-result files built on them; the registry of those files is in policy/mapping.h.
#ifndef KIV_POLICY_FILTERLIST_H
#define KIV_POLICY_FILTERLIST_H

#include "base/pbuf.h"
#include "base/slice.h"

typedef struct qe_s QE;

// Parse a condition list: a pbuf_t of condition_t (owned by the caller, freed with
// conditions_free), or null when it does not parse (the reason is logged).
pbuf_t *conditions_parse(const slice_t line);
// 1 when every condition holds (1 for none or null), else 0.
int conditions_match(const pbuf_t *conditions, const QE *qe);
void conditions_free(pbuf_t *conditions);

#endif  // KIV_POLICY_FILTERLIST_H
