// Address and text rewriting of connectors: regular-expression substitution lists, character
// mapping tables and the reversible masquerading of numeric addresses. Lists and tables are built
// when their connector is created and only read afterwards, by many threads without a lock.
#ifndef KIV_POLICY_MAPPING_H
#define KIV_POLICY_MAPPING_H

#include "base/vbuftype.h"
#include "policy/filterlist.h"  // the charge lists (conditional-result files)

typedef struct sublist_s sublist_t;
typedef struct mapping_s mapping_t;
typedef struct qe_s QE;

#define MAPPING_IN 1
#define MAPPING_OUT 2

// Compile a command ("s/pattern/replacement/flags"; "," or ":" also delimit) and append it,
// creating the list on first use. A text that is no command, or whose pattern does not compile,
// is not appended (and logged).
void sublist_append(sublist_t **list, const char *text);
// Apply the commands in order, each to the result of the one before. The number of commands that
// ran (0 for a null list); the final text is in result when that is above 0.
int sublist_exec(const sublist_t *list, const vbuf_t *text, vbuf_t *result);
void sublist_free(sublist_t *list);

// Read a mapping file (a relative name from the product directory); null when it is missing or
// has any error.
mapping_t *mapping_load(const char *file);
// Append the mapped text to output and return output's length; -1, nothing appended, when there
// is no mapping, the direction is neither MAPPING_IN nor MAPPING_OUT, or its table is absent or
// empty.
int mapping_apply(const mapping_t *mapping, int direction, const vbuf_t *text, vbuf_t *output);
void mapping_free(mapping_t *mapping);

// *outlen gives the room at output on entry and receives the length written (no NUL is added).
// masquerade: 0 ok, -1 key not 5 bytes, -2 input empty or not all digits, -3 output too small;
// len digits become 10 * ceil(len / 9) + 1. demasquerade: 0 ok, -1 key not 5 bytes, -2 a text
// that no masquerading produced or an output too small.
int masquerade(const char *key, const char *digits, int len, char *output, int *outlen);
int demasquerade(const char *key, const char *digits, int len, char *output, int *outlen);

#endif  // KIV_POLICY_MAPPING_H
