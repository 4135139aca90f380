// Condition lists (KEY, operator, VALUE tests over a message's options, all of which must hold)
// and the conditional-result files built on them: line files pairing a result text with a
// condition list, whose first line that holds for a message gives its result (the charge per PDU
// of CHARGES and a user's `charges`).
//
// A parsed condition list is immutable: any number of threads may match it at once. Its regular
// expressions are compiled when it is parsed; matching allocates nothing.
//
// Conditional-result files live in a registry, one object per configured name, never removed
// before the process ends, so every holder of a name shares it. Each file's lines are guarded by
// its read/write lock: matches read under it, loading and refresh write. The registry itself has
// a mutex of its own. A load that failed is tried again at the next refresh, or on a use at least
// a minute later; in between the file gives no result and is not read.
#ifndef KIV_POLICY_FILTERLIST_H
#define KIV_POLICY_FILTERLIST_H

#include <stdint.h>

#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

typedef struct qe_s QE;

// The operators, by character: "=", "<", ">", "^", "$", "~"; ALWAYS has none and always holds.
typedef enum condition_op_e {
  CONDITION_OP_EQUAL = 0,
  CONDITION_OP_LESS = 1,
  CONDITION_OP_GREATER = 2,
  CONDITION_OP_BEGINS = 3,
  CONDITION_OP_ENDS = 4,
  CONDITION_OP_ALWAYS = 5,
  CONDITION_OP_REGEXP = 6,
} condition_op_t;

// Keys in this range test the message's SMPPOPTION values of that tag.
#define CONDITION_KEY_SMPP_FIRST 5120
#define CONDITION_KEY_SMPP_LAST 65535

// One test.
typedef struct condition_s {
  int op;                // condition_op_t
  int key;               // option number; 199 (CUSTOM_OPTION) for a named custom option
  ozm_option_t *value;   // owned; the value as a STRING option under key; null for "~"
  pcre2_code *re;        // owned; only for "~"
  vbuf_t custom_name;    // the custom option's name for a "*name" key, else empty
  int64_t number;        // the value read as a decimal integer (0 when it is none), for the
                         // integer comparisons
} condition_t;

// One line of a conditional-result file.
typedef struct conditional_result_s {
  pbuf_t *conditions;  // condition_t, owned
  vbuf_t result;
} conditional_result_t;

typedef struct filterlist_s filterlist_t;

// ---- condition lists ----

// Parse a condition list: a pbuf_t of condition_t (owned by the caller, freed with
// conditions_free; empty for an empty text), or null when it does not parse (the reason is
// logged). A key word that is no option keyword tests option 0, which no message carries: it is
// kept, with a WARNING naming it.
pbuf_t *conditions_parse(const slice_t line);
// The same for a line of a file: every message names the file and the row (file may be null).
pbuf_t *conditions_parse_at(const slice_t line, const char *file, int row);
// 1 when every condition holds (1 for none or null), else 0.
int conditions_match(const pbuf_t *conditions, const QE *qe);
void conditions_free(pbuf_t *conditions);

// ---- conditional-result files ----

// The registered file of that name, created unloaded when new; null for an empty name.
filterlist_t *filterlist_findbyname(const slice_t name);
// Load the file when it is not loaded, then find the first line whose conditions hold: 1 with
// its result copied into result, else 0 with result untouched. 0 for no list, no message, or a
// file that cannot be loaded.
int filterlist_match(filterlist_t *filterlist, const QE *qe, vbuf_t *result);
// Mark every registered file unloaded, so that its next use reads it again (also one whose last
// load failed). Called at every configuration refresh and reload.
void filterlists_refresh(void);

#endif  // KIV_POLICY_FILTERLIST_H
