// regexp_matcher_t: a compiled PCRE2 pattern (8-bit code units) with sixteen result buffers that
// hold the groups captured by its last match, and the built-in patterns that split the
// line-oriented files and values of the system.
//
// A match is anchored at the start of the subject but need not reach its end (patterns that must
// consume a whole line end in "$"). Result buffer i holds group i of the last match (group 0 the
// whole match), set only when the group took part and matched something.
//
// A matcher keeps the results of its last match, so one matcher belongs to one thread at a time;
// each parsing routine uses its own. Compiled patterns are not shared between matchers.
#ifndef KIV_BASE_MATCHER_H
#define KIV_BASE_MATCHER_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"

#define MATCHER_RESULTS 16

typedef enum regexp_matcher_pattern_e {
  REGEXP_MATCHER_ACLENTRY = 0,        // 1 entry (up to the first tab), 3 action, 5 its argument
  REGEXP_MATCHER_HOST_PORT = 1,       // 2 host in brackets, 3 plain host, 5 port or service
  REGEXP_MATCHER_MAPPING_ENTRY = 2,   // 1 and 2 the two words
  REGEXP_MATCHER_ROUTE_PREFIX = 3,    // 1 optional prefix (% > <), 2 the word
  REGEXP_MATCHER_ROUTE_LIST = 4,      // 2 "!", 3 word, 4 rest; or 6 prefix, 7 and 8 words, 9 rest
  REGEXP_MATCHER_USERLIST = 5,        // 1 and 2 two words, 3 the rest
  REGEXP_MATCHER_WORD_WORD = 6,       // 1 and 2
  REGEXP_MATCHER_WORD_REST = 7,       // 1 a word, 2 the rest of the line
  REGEXP_MATCHER_KEY_EQ_VALUE = 8,    // 1 key, 2 value
  REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,  // 1 key, 2 value, 4 what follows the ";"
  REGEXP_MATCHER_LIST_HEAD = 10,      // 1 the first item; 0 covers it with its separators
  REGEXP_MATCHER_VALUE_SEMI_REST = 11,  // 1 the value, 3 what follows the ";"
  REGEXP_MATCHER_PATTERN_COUNT = 12,
} regexp_matcher_pattern_t;

typedef struct regexp_matcher_s {
  pcre2_code *regexp;  // null when not initialised or when compilation failed
  vbuf_t results[MATCHER_RESULTS];
  pcre2_match_data *match_data;  // room for 30 offset pairs, reused by every match
  int quiet;   // never log match subjects (user and access lists hold passwords)
  int filled;  // result buffers 0 .. filled - 1 may hold something from the last match
} regexp_matcher_t;

// Compile built-in pattern `pattern`. Returns 0, or -1 for an unknown number or a compile error.
int matcher_init(regexp_matcher_t *matcher, int pattern);
// Compile pattern text (no options: case-sensitive, no UTF mode). On success the result buffers
// are initialised; on failure the error is logged, regexp is null and only matcher_destroy may
// follow. Returns 0 or -1 (also for a null matcher or text).
int matcher_init_regexp(regexp_matcher_t *matcher, const char *text);
// Free the pattern and the result buffers; nothing when no pattern is compiled.
void matcher_destroy(regexp_matcher_t *matcher);

// Match the subject; returns the number of result buffers filled (at most 16), or a negative
// PCRE2 result (-1: no match). Every result buffer is reset first.
int matcher_match2(regexp_matcher_t *matcher, const char *subject, int len);
// Over a NUL-terminated string (-1 for null; an empty string is matched).
int matcher_match(regexp_matcher_t *matcher, const char *str);
// Over a slice (-1 for an empty slice, without matching).
int matcher_match_slice(regexp_matcher_t *matcher, slice_t slice);

// Result buffer i; null for i outside 0..15 or a null matcher.
vbuf_t *matcher_result_vbuf(regexp_matcher_t *matcher, int i);
// The text of result buffer i ("" when the group did not take part); null for i outside 0..15.
const char *matcher_result(regexp_matcher_t *matcher, int i);
// vbuf_atoi of result buffer i; def for i outside 0..15, a null matcher or a group without digits.
int matcher_result_int(regexp_matcher_t *matcher, int i, int def);
// After a REGEXP_MATCHER_HOST_PORT match: group 2 when not empty, else group 3 ("" when absent).
const char *matcher_result_host(regexp_matcher_t *matcher);
// Group 5 when not empty, else null.
const char *matcher_result_port(regexp_matcher_t *matcher);

// Shared read-only patterns: compiled once, then searched by many threads at once.
//
// Compile pattern bytes (no options). Returns the code, or null with the PCRE2 error text in
// errtext (NUL-terminated, cut to errlen) and the error offset in *erroffset; either may be null.
pcre2_code *matcher_pattern_compile(slice_t text, char *errtext, int errlen, long *erroffset);
// Search the subject anywhere (not anchored) with a match block of the calling thread, made on
// its first search and reused: 1 on a match, 0 on none, a negative PCRE2 error (a match limit).
// Safe on one code from many threads; a null code gives PCRE2_ERROR_NULL.
int matcher_pattern_search(const pcre2_code *code, const char *subject, uint32_t len);

// Scope clean-up for callers that use PCRE2 directly: free and set to null; null is ignored.
void matcher_free_match_data_ptr(pcre2_match_data **md);
void matcher_pcre2_code_free_ptr(pcre2_code **code);

#endif  // KIV_BASE_MATCHER_H
