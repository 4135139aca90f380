// Linear-time matching of the configuration line and environment grammars (see dc3_grammar.h).
//
// Each function follows the alternatives of its pattern from left to right and, within one, the
// choice a backtracking engine makes (greedy quantifiers give the longest span that still lets
// the rest match).
#include "config/dc3_grammar.h"

#include <algorithm>

namespace {

// PCRE2's \s: space, tab, line feed, vertical tab, form feed, carriage return.
bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }

void set(dc3_group *groups, int n, size_t from, size_t to) {
  groups[n].set = true;
  groups[n].pos = from;
  groups[n].len = to - from;
}

// Index just past the run of white space that starts at i.
size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && ws(t[i])) i++;
  return i;
}

// "\s+#" at i.
bool ws_hash_at(std::string_view t, size_t i) {
  if (i >= t.size() || !ws(t[i])) return false;
  size_t r = skip_ws(t, i);
  return r < t.size() && t[r] == '#';
}

// ([A-Z]+)\s+([^\s]+)\s+<
bool section_header(std::string_view t, dc3_group *g) {
  size_t i = 0;
  while (i < t.size() && upper(t[i])) i++;
  if (i == 0 || i >= t.size() || !ws(t[i])) return false;
  size_t j = skip_ws(t, i);
  size_t k = j;
  while (k < t.size() && !ws(t[k])) k++;
  if (k == j || k >= t.size()) return false;
  size_t m = skip_ws(t, k);
  if (m >= t.size() || t[m] != '<') return false;
  set(g, 2, 0, i);
  set(g, 3, j, k);
  return true;
}

// (?:(?:([^=]+)(?:=(.*[^\s]+))?)?(?:\s+#.*)): the result (5, 6 or 1) or 0 when it fails.
int keyword_comment(std::string_view t, dc3_group *g) {
  const size_t n = t.size();
  size_t e = t.find('=');
  if (e == std::string_view::npos) e = n;
  // With a value: it ends at the last non-blank that is followed by blanks and "#".
  if (e >= 1 && e < n) {
    for (size_t r = n; r-- > e + 1;) {
      if (t[r] != '#' || !ws(t[r - 1])) continue;
      size_t a = r - 1;
      while (a > e + 1 && ws(t[a - 1])) a--;
      // a is the start of the blanks before "#"; the value needs one character before them.
      if (a >= e + 2 && !ws(t[a - 1])) {
        set(g, 4, 0, e);
        set(g, 5, e + 1, a);
        return 6;
      }
      break;  // earlier comments would give a shorter (empty) value as well
    }
  }
  // Without a value: the keyword ends before the blanks of the last " #" inside it.
  for (size_t r = e; r-- > 1;) {
    if (t[r] == '#' && ws(t[r - 1]) && r - 1 >= 1) {
      set(g, 4, 0, r - 1);
      return 5;
    }
  }
  // Neither: blanks and a comment from the start.
  if (ws_hash_at(t, 0)) return 1;
  return 0;
}

}  // namespace

int dc3_match_line(std::string_view t, dc3_group groups[DC3_LINE_GROUPS]) {
  for (int i = 0; i < DC3_LINE_GROUPS; i++) groups[i] = dc3_group();
  const size_t n = t.size();
  set(groups, 0, 0, n);
  if (n > 0 && t[0] == '#') return 1;
  if (n > 0 && t[0] == '>') {
    set(groups, 1, 0, ws_hash_at(t, 1) ? n : 1);
    groups[0] = groups[1];
    return 2;
  }
  if (section_header(t, groups)) return 4;
  dc3_group attempt[DC3_LINE_GROUPS];
  for (int i = 0; i < DC3_LINE_GROUPS; i++) attempt[i] = dc3_group();
  int rc = keyword_comment(t, attempt);
  if (rc != 0) {
    groups[4] = attempt[4];
    groups[5] = attempt[5];
    return rc;
  }
  size_t e = t.find('=');
  if (e == std::string_view::npos) e = n;
  if (e == 0) {
    set(groups, 0, 0, 0);  // the empty match of the last alternative
    return 1;
  }
  set(groups, 6, 0, e);
  if (e < n) {
    set(groups, 7, e + 1, n);
    return 8;
  }
  return 7;
}

int dc3_match_env(std::string_view t, dc3_group groups[DC3_ENV_GROUPS]) {
  for (int i = 0; i < DC3_ENV_GROUPS; i++) groups[i] = dc3_group();
  const size_t n = t.size();
  if (t.substr(0, 4) != "KIV_") return DC3_NOMATCH;
  // "." stops at a line feed: a value runs to the first one, a section name holds none.
  auto line_end = [&](size_t from) {
    size_t nl = t.find('\n', from);
    return nl == std::string_view::npos ? n : nl;
  };
  // Section form: type up to the first "_", name (greedy) up to the last "__" that is followed by a
  // keyword and "=".
  size_t u = 4;
  while (u < n && t[u] != '_') u++;
  if (u > 4 && u < n) {
    size_t last = std::min(line_end(u + 1), n >= 2 ? n - 2 : 0);
    for (size_t s = last; s >= u + 2 && s + 1 < n; s--) {
      if (t[s] != '_' || t[s + 1] != '_') continue;
      size_t f = t.find('=', s + 2);
      if (f == std::string_view::npos || f == s + 2) continue;
      size_t v = line_end(f + 1);
      set(groups, 0, 0, v);
      set(groups, 1, 0, v);
      set(groups, 2, 4, u);
      set(groups, 3, u + 1, s);
      set(groups, 4, s + 2, f);
      set(groups, 5, f + 1, v);
      return 6;
    }
  }
  size_t f = t.find('=', 4);
  if (f == std::string_view::npos || f == 4) return DC3_NOMATCH;
  size_t v = line_end(f + 1);
  set(groups, 0, 0, v);
  set(groups, 6, 0, v);
  set(groups, 7, 4, f);
  set(groups, 8, f + 1, v);
  return 9;
}
