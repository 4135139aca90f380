// Address prefixes of routing lines (internal): creation at load, the shared expression helpers,
// and the literal head by which the index files a prefix.
#ifndef KIV_POLICY_ROUTELIST_PREFIX_H
#define KIV_POLICY_ROUTELIST_PREFIX_H

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/routelisttype.h"

// Compile pattern (PCRE2 options, 0 for none): the code, or null with *erroroffset and the
// message appended to error.
pcre2_code *routelist_compile(const vbuf_t *pattern, uint32_t options, size_t *erroroffset,
                              vbuf_t *error);
// 1 when the expression matches subject from its start (every alternative anchored there, as a
// prefix is); 0 for no match or a null expression.
int routelist_rematch(const pcre2_code *re, slice_t subject);

// 1 when the n bytes of a and b are equal ignoring the case of A to Z (as the index does).
static inline int routelist_caseeq(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return 0;
  }
  return 1;
}

// A prefix of the address option (OZM_KEY_DESTADDR or OZM_KEY_SOURCEADDR) from its text: "/"
// starts an expression, compiled now (a failure is logged with the file and row, and the prefix
// matches nothing).
routeprefix_t *routeprefix_create(int option, slice_t text, const vbuf_t *filename, int row);
void routeprefix_free(void *prefix);

typedef enum routeprefix_headkind_e {
  ROUTEPREFIX_HEAD_NONE = 0,  // matches no address
  ROUTEPREFIX_HEAD_ANY,       // may match any address
  ROUTEPREFIX_HEAD_PREFIX,    // matches only addresses that begin with text (ignoring case)
  ROUTEPREFIX_HEAD_EXACT,     // matches only the address text (ignoring case)
  ROUTEPREFIX_HEAD_FIRSTSET,  // matches only addresses whose first byte is in firstset
} routeprefix_headkind_t;

typedef struct routeprefix_head_s {
  routeprefix_headkind_t kind;
  slice_t text;              // points into the prefix, or into a static table of bytes
  const uint8_t *firstset;   // 256 bits, owned by the expression (HEAD_FIRSTSET)
} routeprefix_head_t;

routeprefix_head_t routeprefix_head(const routeprefix_t *p);

#endif  // KIV_POLICY_ROUTELIST_PREFIX_H
