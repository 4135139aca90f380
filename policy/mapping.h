// Address and text rewriting of connectors: regular-expression substitution lists, character
// mapping tables and the reversible masquerading of numeric addresses.
#ifndef KIV_POLICY_MAPPING_H
#define KIV_POLICY_MAPPING_H

#include "base/vbuftype.h"

typedef struct sublist_s sublist_t;
typedef struct mapping_s mapping_t;
typedef struct filterlist_s filterlist_t;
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

// The named charge filter list (created on first use); null for an empty name.
filterlist_t *filterlist_findbyname(const char *name);

// 1 with the result of the list's first line whose conditions hold for the message copied into
// result, else 0 (result untouched); 0 for no list or no message.
int filterlist_match(filterlist_t *filterlist, const QE *qe, vbuf_t *result);

// Mark every condition filter file unloaded so that its next use re-reads it (every refresh).
void filterlists_refresh(void);

#endif  // KIV_POLICY_MAPPING_H
