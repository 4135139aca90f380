// Address and text rewriting of connectors: regular-expression substitution lists, character
// mapping tables and the reversible masquerading of numeric addresses.
#ifndef KIV_POLICY_MAPPING_H
#define KIV_POLICY_MAPPING_H

#include "base/vbuftype.h"
#include "policy/filterlist.h"  // the charge lists (conditional-result files)

typedef struct sublist_s sublist_t;
typedef struct mapping_s mapping_t;
typedef struct qe_s QE;

#define MAPPING_IN 1
#define MAPPING_OUT 2

void sublist_append(sublist_t **list, const char *text);
// The number of successful substitutions (0 for a null list); the last result is in result.
int sublist_exec(const sublist_t *list, const vbuf_t *text, vbuf_t *result);
void sublist_free(sublist_t *list);

mapping_t *mapping_load(const char *file);
// 0 or more when mapped into output; -1 when there is no mapping for the direction.
int mapping_apply(const mapping_t *mapping, int direction, const vbuf_t *text, vbuf_t *output);
void mapping_free(mapping_t *mapping);

// 0 ok, -1 key not 5 bytes, -2 input not a number, -3 output too small.
int masquerade(const char *key, const char *digits, int len, char *output, int *outlen);
int demasquerade(const char *key, const char *digits, int len, char *output, int *outlen);

#endif  // KIV_POLICY_MAPPING_H
