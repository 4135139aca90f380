// The dispatch pattern of the API server compiled with PCRE2, matched at the start of a URI, for
// the tests that hold the hand-written split against it.
#ifndef KIV_TESTS_WEB_HTTP_URLSPLIT_H
#define KIV_TESTS_WEB_HTTP_URLSPLIT_H

// Runs a URI through the pattern and copies its parts into strings to compare with slices. The
// width must be defined before pcre2.h, whose unsuffixed names depend on it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>

#include "web/http_dispatch.h"

struct PatternSplit {
  bool matched = false;
  std::string path, extension, query;
  bool has_query = false;
};

inline PatternSplit pattern_split(const char *data, size_t size) {
  static pcre2_code *re = [] {
    int err = 0;
    PCRE2_SIZE off = 0;
    // DOTALL lets the query run past a newline.
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(/[^.\\?]*)(\\.([^\\?]+))?(\\?(.*))?"),
                         PCRE2_ZERO_TERMINATED, PCRE2_DOTALL, &err, &off, nullptr);
  }();
  PatternSplit out;
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(data), size, 0, PCRE2_ANCHORED, md,
                             nullptr);
  if (rc > 0) {
    out.matched = true;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    auto group = [&](int g) {
      // rc is the highest set group plus one: "/bin/send.?x=1" gives 2, the path alone. In "/x?a"
      // the skipped extension lies below rc but is PCRE2_UNSET.
      if (g >= rc || ov[2 * g] == PCRE2_UNSET) return std::string();
      return std::string(data + ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    };
    out.path = group(1);
    out.extension = group(3);
    out.query = group(5);
    // Group 4 includes the "?", so "/x?" has a query, though an empty one.
    out.has_query = rc > 4 && ov[8] != PCRE2_UNSET;
  }
  pcre2_match_data_free(md);
  return out;
}

inline std::string slice_text(slice_t s) {
  // A std::string must not be built from a null pointer.
  return s.ptr != nullptr ? std::string(s.ptr, s.len) : "";
}

#endif  // KIV_TESTS_WEB_HTTP_URLSPLIT_H
