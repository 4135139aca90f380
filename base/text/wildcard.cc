// Glob-style wildcard matching.
//
// One pass over the string with a single backtracking point: the last "*" seen. Every other
// pattern element consumes exactly one character, so retrying the rest of the pattern one position
// further after the last "*" finds a match whenever one exists, in time linear in the pattern for
// each position of the string.
#include "base/text/wildcard.h"

#include "base/log.h"

namespace {

// Match c against the set that opens at p ("["). Returns 1 or 0 and sets *next after the closing
// "]", or -1 when the pattern ends before the set is closed.
int match_set(const unsigned char *p, unsigned char c, const unsigned char **next) {
  const unsigned char *q = p + 1;
  bool negate = false;
  if (*q == '!') {
    negate = true;
    q++;
  }
  bool found = false;
  bool first = true;
  for (;; first = false) {
    if (*q == 0) return -1;
    if (*q == ']' && !first) break;
    unsigned char lo = *q;
    if (q[1] == '-' && q[2] != 0 && q[2] != ']' && lo < q[2]) {
      if (c >= lo && c <= q[2]) found = true;
      q += 3;
    } else {
      if (c == lo) found = true;
      q++;
    }
  }
  *next = q + 1;
  return found != negate;
}

int wildcard_match(const unsigned char *p, const unsigned char *s) {
  const unsigned char *star_p = nullptr;  // pattern after the last "*"
  const unsigned char *star_s = nullptr;  // string position that "*" has reached
  while (*s) {
    if (*p == '*') {
      while (*p == '*') p++;
      star_p = p;
      star_s = s;
      continue;
    }
    bool ok = false;
    const unsigned char *next = p + 1;
    if (*p == '?') {
      ok = true;
    } else if (*p == '[') {
      int r = match_set(p, *s, &next);
      if (r < 0) {
        ok = (*s == '[');  // not a set: an ordinary character
        next = p + 1;
      } else {
        ok = r;
      }
    } else if (*p) {
      ok = (*p == *s);
    }
    if (ok) {
      p = next;
      s++;
    } else if (star_p) {
      p = star_p;
      s = ++star_s;
    } else {
      return 0;
    }
  }
  while (*p == '*') p++;
  return *p == 0;
}

}  // namespace

int xstr_wildcardmatch(const char *pattern, const char *str) {
  if (!pattern || !str) return 0;
  bool debug = thread_loglevel >= XLOG_DEBUG2;
  if (debug) xlog(XLOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern, str);
  int ret = wildcard_match(reinterpret_cast<const unsigned char *>(pattern),
                           reinterpret_cast<const unsigned char *>(str));
  if (debug) xlog(XLOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
  return ret;
}
